#pragma once
// Histogram strip of the processed image: luminance as a grey area, the
// red, green and blue histograms as curves for colour images, clipped
// whites marked in red; a click toggles log and linear scale. All per-pixel
// work happens once in set_image on a subsample; painting reads 256-bin
// arrays only. GUI thread only.
#include <opencv2/core.hpp>

#include <QPolygonF>
#include <QRectF>
#include <QWidget>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace brennic::widgets {

using Hist256 = std::array<std::int64_t, 256>;

class HistogramWidget : public QWidget {
    Q_OBJECT
public:
    HistogramWidget();

    // Float image, H x W grey or H x W x 3 B, G, R (other depths are
    // converted); an empty Mat means none and shows the empty state.
    void set_image(const cv::Mat& img);

    // The 256 points of one histogram in `plot`: the two lowest and two
    // highest bins do not set the scale and are clipped to it.
    static QPolygonF curve(const Hist256& counts, const QRectF& plot, bool log);
    // The plot area inside the frame for the current size.
    QRectF plot_rect() const;
    // The scale's name shown at the plot's top left.
    QString scale_label() const;

    std::optional<Hist256> _lum;
    std::vector<Hist256> _chans;  // red, green, blue; empty when grey
    double _hi = 0.0;             // percent of samples with luminance >= 0.995
    bool _log = true;

protected:
    void paintEvent(QPaintEvent* ev) override;
    void mousePressEvent(QMouseEvent* ev) override;
};

}  // namespace brennic::widgets
