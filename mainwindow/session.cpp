// Saving the whole work as a session file and taking it up again. Opening
// reads and checks the whole file first; only a file found sound changes
// the window.
#include "mainwindow/main_window.h"
#include "mainwindow/action_helpers.h"

#include "annotation/annotator_page.h"
#include "mainwindow/session_meta.h"
#include "sources/formats.h"
#include "sources/session_file.h"
#include "stacking/stack.h"
#include "widgets/param_slider.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QSignalBlocker>

namespace brennic::mainwindow {

namespace {

// Sets a control without its change signals, so restoring does not set off the handlers one
// control at a time. A control that is absent is skipped. What a handler would have done must then
// be done by hand, as open_work_session does after some of these calls.
template <class W, class F>
void blocked(W* w, F&& set)
{
    if (!w)
        return;
    const QSignalBlocker b(w);
    set(w);
}

}  // namespace

// Gathers the state of the window and the work into a snapshot, turns it into JSON, and writes it
// with the image arrays through _run_heavy. With a `path_in` no name is asked for.
void MainWindow::save_work_session(const QString& path_in)
{
    _guard([&] {
        if (work.stack.empty()) {
            dialogs->information(this, QStringLiteral("Nada que guardar"),
                                 QStringLiteral("Aún no hay ninguna imagen apilada."));
            return;
        }
        QString path = path_in;
        if (path.isEmpty()) {
            const std::optional<QString> chosen =
                _ask_save(QStringLiteral("Guardar la sesión de trabajo"),
                          _default_name(QString::fromStdString(sources::SESSION_EXT)),
                          QString::fromStdString(sources::SESSION_FILTER));
            if (!chosen)
                return;
            path = *chosen;
        }
        const QString ext = QString::fromStdString(sources::SESSION_EXT);
        // The test ignores case, so an ending in capitals is kept; a name such as "sun.png" gets
        // the session ending after it.
        if (!path.endsWith(ext, Qt::CaseInsensitive))
            path += ext;

        SessionSnapshot s;
        s.saved = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString();
        // The stack's own origin: an image or a mosaic opened over a recording
        // did not come from it.
        const StackOrigin& origin = work._stack_origin;
        if (origin.from_source) {
            s.source = work.ser ? work.ser->path : std::string();
            s.source_info = video.info_lbl ? video.info_lbl->text().toStdString() : std::string();
        } else {
            s.source = origin.path.toStdString();
            s.source_info = origin.info.toStdString();
        }
        s.stem = _report_stem().toStdString();
        s.stack_tag = work._stack_tag.toStdString();
        s.zone = work._zone;
        // Stored by key, so the order of the sliders may change; open_work_session skips keys it
        // does not know.
        for (const auto& [key, slider] : proc.sliders)
            if (slider)
                s.sliders.emplace_back(key, slider->value());
        s.palette = proc.palette_cb ? proc.palette_cb->currentText().toStdString() : std::string();
        s.custom_rgb = proc.custom_rgb;
        s.ref_pts = proc.ref_pts;
        // From here to the scale, a control that does not exist gives a fixed fallback: index 1,
        // unticked, shift 0, scale 100.
        s.illum = proc.cb_illum ? proc.cb_illum->currentIndex() : 1;
        s.show_corr = proc.chk_show_corr && proc.chk_show_corr->isChecked();
        s.prom_on = proc.chk_prom && proc.chk_prom->isChecked();
        s.prom_only = proc.chk_prom_only && proc.chk_prom_only->isChecked();
        s.prom_dx = proc.sp_pdx ? proc.sp_pdx->value() : 0.0;
        s.prom_dy = proc.sp_pdy ? proc.sp_pdy->value() : 0.0;
        s.prom_scale = proc.sp_psc ? proc.sp_psc->value() : 100.0;
        s.orient = work._orient;
        s.crop = work._crop;
        // Only a disc set by hand is stored; without one the reopened session gets no disc from
        // the file.
        if (work._disc_manual && work._disc)
            s.disc_manual = work._disc;
        // Annotation fields from an opened session that are still held go first, ahead of the
        // annotator's own state. With neither, a JSON null is stored.
        const bool pending = annotation._pending_annot.has_value();
        s.annotation = pending ? *annotation._pending_annot
                               : (annotation.annot ? annotation.annot->session_dict() : Json(nullptr));
        const Json meta = session_meta_json(s);
        // A mosaic's coverage goes along: without it the reopened stack's
        // empty ground would be taken for limb.
        const sources::SessionArrays arrays = {
            {"stack", work.stack}, {"prom_src", work._prom_src}, {"stack_cover", work._stack_cover}};
        const std::string target = path.toStdString();
        try {
            _run_heavy([target, meta, arrays] { sources::write_session_file(target, meta, arrays); },
                       QStringLiteral("Guardando la sesión…"));
        } catch (...) {
            dialogs->critical(this, QStringLiteral("Error"),
                              QStringLiteral("No se ha podido guardar la sesión:\n") +
                                  write_error_text(std::current_exception(), QStringLiteral("Error desconocido")));
            return;
        }
        // Reached only after a good write. It also covers a path handed in and an ending added
        // above, which _ask_save did not see.
        _remember(path);
        // When held fields were written, the annotator's own state was not, so it is not marked as
        // saved.
        if (!pending && annotation.annot)
            annotation.annot->mark_saved();
        _status(QStringLiteral("Sesión guardada: ") + path);
    });
}

// Gives two steps to _open_checked: the first reads and parses into `o`, the second brings that
// into the window. Within the second the order matters: old marks go first, then settings and
// layers, then the stack, and last the items that need the stack.
void MainWindow::open_work_session(const QString& path_in)
{
    _guard([&] {
        const std::optional<QString> chosen = _ask_open(path_in, QStringLiteral("Abrir una sesión de trabajo"),
                                                        QString::fromStdString(sources::SESSION_FILTER));
        if (!chosen)
            return;
        const QString path = *chosen;
        const QFileInfo fi(path);
        const std::string p = path.toStdString();
        // Read and check everything before the window changes.
        struct Opened {
            SessionRestore r;
            // The last two stay empty when the file has none; the stack is required.
            cv::Mat stack, prom_src, cover;
        };
        Opened o;
        _open_checked(
            [&] {
                o = _run_heavy(
                    [p] {
                        sources::SessionData d = sources::read_session_file(p);
                        Opened out;
                        out.r = parse_session_meta(d.meta);
                        // `at` throws when the array is missing, so a file without a stack fails
                        // here, before the window is touched.
                        out.stack = session_stack(d.arrays.at("stack"), stacking::STACK_HEADROOM);
                        if (auto it = d.arrays.find("prom_src"); it != d.arrays.end())
                            out.prom_src = session_layer(it->second);
                        // Comes after the stack because it is read against the stack's size.
                        if (auto it = d.arrays.find("stack_cover"); it != d.arrays.end())
                            out.cover = session_cover(it->second, out.stack.size());
                        return out;
                    },
                    QStringLiteral("Abriendo ") + fi.fileName() + QStringLiteral("…"));
            },
            [&] {
                const SessionRestore& r = o.r;
                _remember(path);

                // A session stands without its recording. With no source, _on_quality_done also
                // drops scores that arrive late.
                work.ser.reset();
                work.forget_marks();
                frame.view->roi.reset();
                if (quality.zone_box)
                    quality.zone_box->setChecked(false);
                // Cleared before the session's fields are applied further down, so the two sets do
                // not mix.
                if (annotation.annot)
                    annotation.annot->reset();
                // The earlier layer's controls go with it; a layer of the
                // session comes back with the stack below.
                proc._prom_forget();

                work._stack_tag = QString::fromStdString(r.stack_tag);
                // An empty stem falls back to the file name without its last ending:
                // "sun.2.qelvor" gives "sun.2".
                work._session_stem = r.stem.empty() ? fi.completeBaseName() : QString::fromStdString(r.stem);
                // Unknown keys are skipped, and a slider the file does not name keeps its present
                // value.
                for (const auto& [key, v] : r.sliders)
                    if (widgets::ParamSlider* s = proc.sliders.get(key))
                        s->set_silent(v);
                if (r.custom_rgb)
                    proc.custom_rgb = *r.custom_rgb;
                proc.ref_pts = r.ref_pts;
                blocked(proc.palette_cb, [&](QComboBox* cb) {
                    // Gives -1 for a palette that is not in the list, and the present choice
                    // stays.
                    const int i =
                        cb->findText(QString::fromStdString(r.palette), Qt::MatchExactly | Qt::MatchCaseSensitive);
                    if (i >= 0)
                        cb->setCurrentIndex(i);
                });
                // The palette signal was muted, so the colour button is brought up to date by
                // hand.
                proc._sync_color_btn();
                blocked(proc.cb_illum, [&](QComboBox* cb) { cb->setCurrentIndex(r.illum); });
                blocked(proc.chk_show_corr, [&](QCheckBox* c) { c->setChecked(r.show_corr); });
                blocked(proc.sp_pdx, [&](QDoubleSpinBox* s) { s->setValue(r.prom_dx); });
                blocked(proc.sp_pdy, [&](QDoubleSpinBox* s) { s->setValue(r.prom_dy); });
                blocked(proc.sp_psc, [&](QDoubleSpinBox* s) { s->setValue(r.prom_scale); });
                work._orient = r.orient;
                blocked(proc.sp_orient_angle, [&](QDoubleSpinBox* s) { s->setValue(work._orient.angle); });
                work._crop = r.crop;
                blocked(proc.cb_crop, [&](QComboBox* cb) {
                    // "disc" is entry 1 and "manual" entry 2; any other mode falls to entry 0.
                    cb->setCurrentIndex(work._crop.mode == "disc" ? 1 : work._crop.mode == "manual" ? 2 : 0);
                });
                blocked(proc.sp_crop_margin, [&](QDoubleSpinBox* s) { s->setValue(work._crop.margin); });
                work._prom_src = o.prom_src;
                work._prom = cv::Mat();
                if (r.annotation && annotation.annot)
                    annotation.annot->apply_session_fields(*r.annotation);
                // Held even when just applied: while it is held, save_work_session writes these
                // fields as they were read.
                annotation._pending_annot = r.annotation;

                // The recorded source stays the origin through any number
                // of re-saves.
                StackOrigin origin;
                origin.from_source = false;
                origin.path = QString::fromStdString(r.source);
                origin.title = fi.completeBaseName() + QStringLiteral(" (sesión)");
                origin.info = fi.fileName() + QStringLiteral("\nSesión guardada el ") +
                              (r.saved ? QString::fromStdString(*r.saved) : QStringLiteral("?"));
                if (!origin.path.isEmpty())
                    origin.info += QStringLiteral("\nOrigen: ") + origin.path;
                _begin_work(std::move(origin));

                _set_stack(o.stack, r.zone, o.cover);
                proc._sync_preset_box();
                // After _set_stack, as the disc belongs to the stack just put in place.
                if (r.disc_manual)
                    quality._limb_set_disc(r.disc_manual, true);
                // Without a layer the stored ticks are ignored. The signals are muted, so
                // sync_prom_only is called by hand.
                if (!work._prom_src.empty()) {
                    blocked(proc.chk_prom, [&](QCheckBox* c) { c->setChecked(r.prom_on); });
                    blocked(proc.chk_prom_only, [&](QCheckBox* c) { c->setChecked(r.prom_only); });
                    proc.sync_prom_only();
                }
                // The orientation is written to the settings directly, so they match the session.
                settings.setValue(QStringLiteral("orient/k"), work._orient.k);
                settings.setValue(QStringLiteral("orient/fx"), work._orient.fx);
                settings.setValue(QStringLiteral("orient/fy"), work._orient.fy);
                settings.setValue(QStringLiteral("orient/angle"), work._orient.angle);
                proc._crop_changed(true);
                // Placed after the steps that change settings, so the restored work starts out as
                // saved and _dirty_items does not list its image.
                work._saved_ver = work._params_ver;
                QString msg = QStringLiteral("Sesión recuperada: ") + fi.fileName() +
                              QStringLiteral(". Puedes seguir procesando, anotando o guardando.");
                if (r.regions > 0)
                    msg +=
                        QStringLiteral(" (") + QString::number(r.regions) + QStringLiteral(" región(es) anotada(s))");
                _status(msg, true);
            });
    });
}

}  // namespace brennic::mainwindow
