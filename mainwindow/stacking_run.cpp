// The stacking run: its start, the zone plan it asks for, and taking its
// result (or any other stack) as the current one.
#include "mainwindow/main_window.h"

#include "geometry/crop.h"

#include "geometry/disc_fit.h"
#include "mainwindow/stack_params.h"
#include "sources/frame_source.h"
#include "sources/pixels.h"
#include "stacking/region.h"
#include "stacking/stack.h"
#include "widgets/bridge.h"
#include "widgets/helpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>

namespace brennic::mainwindow {

// Gathers everything the job needs on the GUI thread, then hands it over by value, so the job
// never reads a control. Each early return comes before _pending_zone and _pending_tag are set, so
// a refused start leaves them as they were.
void MainWindow::start_stack()
{
    if (!work.ser || !work.quality) {
        dialogs->information(
            this, QStringLiteral("Falta la calidad"),
            QStringLiteral("Abre un vídeo SER o AVI (o una carpeta de imágenes) y analiza primero su calidad."));
        return;
    }
    if (_busy())
        return;
    const std::optional<std::vector<int>> order = quality.selected_best_first();
    if (!order || order->empty())
        return;

    stacking::StackParams p;
    p.ap = ap_of(quality.ap_cb->currentText());
    p.max_shift = quality.shift_sp->value();
    const QString scale_entry = quality.scale_cb->currentText();
    // The scale for the whole frame; a zone run replaces it below with the zone's own enlargement.
    p.scale = scale_of(scale_entry);
    std::shared_ptr<const sources::FrameSource> src = work.ser;
    // A copy, which is later moved into the job, so scores replaced in the window meanwhile do not
    // affect the run.
    std::vector<double> q = *work.quality;

    // There are three outcomes: refused, where _zone_plan() has already told the user why; a run,
    // for a zone; or neither, for the whole frame.
    QualityPage::ZoneDecision zd = quality._zone_plan();
    if (zd.refused)
        return;
    std::shared_ptr<const stacking::RegionSer> region;
    std::optional<ZonePlan> zone;
    if (zd.run) {
        region = zd.run->source;
        p.crop = zd.run->crop;
        p.scale = zd.run->scale;
        zone = zd.run->plan;
    }
    p.normalize = quality.chk_norm->isChecked();
    p.weighted = quality.chk_weight->isChecked();
    p.ref_k = quality.ref_k_sp->value();
    p.double_ref = quality.chk_dblref->isChecked();

    // A still image or a mosaic on hand is other work: the new stack would
    // replace it, so it is asked about as every opener asks.
    if (!work.stack.empty() && !work._stack_origin.from_source && !_may_replace_work())
        return;

    // Both travel with the job to its end: what the controls say by then
    // does not name or place this stack.
    quality._pending_zone = zone;
    // The count is that of the selected frames, not of the whole video. Both scale texts are
    // passed, and stack_tag() uses the zone's when there is a zone.
    quality._pending_tag = stack_tag(static_cast<int>(order->size()), p.ap, scale_entry, zone ? &*zone : nullptr,
                                     quality.zone_scale_cb->currentText(), p.ref_k, p.double_ref);

    std::shared_ptr<widgets::Bridge> br = bridge;
    const ProgressFn progress = _job_progress();
    const CancelToken tok = cancel;
    // The job holds the source (and the zone source that reads from it), so
    // a source opened meanwhile cannot free them under it.
    _start([src, region, order = *order, q = std::move(q), p, progress, tok, br] {
        // A zone run reads its frames through the region source, any other from the video itself;
        // stack_frames() sees the same interface either way.
        const sources::FrameSource& s = region ? static_cast<const sources::FrameSource&>(*region) : *src;
        std::optional<cv::Mat> out = stacking::stack_frames(s, order, q, p, progress, tok);
        // An empty result stands for a cancelled run. The job reports through its own copy of the
        // bridge pointer and does not touch the window.
        if (!out)
            emit br->cancelled();
        else
            emit br->stack_done(*out);
    });
}

// Takes over the zone and tag left by start_stack(), begins the source's work if something else
// was on hand, and only then installs the stack and saves it.
void MainWindow::_on_stack_done(const cv::Mat& st)
{
    const BusyRelease release{*this};
    _set_busy_ui(false);
    frame.pbar->setValue(1000);
    std::optional<ZonePlan> zone = std::move(quality._pending_zone);
    // Moving from an optional leaves it holding a moved-from value, so it has to be emptied
    // explicitly.
    quality._pending_zone.reset();
    work._stack_tag = quality._pending_tag;
    quality._pending_tag.clear();
    // A still image or a mosaic gives way to the source's own work.
    if (!work._stack_origin.from_source && work.ser) {
        StackOrigin origin = _source_origin(QString::fromStdString(work.ser->path));
        _begin_work(std::move(origin));
    }
    _set_stack(st, std::move(zone));
    _autosave();
}

// The frame with the highest score, the first one on a tie: scores 0.4, 0.9, 0.9 give 1. Without
// scores it is the frame being shown.
int QualityPage::_best_frame_index() const
{
    if (w.work.quality && !w.work.quality->empty())
        return static_cast<int>(std::max_element(w.work.quality->begin(), w.work.quality->end()) -
                                w.work.quality->begin());
    return w.video.cur_idx;
}

// The disc found in the best frame, or nothing. A frame that cannot be read counts as no disc, so
// a zone can still be stacked.
std::optional<geometry::Disc> QualityPage::_frame_disc() const
{
    try {
        if (!w.work.ser)
            return std::nullopt;
        const cv::Mat grey = sources::to_gray(w.work.ser->get_frame(_best_frame_index()));
        return geometry::fit_disc_checked(grey, 0.3);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<double> QualityPage::_full_disc_radius() const
{
    try {
        if (!w.work.ser)
            return std::nullopt;
        const cv::Mat grey = sources::to_gray(w.work.ser->get_frame(_best_frame_index()));
        const std::optional<geometry::Disc> d = geometry::fit_disc_circle(grey, 0.3);
        if (!d)
            return std::nullopt;
        // The radius counts only if the whole circle lies in the frame, give or take 2 % of it.
        // With R 500 the margin is 10 px: a centre at x 495 reaches -5 and passes, one at 480
        // reaches -20 and does not.
        const double tol = 0.02 * d->R;
        if (d->cx - d->R < -tol || d->cy - d->R < -tol || d->cx + d->R > w.work.ser->width + tol ||
            d->cy + d->R > w.work.ser->height + tol)
            return std::nullopt;
        return d->R;
    } catch (...) {
        return std::nullopt;
    }
}

// Decides whether the run is for a zone and checks it, from the cheapest test to the costliest,
// before any frame is read. The default result, with neither flag nor run, means the whole frame.
QualityPage::ZoneDecision QualityPage::_zone_plan()
{
    if (!zone_box || !zone_box->isChecked())
        return {};
    QualityPage::ZoneDecision refused;
    refused.refused = true;
    // A rectangle restored from elsewhere may reach past this source's frame.
    std::optional<geometry::RegionRect> r;
    if (w.work.roi && w.work.ser) {
        // A rectangle from -20 to 700 in a frame 640 wide becomes 0 to 640. One wholly outside is
        // left with no area and is treated as not drawn.
        geometry::RegionRect c{std::max(w.work.roi->x0, 0), std::max(w.work.roi->y0, 0),
                               std::min(w.work.roi->x1, w.work.ser->width),
                               std::min(w.work.roi->y1, w.work.ser->height)};
        if (c.width() > 0 && c.height() > 0)
            r = c;
    }
    if (!r) {
        w.dialogs->information(&w, QStringLiteral("Falta la zona"),
                               QStringLiteral("Has activado «Solo una zona del Sol», pero aún no has dibujado "
                                              "ninguna. Pulsa «Dibujar la zona» y arrastra sobre el fotograma."));
        return refused;
    }
    // Measured after clipping, so a large rectangle that mostly lies outside the frame can still
    // be too small.
    if (std::min(r->width(), r->height()) < REGION_MIN_ROI) {
        w.dialogs->information(&w, QStringLiteral("Zona demasiado pequeña"),
                               QStringLiteral("La zona debe medir como mínimo %1 px de lado para poder alinear en "
                                              "ella los fotogramas.")
                                   .arg(REGION_MIN_ROI));
        return refused;
    }
    const double scale = scale_of(zone_scale_cb->currentText());
    const stacking::PaddedRegion pr = stacking::padded_region(stacking::RegionRect{r->x0, r->y0, r->x1, r->y1},
                                                              w.work.ser->width, w.work.ser->height);
    // Counts the padded box, not the drawn rectangle, and the scale applies to both sides: 2000 by
    // 1500 at 4 gives 48 million and passes, 2000 by 2000 gives 64 million and is refused. Doubles
    // keep the product from overflowing an int.
    const double out_px =
        static_cast<double>(pr.box.width()) * static_cast<double>(pr.box.height()) * scale * scale;
    if (out_px > REGION_MAX_PIXELS) {
        w.dialogs->information(&w, QStringLiteral("Demasiado grande"),
                               QStringLiteral("Con esta zona y esta ampliación la imagen sería demasiado grande "
                                              "para la memoria. Reduce la zona o la ampliación."));
        return refused;
    }
    QualityPage::ZoneRun run;
    run.plan.roi = *r;
    run.plan.box = geometry::RegionRect{pr.box.x0, pr.box.y0, pr.box.x1, pr.box.y1};
    run.plan.scale = scale;
    // Both readings come from the same best frame, and either may be empty without stopping the
    // run. The radius needs the whole disc in view; the disc itself does not.
    run.plan.R_full = _full_disc_radius();
    run.plan.disc_frame = _frame_disc();
    run.source = std::make_shared<stacking::RegionSer>(*w.work.ser, pr.box);
    run.crop = pr.crop;
    run.scale = scale;
    QualityPage::ZoneDecision out;
    out.run = std::move(run);
    return out;
}

std::optional<geometry::Disc> MainWindow::_auto_disc() const
{
    try {
        if (work.stack.empty())
            return std::nullopt;
        // A mosaic's empty ground is not sky: only its visible limb counts.
        if (!work._stack_cover.empty())
            return geometry::fit_disc_covered(work.stack, work._stack_cover);
        return geometry::fit_disc_checked(work.stack, 0.3);
    } catch (...) {
        return std::nullopt;
    }
}

// Makes any stack the current one. The image, zone and cover are set first because finding the
// disc reads them; the pages are refreshed only after the disc is settled.
void MainWindow::_set_stack(const cv::Mat& st, std::optional<ZonePlan> zone, const cv::Mat& cover)
{
    // Assigning a cv::Mat shares the pixels instead of copying them, so the caller must not write
    // to st afterwards.
    work.stack = st;
    work._zone = std::move(zone);
    work._stack_cover = cover;
    // A failed disc search leaves the stack usable without a disc instead of losing it.
    try {
        if (work._zone)
            work._disc =
                geometry::zone_disc_for_stack(work.stack, work._zone->disc_frame, work._zone->roi, work._zone->scale);
        else
            work._disc = _auto_disc();
    } catch (...) {
        work._disc.reset();
    }
    work._disc_manual = false;
    if (quality._limb_mode)
        quality._limb_uncheck();
    // Only a whole-frame stack can be marked as having no disc; a zone without a limb is an
    // ordinary case.
    work._nodisc = !work._zone && !work._disc;
    quality._apply_zone_state();
    proc._prom_realign(true);
    // The processed image and its cached view belong to the previous stack, so they are dropped
    // before the views are refreshed.
    work.processed = cv::Mat();
    frame._proc_qimg = QImage();
    proc._update_hist();
    frame._raw_qimg = _raw_view();
    proc._crop_sync_ui();
    ++work._params_ver;
    frame._mode = QStringLiteral("after");
    _show_page(STEP_PROCESS);
    _update_steps();
    refresh_view();
    // A zero timeout fires once control is back in the event loop, so this method finishes first.
    proc._proc_timer->start(0);
    // A stack set without an open source gets no completion message here.
    if (!work.ser)
        return;
    QString text;
    if (work._zone) {
        text = QStringLiteral("Apilado de la zona completado. Ahora puedes procesar la imagen.");
        if (work._disc)
            text += QStringLiteral(" En la zona se ve un tramo del limbo: las herramientas de protuberancias "
                                   "están activas.");
        // R_full is empty when the disc ran past the frame, and also when no circle was found or
        // the frame could not be read.
        if (!work._zone->R_full)
            text += QStringLiteral(" (Sin barra de escala: el disco no se veía entero en el fotograma.)");
    } else if (work._nodisc) {
        text = QStringLiteral(
            "Apilado completado. No se ha encontrado el borde del disco: se procesa como una zona. Si en la "
            "imagen se ve el limbo, márcalo en «Limbo del Sol» para activar las protuberancias.");
    } else {
        text = QStringLiteral("Apilado completado. Ahora puedes procesar la imagen.");
    }
    _status(text);
}

}  // namespace brennic::mainwindow
