#pragma once
// The zoomable image view: fit or free zoom and pan, before/after comparison
// at a movable divider, the before image while Space is held, and the region,
// limb and alignment-point overlays that the main window drives.
//
// Coordinates: image point (u, v) shows at widget point off + scale * (u, v).
// Overlays are stored in image pixels of `main` and mapped when painting.
// GUI thread only. The state fields are public: the main window writes the
// overlay fields directly and then calls update().
#include <QImage>
#include <QPointF>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace brennic::widgets {

// Half-open rectangle in image pixels: columns x0..x1-1, rows y0..y1-1.
struct RegionRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const RegionRect&) const = default;
};

// One alignment box: its top-left corner in image pixels; `square` false
// marks only its centre.
struct ApPoint {
    double x = 0, y = 0;
    bool square = true;
};

struct ApOverlay {
    double ap = 0;  // box side in image pixels
    std::vector<ApPoint> points;
};

// Fitted limb circle in image pixels.
struct LimbCircle {
    double cx = 0, cy = 0, r = 0;
};

class ImagePyramid;

class ImageView : public QWidget {
    Q_OBJECT
public:
    ImageView();
    ~ImageView() override;

    // Null images mean "none"; a comparison needs a before image.
    void set_images(const QImage& main, const QImage& before = QImage(), bool compare = false);
    void fit_view();
    void set_scale(double s);
    // No position means the widget centre.
    void zoom_at(double factor, std::optional<QPointF> pos = std::nullopt);
    QPointF to_img(const QPointF& p) const;
    bool has_image() const { return !main.isNull(); }

    void _do_fit();
    double _divider_x() const;
    bool _near_divider(const QPointF& pos) const;

    struct Drag {
        enum Kind { Roi, Split, Pan } kind;
        QPointF anchor;  // roi: image point of the press; pan: widget press position
        QPointF off0;    // pan: `off` at the press
    };

    QImage main;
    QImage before;
    bool compare = false;
    double scale = 1.0;
    QPointF off{0, 0};
    bool fit = true;
    double split = 0.5;
    std::optional<RegionRect> roi;
    bool roi_tool = false;
    bool show_roi = false;
    std::optional<ApOverlay> ap_overlay;
    bool limb_tool = false;
    std::vector<QPointF> limb_pts;
    std::optional<LimbCircle> limb_circle;
    std::optional<Drag> _drag;
    bool _hold = false;

signals:
    void roiChanged(std::optional<brennic::widgets::RegionRect> roi);
    void zoomChanged(double scale);
    void limbClicked(double x, double y);

protected:
    void paintEvent(QPaintEvent* ev) override;
    void resizeEvent(QResizeEvent* ev) override;
    void mousePressEvent(QMouseEvent* ev) override;
    void mouseMoveEvent(QMouseEvent* ev) override;
    void mouseReleaseEvent(QMouseEvent* ev) override;
    void wheelEvent(QWheelEvent* ev) override;
    void mouseDoubleClickEvent(QMouseEvent* ev) override;
    void keyPressEvent(QKeyEvent* ev) override;
    void keyReleaseEvent(QKeyEvent* ev) override;

    static void _tag(QPainter& p, const QString& text, double x, double y);

private:
    void paint_overlays(QPainter& p);
    // Down-scaled copies of the shown images, kept per image so that a paint
    // at a low zoom never resamples the full-size image.
    std::unique_ptr<ImagePyramid> pyr_main_;
    std::unique_ptr<ImagePyramid> pyr_before_;
};

// A view whose every drag move is announced, to keep two views in step.
class PanView : public ImageView {
    Q_OBJECT
signals:
    void panned();

protected:
    void mouseMoveEvent(QMouseEvent* ev) override;
};

}  // namespace brennic::widgets
