// The limb tool: review the disc on the stack, mark it through clicked limb
// points, or find it again automatically. Points and circles are in pixels
// of the stored stack, the same frame as `_disc`.
#include "mainwindow/main_window.h"

#include "core/numeric.h"
#include "core/text.h"
#include "geometry/disc_fit.h"
#include "mainwindow/sampling.h"
#include "sources/pixels.h"
#include "widgets/collapsible_box.h"
#include "widgets/helpers.h"
#include "widgets/image_view.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace brennic::mainwindow {

namespace {

std::optional<widgets::LimbCircle> circle_of(const std::optional<geometry::Disc>& d)
{
    if (!d)
        return std::nullopt;
    return widgets::LimbCircle{d->cx, d->cy, d->R};
}

// Points on one line hold no circle; the least-squares solve alone would
// return its minimum-norm answer for them.
bool collinear(const std::vector<cv::Point2d>& p)
{
    double mx = 0, my = 0;
    for (const auto& q : p) {
        mx += q.x;
        my += q.y;
    }
    mx /= static_cast<double>(p.size());
    my /= static_cast<double>(p.size());
    double sxx = 0, syy = 0, sxy = 0;
    for (const auto& q : p) {
        sxx += (q.x - mx) * (q.x - mx);
        syy += (q.y - my) * (q.y - my);
        sxy += (q.x - mx) * (q.y - my);
    }
    const double tr = sxx + syy;
    const double det = sxx * syy - sxy * sxy;
    // Smallest over largest eigenvalue of the spread.
    const double disc = std::sqrt(std::max(tr * tr / 4.0 - det, 0.0));
    const double hi = tr / 2.0 + disc;
    const double lo = tr / 2.0 - disc;
    return !(hi > 0.0) || lo <= 1e-9 * hi;
}

std::optional<geometry::Disc> fit_points(const std::vector<QPointF>& pts)
{
    std::vector<cv::Point2d> p;
    p.reserve(pts.size());
    for (const QPointF& q : pts)
        p.emplace_back(q.x(), q.y());
    if (p.size() >= 3 && collinear(p))
        return std::nullopt;
    return geometry::circle_from_points(p);
}

QString radius_text(double r)
{
    return QString::fromStdString(fmt_fixed(r, 0));
}

// The stack in grey, stretched between its 1st and 99.7th percentiles and
// square-rooted, so a faint limb stands out.
QImage limb_display(const cv::Mat& stack)
{
    cv::Mat g = stack.channels() == 3 ? sources::to_gray(stack) : stack;
    const double qs[] = {1.0, 99.7};
    const std::vector<double> p = num::percentiles(every_nth(g, 4), qs);
    const double lo = p[0];
    const double span = std::max(p[1] - lo, 1e-6);
    cv::Mat v(g.size(), CV_32F);
    for (int y = 0; y < g.rows; ++y) {
        const float* src = g.ptr<float>(y);
        float* dst = v.ptr<float>(y);
        for (int x = 0; x < g.cols; ++x) {
            float t = static_cast<float>((src[x] - lo) / span);
            t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
            dst[x] = std::sqrt(t);
        }
    }
    return widgets::to_qimage(v);
}

}  // namespace

void MainWindow::_limb_uncheck()
{
    if (proc.btn_limb) {
        const QSignalBlocker block(proc.btn_limb);
        proc.btn_limb->setChecked(false);
    }
    _limb_toggled(false);
}

void MainWindow::_limb_toggled(bool on)
{
    if (on) {
        if (work.stack.empty()) {
            _limb_uncheck();
            return;
        }
        // The limb tool takes the view's mouse: a crop drawing ends first.
        if (proc._crop_draw && proc.btn_crop_draw)
            proc.btn_crop_draw->setChecked(false);
        quality._limb_mode = true;
        quality._limb_qimg = limb_display(work.stack);
        frame.view->limb_pts.clear();
        frame.view->limb_circle = circle_of(work._disc);
        frame.view->limb_tool = true;
        frame.view->fit_view();
        _status(QStringLiteral("Revisando el limbo: el círculo azul es el borde que usa el programa."));
    } else {
        quality._limb_mode = false;
        frame.view->limb_tool = false;
        frame.view->limb_pts.clear();
        frame.view->limb_circle.reset();
        quality._limb_qimg = QImage();
    }
    _limb_sync_ui();
    refresh_view();
}

void MainWindow::_limb_click(double x, double y)
{
    if (!quality._limb_mode)
        return;
    frame.view->limb_pts.emplace_back(x, y);
    const std::optional<geometry::Disc> c = fit_points(frame.view->limb_pts);
    if (c)
        frame.view->limb_circle = circle_of(c);
    else if (frame.view->limb_pts.size() < 3)
        frame.view->limb_circle = circle_of(work._disc);
    else
        frame.view->limb_circle.reset();
    frame.view->update();
    _limb_sync_ui();
}

void MainWindow::_limb_undo()
{
    if (!frame.view->limb_pts.empty())
        frame.view->limb_pts.pop_back();
    const std::optional<geometry::Disc> c = fit_points(frame.view->limb_pts);
    frame.view->limb_circle = c ? circle_of(c) : circle_of(work._disc);
    frame.view->update();
    _limb_sync_ui();
}

void MainWindow::_limb_apply()
{
    const std::optional<geometry::Disc> c = fit_points(frame.view->limb_pts);
    if (!c)
        return;
    _limb_uncheck();
    _limb_set_disc(c, true);
    _status(QStringLiteral("Limbo marcado a mano (radio ") + radius_text(c->R) +
            QStringLiteral(" px): las protuberancias y las herramientas del limbo están activas."));
}

void MainWindow::_limb_auto()
{
    const std::optional<geometry::Disc> d = _auto_disc();
    _limb_uncheck();
    _limb_set_disc(d, false);
    _status(d ? QStringLiteral("Limbo detectado automáticamente.")
              : QStringLiteral("No se ha encontrado el limbo automáticamente. Puedes marcarlo a mano."));
}

void MainWindow::_limb_set_disc(const std::optional<geometry::Disc>& disc, bool manual)
{
    work._disc = disc;
    work._disc_manual = manual && disc.has_value();
    work._nodisc = !work._zone && !disc;
    _apply_zone_state();
    _prom_realign(true);
    frame._raw_qimg = _raw_view();
    _crop_sync_ui();
    // Raises the version once and asks for a preview after the usual delay.
    schedule_process();
}

void MainWindow::_limb_sync_ui()
{
    if (!proc.lbl_limb)
        return;
    const bool on = quality._limb_mode;
    const bool has = !work.stack.empty();
    const int n = static_cast<int>(frame.view->limb_pts.size());
    if (proc.btn_limb)
        proc.btn_limb->setEnabled(has);
    for (QPushButton* b : {proc.btn_limb_apply, proc.btn_limb_undo, proc.btn_limb_auto})
        if (b)
            b->setVisible(on);
    if (proc.btn_limb_apply)
        proc.btn_limb_apply->setEnabled(on && frame.view->limb_circle.has_value() && n >= 3);
    if (proc.btn_limb_undo)
        proc.btn_limb_undo->setEnabled(on && n >= 1);

    QString text;
    if (on && n == 0) {
        text = QStringLiteral(
            "Haz clic en 3 o más puntos del borde del disco, repartidos por todo el arco que se vea (cuanto más "
            "separados, mejor). Para moverte, arrastra con el botón derecho; la rueda hace zoom.");
    } else if (on) {
        text = QStringLiteral("%1 punto(s) marcado(s).").arg(n);
        if (frame.view->limb_circle)
            text += QStringLiteral(" Radio: ") + radius_text(frame.view->limb_circle->r) +
                    QStringLiteral(" px. Pulsa «Aplicar» si el círculo sigue el borde.");
        else
            text += QStringLiteral(" Faltan puntos para calcular el círculo.");
    } else if (!has) {
        text = QStringLiteral("Sin imagen.");
    } else if (!work._disc) {
        text = QStringLiteral(
            "No se ha encontrado el borde del disco: las protuberancias y las herramientas del limbo están "
            "desactivadas. Si se ve el limbo, márcalo a mano.");
    } else {
        text = (work._disc_manual ? QStringLiteral("Limbo marcado a mano.") : QStringLiteral("Limbo detectado automáticamente.")) +
               QStringLiteral(" Radio: ") + radius_text(work._disc->R) + QStringLiteral(" px.");
    }
    proc.lbl_limb->setText(text);
    if (has && !work._disc && !on && proc.box_limb)
        proc.box_limb->set_expanded(true);
}

}  // namespace brennic::mainwindow
