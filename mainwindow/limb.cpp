// The limb tool: review the disc on the stack, mark it through clicked limb
// points, or find it again automatically. Points and circles are in pixels
// of the stored stack, the same frame as `work._disc`.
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

// An empty disc gives an empty circle, so assigning the result to the view also removes a circle
// drawn earlier.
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
    // The points are centred on their mean, so where the line lies in the image does not affect
    // the test. The divisions need a non-empty list, which the caller ensures by asking for at
    // least 3 points.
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
    // The eigenvalues of the symmetric 2x2 scatter matrix are tr/2 ± sqrt(tr²/4 - det). For (0,0),
    // (1,1), (2,2) all three sums are 2, so tr = 4, det = 0, hi = 4 and lo = 0: a line. For (0,0),
    // (2,0), (0,2) hi = 4 and lo = 4/3: not a line. The max with 0 keeps a rounding error from
    // reaching the root as a negative number.
    const double tr = sxx + syy;
    const double det = sxx * syy - sxy * sxy;
    // Smallest over largest eigenvalue of the spread.
    const double disc = std::sqrt(std::max(tr * tr / 4.0 - det, 0.0));
    const double hi = tr / 2.0 + disc;
    const double lo = tr / 2.0 - disc;
    // The first test catches points that all coincide, where hi is 0, and NaN. The second is
    // relative, so it does not depend on how many pixels the points span; the eigenvalues are
    // squared lengths, so 1e-9 means a width of about 3e-5 of the length.
    return !(hi > 0.0) || lo <= 1e-9 * hi;
}

std::optional<geometry::Disc> fit_points(const std::vector<QPointF>& pts)
{
    std::vector<cv::Point2d> p;
    p.reserve(pts.size());
    for (const QPointF& q : pts)
        p.emplace_back(q.x(), q.y());
    // The size test comes first because collinear divides by the number of points.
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
    // Pixels are read below as 32-bit floats, so the stack must hold that type. For a one-channel
    // stack g shares its data, which is why the result goes into a new matrix.
    cv::Mat g = stack.channels() == 3 ? sources::to_gray(stack) : stack;
    const double qs[] = {1.0, 99.7};
    const std::vector<double> p = num::percentiles(every_nth(g, 4), qs);
    const double lo = p[0];
    // The lower bound avoids a division by zero on a flat image, which then comes out black.
    const double span = std::max(p[1] - lo, 1e-6);
    cv::Mat v(g.size(), CV_32F);
    for (int y = 0; y < g.rows; ++y) {
        const float* src = g.ptr<float>(y);
        float* dst = v.ptr<float>(y);
        for (int x = 0; x < g.cols; ++x) {
            float t = static_cast<float>((src[x] - lo) / span);
            // Clamping must come before the root, which gives NaN for a negative value. With lo =
            // 0.1 and span = 0.4, a pixel of 0.2 gives t = 0.25 and is shown as 0.5.
            t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
            dst[x] = std::sqrt(t);
        }
    }
    return widgets::to_qimage(v);
}

}  // namespace

void QualityPage::_limb_uncheck()
{
    if (w.proc.btn_limb) {
        // With the button's signal blocked, the direct call below is what switches the tool off,
        // and it works the same when the button does not exist.
        const QSignalBlocker block(w.proc.btn_limb);
        w.proc.btn_limb->setChecked(false);
    }
    _limb_toggled(false);
}

void QualityPage::_limb_toggled(bool on)
{
    if (on) {
        // Without a stack the button is released again. This re-enters _limb_toggled with false,
        // which does the clean-up and the refresh, so nothing is left to do here.
        if (w.work.stack.empty()) {
            _limb_uncheck();
            return;
        }
        // The limb tool takes the view's mouse: a crop drawing ends first.
        if (w.proc._crop_draw && w.proc.btn_crop_draw)
            w.proc.btn_crop_draw->setChecked(false);
        _limb_mode = true;
        _limb_qimg = limb_display(w.work.stack);
        w.frame.view->limb_pts.clear();
        w.frame.view->limb_circle = circle_of(w.work._disc);
        w.frame.view->limb_tool = true;
        w.frame.view->fit_view();
        w._status(QStringLiteral("Revisando el limbo: el círculo azul es el borde que usa el programa."));
    } else {
        _limb_mode = false;
        w.frame.view->limb_tool = false;
        w.frame.view->limb_pts.clear();
        w.frame.view->limb_circle.reset();
        _limb_qimg = QImage();
    }
    _limb_sync_ui();
    w.refresh_view();
}

void QualityPage::_limb_click(double x, double y)
{
    if (!_limb_mode)
        return;
    w.frame.view->limb_pts.emplace_back(x, y);
    // Every click refits the circle to all the points so far.
    const std::optional<geometry::Disc> c = fit_points(w.frame.view->limb_pts);
    // With fewer than 3 points the disc in use stays visible. Three or more without a fit, such as
    // points on one line, clear the circle, and that disables the apply button in _limb_sync_ui.
    if (c)
        w.frame.view->limb_circle = circle_of(c);
    else if (w.frame.view->limb_pts.size() < 3)
        w.frame.view->limb_circle = circle_of(w.work._disc);
    else
        w.frame.view->limb_circle.reset();
    w.frame.view->update();
    _limb_sync_ui();
}

void QualityPage::_limb_undo()
{
    if (!w.frame.view->limb_pts.empty())
        w.frame.view->limb_pts.pop_back();
    const std::optional<geometry::Disc> c = fit_points(w.frame.view->limb_pts);
    w.frame.view->limb_circle = c ? circle_of(c) : circle_of(w.work._disc);
    w.frame.view->update();
    _limb_sync_ui();
}

void QualityPage::_limb_apply()
{
    // The fit is taken before _limb_uncheck, which empties the point list. Without a fit the tool
    // stays on and keeps its points.
    const std::optional<geometry::Disc> c = fit_points(w.frame.view->limb_pts);
    if (!c)
        return;
    _limb_uncheck();
    _limb_set_disc(c, true);
    w._status(QStringLiteral("Limbo marcado a mano (radio ") + radius_text(c->R) +
              QStringLiteral(" px): las protuberancias y las herramientas del limbo están activas."));
}

void QualityPage::_limb_auto()
{
    const std::optional<geometry::Disc> d = w._auto_disc();
    _limb_uncheck();
    // An empty result is stored too, so a failed search also drops a disc marked by hand.
    _limb_set_disc(d, false);
    w._status(d ? QStringLiteral("Limbo detectado automáticamente.")
                : QStringLiteral("No se ha encontrado el limbo automáticamente. Puedes marcarlo a mano."));
}

void QualityPage::_limb_set_disc(const std::optional<geometry::Disc>& disc, bool manual)
{
    // All three fields are written before the calls below, so none of them meets the old disc. The
    // manual flag needs a disc, and a zone stack does not count as lacking one.
    w.work._disc = disc;
    w.work._disc_manual = manual && disc.has_value();
    w.work._nodisc = !w.work._zone && !disc;
    _apply_zone_state();
    w.proc._prom_realign(true);
    w.frame._raw_qimg = w._raw_view();
    w.proc._crop_sync_ui();
    // Raises the version once and asks for a preview after the usual delay.
    w.schedule_process();
}

void QualityPage::_limb_sync_ui()
{
    if (!w.proc.lbl_limb)
        return;
    const bool on = _limb_mode;
    const bool has = !w.work.stack.empty();
    const int n = static_cast<int>(w.frame.view->limb_pts.size());
    if (w.proc.btn_limb)
        w.proc.btn_limb->setEnabled(has);
    for (QPushButton* b : {w.proc.btn_limb_apply, w.proc.btn_limb_undo, w.proc.btn_limb_auto})
        if (b)
            b->setVisible(on);
    // The circle alone is not enough: with fewer than 3 points it can be the disc already in use,
    // hence the count.
    if (w.proc.btn_limb_apply)
        w.proc.btn_limb_apply->setEnabled(on && w.frame.view->limb_circle.has_value() && n >= 3);
    if (w.proc.btn_limb_undo)
        w.proc.btn_limb_undo->setEnabled(on && n >= 1);

    QString text;
    if (on && n == 0) {
        text = QStringLiteral(
            "Haz clic en 3 o más puntos del borde del disco, repartidos por todo el arco que se vea (cuanto más "
            "separados, mejor). Para moverte, arrastra con el botón derecho; la rueda hace zoom.");
    } else if (on) {
        text = QStringLiteral("%1 punto(s) marcado(s).").arg(n);
        if (w.frame.view->limb_circle)
            text += QStringLiteral(" Radio: ") + radius_text(w.frame.view->limb_circle->r) +
                    QStringLiteral(" px. Pulsa «Aplicar» si el círculo sigue el borde.");
        else
            text += QStringLiteral(" Faltan puntos para calcular el círculo.");
    } else if (!has) {
        text = QStringLiteral("Sin imagen.");
    } else if (!w.work._disc) {
        text = QStringLiteral(
            "No se ha encontrado el borde del disco: las protuberancias y las herramientas del limbo están "
            "desactivadas. Si se ve el limbo, márcalo a mano.");
    } else {
        // The branch above has taken the empty disc, so reading its radius is valid here.
        text = (w.work._disc_manual ? QStringLiteral("Limbo marcado a mano.")
                                    : QStringLiteral("Limbo detectado automáticamente.")) +
               QStringLiteral(" Radio: ") + radius_text(w.work._disc->R) + QStringLiteral(" px.");
    }
    w.proc.lbl_limb->setText(text);
    // Opens the box so that the hint to mark the limb by hand is visible; nothing here closes it
    // again.
    if (has && !w.work._disc && !on && w.proc.box_limb)
        w.proc.box_limb->set_expanded(true);
}

}  // namespace brennic::mainwindow
