/*
 * Counts an image into 256-bin histograms and paints them. set_image samples the pixels on a
 * regular grid, stores the counts and the share of clipped whites, and requests a repaint.
 * paintEvent passes each stored histogram through curve, which scales it to the plot, and draws
 * the captions below. An unset _lum marks the state without an image. A click only flips _log,
 * read by both the curves and the scale label, so nothing is counted again.
 */
#include "widgets/histogram.h"

#include "core/text.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace brennic::widgets {

namespace {

// Clipped to [0, 1]; NaN counts as 0 so that it never reaches an integer
// conversion.
inline float clip01(float v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

// Expects v already cut by clip01, as the result indexes a bin. 0.5 gives bin 128; 1.0 gives
// 255.5, truncated to 255.
inline int level(float v)
{
    return std::min(255, static_cast<int>(v * 255.0f + 0.5f));
}

}  // namespace

HistogramWidget::HistogramWidget()
{
    setFixedHeight(104);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral(
        "Histograma de la imagen procesada (gris = luminancia; rojo, verde y azul si hay color).\n"
        "Clic = alterna escala logarítmica / lineal.\n"
        "Los extremos (negro y blanco puro) no cuentan para la escala, porque el fondo negro "
        "aplastaría el resto."));
}

void HistogramWidget::set_image(const cv::Mat& img_in)
{
    if (img_in.empty()) {
        // _hi keeps its old value here; paintEvent returns before reading it while _lum is unset.
        _lum.reset();
        _chans.clear();
        update();
        return;
    }
    // This header shares the caller's pixels. The merge and convertTo below write to img with a
    // different type, so OpenCV allocates a new buffer and the caller's image stays unchanged.
    cv::Mat img = img_in;
    if (img.channels() != 1 && img.channels() != 3) {
        // Keep B, G, R of a four-channel image; anything else by its first channel.
        std::vector<cv::Mat> planes;
        cv::split(img, planes);
        if (planes.size() >= 3)
            cv::merge(std::vector<cv::Mat>(planes.begin(), planes.begin() + 3), img);
        else
            img = planes[0];
    }
    if (img.depth() != CV_32F)
        img.convertTo(img, CV_32F);

    const int h = img.rows, w = img.cols;
    // Larger images are thinned to roughly 250000 samples or somewhat more, as the step is rounded
    // down. Example: 4000 x 3000 gives sqrt(48) = 6.9, so step 6 and 667 * 500 = 333500 samples.
    // The double product avoids int overflow.
    const int step = std::max(1, static_cast<int>(std::floor(std::sqrt(double(h) * w / 250000.0))));
    const bool color = img.channels() == 3;
    Hist256 lum{};
    Hist256 ch[3]{};  // indexed by B, G, R
    std::int64_t n = 0, bright = 0;
    for (int y = 0; y < h; y += step) {
        const float* row = img.ptr<float>(y);
        if (color) {
            for (int x = 0; x < w; x += step) {
                const float b = clip01(row[3 * x]), g = clip01(row[3 * x + 1]),
                            r = clip01(row[3 * x + 2]);
                // The weights add up to 1, so luminance stays on the same 0 to 1 scale as the
                // channels.
                const float l = 0.114f * b + 0.587f * g + 0.299f * r;
                ++ch[0][level(b)];
                ++ch[1][level(g)];
                ++ch[2][level(r)];
                ++lum[level(l)];
                // Tested on the float, not on the bin: 0.995 itself still falls into bin 254.
                bright += l >= 0.995f;
                ++n;
            }
        } else {
            for (int x = 0; x < w; x += step) {
                const float l = clip01(row[x]);
                ++lum[level(l)];
                bright += l >= 0.995f;
                ++n;
            }
        }
    }
    _chans.clear();
    // Three equal channel histograms are treated as grey, since their curves would coincide.
    // Otherwise the order turns from B, G, R to the red, green, blue that paintEvent's colours
    // follow.
    if (color && !(ch[1] == ch[2] && ch[0] == ch[2]))
        _chans = {ch[2], ch[1], ch[0]};
    _lum = lum;
    _hi = 100.0 * static_cast<double>(bright) / static_cast<double>(std::max<std::int64_t>(1, n));
    update();
}

QPolygonF HistogramWidget::curve(const Hist256& counts, const QRectF& plot, bool log)
{
    double m = 0.0;
    for (int i = 2; i <= 253; ++i)
        m = std::max(m, static_cast<double>(counts[static_cast<size_t>(i)]));
    // Reached when only the four end bins hold counts; then they set the scale after all. Starting
    // at 1 keeps the divisions below defined even when every count is 0.
    if (m <= 0) {
        m = 1.0;
        for (std::int64_t c : counts)
            m = std::max(m, static_cast<double>(c));
    }
    const double lm = std::log1p(m);
    QPolygonF pts;
    pts.reserve(256);
    for (int i = 0; i < 256; ++i) {
        const double v = std::min(static_cast<double>(counts[static_cast<size_t>(i)]), m);
        // With m = 1000, a count of 10 reaches 0.01 of the height on the linear scale, but ln(11)
        // / ln(1001), about 0.35, on the logarithmic one.
        const double nv = log ? std::log1p(v) / lm : v / m;
        // Dividing by 255 puts bin 0 on the left edge and bin 255 on the right one. Widget y grows
        // downwards, hence the subtraction from the bottom.
        pts.append(QPointF(plot.left() + plot.width() * i / 255.0, plot.bottom() - nv * plot.height()));
    }
    return pts;
}

QRectF HistogramWidget::plot_rect() const
{
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The 18 pixels at the bottom leave room for the caption row, which paintEvent starts 15 above
    // the frame's lower edge.
    return r.adjusted(6, 6, -6, -18);
}

void HistogramWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setBrush(QColor(26, 27, 31));
    p.setPen(QPen(QColor(68, 70, 79), 1));
    p.drawRoundedRect(r, 4, 4);
    if (!_lum) {
        p.setPen(QColor(122, 124, 132));
        p.drawText(r, Qt::AlignCenter, QStringLiteral("Aún no hay imagen"));
        return;
    }
    const QRectF plot = plot_rect();
    p.setPen(QPen(QColor(52, 54, 62), 1));
    for (int k = 1; k <= 3; ++k) {
        const double x = plot.left() + plot.width() * k / 4.0;
        p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    }

    // Two corners on the base line close the curve into a fillable area: 256 + 2 = 258 points.
    QPolygonF area;
    area.reserve(258);
    area.append(QPointF(plot.left(), plot.bottom()));
    area += curve(*_lum, plot, _log);
    area.append(QPointF(plot.right(), plot.bottom()));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 202, 212, 95));
    p.drawPolygon(area);

    const QColor colours[3] = {QColor(230, 90, 90, 210), QColor(90, 200, 110, 210),
                               QColor(100, 150, 240, 210)};
    p.setBrush(Qt::NoBrush);
    for (size_t i = 0; i < _chans.size() && i < 3; ++i) {
        p.setPen(QPen(colours[i], 1.2));
        p.drawPolyline(curve(_chans[i], plot, _log));
    }

    // _hi is a percentage, so the mark needs more than one sample in a thousand: 334 of 333500,
    // for example.
    const bool clipped = _hi > 0.1;
    if (clipped) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(231, 76, 60, 170));
        p.drawRect(QRectF(plot.right() - 3, plot.top(), 3, plot.height()));
    }

    QFont f = p.font();
    f.setPixelSize(10);
    p.setFont(f);
    const QRectF row(r.left() + 6, r.bottom() - 15, r.width() - 12, 14);
    const QColor grey(140, 142, 150);
    p.setPen(grey);
    p.drawText(row, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Sombras"));
    p.drawText(row, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("Luces"));
    p.setPen(clipped ? QColor(231, 76, 60) : grey);
    p.drawText(row, Qt::AlignCenter,
               QStringLiteral("Blancos recortados: ") + QString::fromStdString(fmt_comma(_hi, 2))
                   + QStringLiteral(" %"));
    p.setPen(grey);
    const QString scale = scale_label();
    // Measured after setFont, so the width fits the 10-pixel font.
    p.drawText(QRectF(plot.left() + 2, plot.top(), std::max(60, p.fontMetrics().horizontalAdvance(scale) + 1), 12),
               Qt::AlignLeft | Qt::AlignTop, scale);
}

QString HistogramWidget::scale_label() const
{
    return _log ? QStringLiteral("logarítmica") : QStringLiteral("lineal");
}

void HistogramWidget::mousePressEvent(QMouseEvent*)
{
    _log = !_log;
    update();
}

}  // namespace brennic::widgets
