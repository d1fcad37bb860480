#pragma once
// Frame scores as one curve: kind "time" in frame order with the selection
// threshold and the current frame, any other kind sorted best first with
// the selection cut. A press on a time plot emits the frame under it.
// GUI thread only.
#include <QPolygonF>
#include <QString>
#include <QWidget>

#include <vector>

namespace brennic::widgets {

class QualityPlot : public QWidget {
    Q_OBJECT
public:
    explicit QualityPlot(const QString& kind);

    // Stored as given; fewer than two scores show the empty state.
    void set_data(std::vector<double> q, int k, int cur);

    // The curve as painted at the current size: decimated to at most about
    // 2 * width points. Empty with fewer than two scores.
    QPolygonF curve() const;

    QString kind;
    std::vector<double> q;
    int k = 1;
    int cur = 0;

signals:
    void clicked(int index);

protected:
    void paintEvent(QPaintEvent* ev) override;
    void mousePressEvent(QMouseEvent* ev) override;
};

}  // namespace brennic::widgets
