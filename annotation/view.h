#pragma once
// The zoomable view of the annotation scene. Zoom is in screen pixels per
// pixel of the background image (1.0 = 100 %), like the image view of the
// other steps; wheel and buttons keep it within 0.02..32. GUI thread only.
#include <QGraphicsView>

#include <optional>

namespace brennic::annotation {

class AnnotScene;

class AnnotView : public QGraphicsView {
    Q_OBJECT
public:
    explicit AnnotView(AnnotScene* scene, QWidget* parent = nullptr);

    double zoom() const;
    // No position means the viewport centre; with one (viewport pixels) the
    // scene point under it stays put.
    void zoom_at(double factor, std::optional<QPointF> pos = std::nullopt);
    void set_scale(double s);
    void fit_view();

    bool _fit = true;

signals:
    void zoomChanged(double zoom);
    void deleteRequested();
    void addRequested();

protected:
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    AnnotScene* annot_scene() const;
};

}  // namespace brennic::annotation
