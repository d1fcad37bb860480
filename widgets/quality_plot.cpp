/*
 * Draws frame scores as a polyline and turns a press on a time plot back into a frame index. Curve
 * and marker lines share one Mapping, and the press handler inverts its x part. The scores stay in
 * frame order; ranking works on a sorted copy. Fewer than two scores are turned away before a
 * Mapping is built, because x divides by n - 1.
 */
#include "widgets/quality_plot.h"

#include "core/numeric.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace brennic::widgets {

namespace {

// The 5 px margin on every side maps index 0 to x = 5 and n - 1 to w - 5,
// score 0 to y = h - 5 and the maximum to y = 5.
struct Mapping {
    int n, w, h;
    double qmax;
    // With n = 101 and w = 210, index 50 lands at 5 + 0.5 * 200 = 105.
    double x(double i) const { return 5.0 + i / (n - 1) * (w - 10); }
    double y(double v) const { return (h - 5) - v / qmax * (h - 10); }
};

std::vector<double> sorted_desc(const std::vector<double>& q)
{
    // NaN ranks as -inf: a plain > would break the sort's ordering contract.
    const auto key = [](double v) { return std::isnan(v) ? -HUGE_VAL : v; };
    std::vector<double> qs = q;
    std::sort(qs.begin(), qs.end(), [&](double a, double b) { return key(a) > key(b); });
    return qs;
}

double max_score(const std::vector<double>& q)
{
    // The tiny floor keeps the divisor in Mapping::y above zero when every score is zero, negative
    // or NaN; NaN fails the comparison and is skipped.
    double m = 1e-30;
    for (double v : q)
        if (v > m)
            m = v;
    return m;
}

QPolygonF build_curve(const std::vector<double>& series, const Mapping& m)
{
    // 10000 scores in a 500 px wide plot give step 10, hence 1000 points.
    const int step = std::max(1, m.n / (2 * m.w));
    QPolygonF poly;
    poly.reserve(m.n / step + 1);
    for (int i = 0; i < m.n; i += step)
        poly.append(QPointF(m.x(i), m.y(series[static_cast<size_t>(i)])));
    return poly;
}

}  // namespace

QualityPlot::QualityPlot(const QString& kind_) : kind(kind_)
{
    setMinimumHeight(78);
}

void QualityPlot::set_data(std::vector<double> q_, int k_, int cur_)
{
    q = std::move(q_);
    k = k_;
    cur = cur_;
    update();
}

QPolygonF QualityPlot::curve() const
{
    if (q.size() < 2)
        return {};
    const Mapping m{static_cast<int>(q.size()), width(), height(), max_score(q)};
    return kind == QLatin1String("time") ? build_curve(q, m) : build_curve(sorted_desc(q), m);
}

void QualityPlot::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(27, 28, 32));
    if (q.size() < 2) {
        p.setPen(QColor(107, 109, 118));
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Aún no hay datos"));
        return;
    }
    const int n = static_cast<int>(q.size());
    const int w = width(), h = height();
    const Mapping m{n, w, h, max_score(q)};
    const std::vector<double> qs = sorted_desc(q);
    const bool time = kind == QLatin1String("time");

    p.setPen(QPen(QColor(106, 167, 255), 1.5));
    p.drawPolyline(build_curve(time ? q : qs, m));

    // Kept within 1..n so that kk - 1 is a valid index whatever k was stored.
    const int kk = std::max(1, std::min(k, n));
    if (time) {
        // The threshold is the kk-th best score: for 3, 9, 5 and k = 2 the line sits at 5.
        const double yc = m.y(qs[static_cast<size_t>(kk - 1)]);
        p.setPen(QPen(QColor(224, 75, 75), 1, Qt::DashLine));
        p.drawLine(QPointF(5, yc), QPointF(w - 5, yc));
        const double xc = m.x(cur);
        p.setPen(QPen(QColor(61, 220, 132), 1));
        p.drawLine(QPointF(xc, 2), QPointF(xc, h - 2));
    } else {
        const double xk = m.x(kk - 1);
        p.setPen(QPen(QColor(224, 75, 75), 1.5));
        p.drawLine(QPointF(xk, 2), QPointF(xk, h - 2));
    }
}

void QualityPlot::mousePressEvent(QMouseEvent* ev)
{
    if (kind != QLatin1String("time") || q.size() < 2)
        return;
    const double x = ev->position().x();
    // Presses in the margins count as the first or last frame; the lower bound of 1 avoids
    // dividing by zero in a very narrow widget.
    const double frac = std::clamp((x - 5) / std::max(width() - 10, 1), 0.0, 1.0);
    const int n = static_cast<int>(q.size());
    emit clicked(static_cast<int>(num::round_half_even(frac * (n - 1))));
}

}  // namespace brennic::widgets
