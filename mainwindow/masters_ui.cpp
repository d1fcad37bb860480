// Calibration masters: choosing, building or loading, applying to the open
// source, showing the flat and saving them.
#include "mainwindow/main_window.h"
#include "mainwindow/action_helpers.h"

#include "core/errors.h"
#include "core/numeric.h"
#include "mainwindow/sampling.h"
#include "sources/calibration.h"
#include "sources/formats.h"
#include "sources/masters.h"
#include "sources/open_source.h"
#include "sources/pixels.h"
#include "stacking/region.h"
#include "widgets/collapsible_box.h"
#include "widgets/helpers.h"
#include "widgets/image_view.h"

#include <opencv2/imgproc.hpp>

#include <QCheckBox>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace brennic::mainwindow {

namespace {

// The kind must be a key of the table, since at throws for an unknown one. Dialog titles use the
// name as it stands, while _cal_load lowers it to fit inside a sentence.
QString cal_name(const std::string& kind)
{
    return QString::fromStdString(sources::CAL_NAMES.at(kind));
}

// The last path component once trailing separators are gone.
QString base_name_of(const QString& path)
{
    // Trailing separators go first, or a folder given as "sun/flats/" would yield an empty name.
    // Here the slash is chopped, the cut lands at index 3 and "flats" is left. With no separator
    // both searches give -1, so mid(0) returns the whole string.
    QString p = path;
    while (!p.isEmpty() && (p.endsWith(QLatin1Char('/')) || p.endsWith(QLatin1Char('\\'))))
        p.chop(1);
    const int cut = std::max(p.lastIndexOf(QLatin1Char('/')), p.lastIndexOf(QLatin1Char('\\')));
    return p.mid(cut + 1);
}

}  // namespace

// Only asks for the path; _cal_load does the reading, checking and installing. A cancelled dialog
// gives an empty path and leaves the current master as it was.
void QualityPage::_cal_pick(const std::string& kind, const QString& how)
{
    if (w._busy())
        return;
    const QString start = w.settings.value(QStringLiteral("last_dir"), QString()).toString();
    const QString name = cal_name(kind);
    QString path;
    if (how == QLatin1String("video"))
        path = w.dialogs->getOpenFileName(&w, name + QStringLiteral(": elegir el vídeo"), start,
                                          QStringLiteral("Vídeos (*.ser *.avi *.mp4 *.mov *.mkv);;Todos (*.*)"));
    else if (how == QLatin1String("folder"))
        path = w.dialogs->getExistingDirectory(&w, name + QStringLiteral(": carpeta de imágenes"), start);
    else
        path =
            w.dialogs->getOpenFileName(&w, name + QStringLiteral(": master guardado"), start,
                                       QStringLiteral("Masters (*.tif *.tiff *.fit *.fits *.fts *.png);;Todos (*.*)"));
    if (path.isEmpty())
        return;
    // Anything other than "video" or "folder" becomes "master", in line with the final else above,
    // because _cal_load takes exactly that word to mean a finished master.
    const QString h = how == QLatin1String("video") || how == QLatin1String("folder") ? how : QStringLiteral("master");
    _cal_load(kind, path, h);
}

// Single entry for changing a master slot: an empty matrix clears it together with its label. The
// matrix header is stored without cloning, so its pixels are shared with the caller's. Calibration
// is rebuilt at once, so the open source follows the slots.
void QualityPage::_cal_set(const std::string& kind, const cv::Mat& arr, const QString& label)
{
    w.work._cal[kind] = arr;
    w.work._cal_label[kind] = arr.empty() ? QString() : label;
    if (!arr.empty() && box_cal)
        box_cal->set_expanded(true);
    _apply_calibration(false);
}

// A file is reduced to the folder that holds it, while a folder is kept itself, so the next dialog
// opens inside it.
void QualityPage::_remember_dir(const QString& path)
{
    try {
        const QFileInfo fi(path);
        const QString folder = fi.isFile() ? fi.absolutePath() : path;
        w.settings.setValue(QStringLiteral("last_dir"), folder);
    } catch (...) {
        // Remembering a folder is a convenience; it never stops the action.
    }
}

// Reads a saved master or builds one from a recording or folder, then stores it through _cal_set.
// The slot is touched only at the end, so a failure or an empty result keeps the previous master.
void QualityPage::_cal_load(const std::string& kind, const QString& path, const QString& how)
{
    HeavyProgress prog(1000);
    const QString name = cal_name(kind);
    const QString lower = name.toLower();
    const std::string p = path.toStdString();
    const bool from_file = how == QLatin1String("master");
    HeavyProgress* pr = &prog;
    std::optional<cv::Mat> master;
    try {
        // The job holds its own copies of the path and name, but reaches the progress object by
        // pointer. That works because prog lives in this frame until _run_heavy has returned or
        // thrown.
        master = w._run_heavy(
            [p, from_file, name, pr]() -> std::optional<cv::Mat> {
                if (from_file)
                    return sources::load_master_file(p);
                const std::unique_ptr<sources::FrameSource> src = sources::open_source(p);
                const ProgressFn cb = [pr, name](double f, const std::string& text) {
                    // Progress arrives as a fraction and is shown in thousandths: 0.3337 gives
                    // 333. The finite test is needed because converting a NaN or infinity to int
                    // is undefined.
                    const double v = std::trunc(f * 1000.0);
                    pr->set_i(std::isfinite(v) ? static_cast<int>(v) : 0);
                    pr->set_text(name + QStringLiteral(": ") + QString::fromStdString(text));
                };
                return sources::build_master(*src, cb);
            },
            QStringLiteral("Preparando el ") + lower + QStringLiteral("…"), &prog);
    } catch (...) {
        w.dialogs->critical(&w, QStringLiteral("Error"),
                            QStringLiteral("No se ha podido preparar el ") + lower + QStringLiteral(":\n") +
                                error_text(std::current_exception(), QStringLiteral("error desconocido")));
        return;
    }
    if (!master || master->empty())
        return;

    // These tests only warn; the flat is installed either way. The high percentile finds burnt
    // areas while ignoring a few hot pixels, and the median judges overall brightness. Saturation
    // is tested first, so a flat with a median of 0.03 and a high value of 0.998 gets only the
    // saturation warning.
    if (kind == "flat") {
        const cv::Mat sample = every_nth(*master, 4);
        const double hi = num::percentile(sample, 99.9);
        const double lo = num::median(sample);
        if (hi >= 0.995)
            w.dialogs->warning(&w, QStringLiteral("Flat saturado"),
                               QStringLiteral("El flat tiene zonas saturadas: repítelo con menos exposición "
                                              "(histograma al 50–70 %). Se usará igualmente."));
        else if (lo < 0.05)
            w.dialogs->warning(&w, QStringLiteral("Flat muy oscuro"),
                               QStringLiteral("El flat es muy oscuro y añadirá ruido: repítelo con más exposición "
                                              "(histograma al 50–70 %). Se usará igualmente."));
    }
    // Reached only with a usable master, so a failed attempt does not move the remembered folder.
    _remember_dir(path);
    QString label = base_name_of(path);
    if (!from_file)
        label += QStringLiteral(" (master)");
    _cal_set(kind, *master, label);
}

// Returns one of three outcomes: a calibration with no reason, a null one with the reason it does
// not fit, or a null one with an empty reason when there is nothing to apply. It changes neither
// the source nor the page, so the caller decides what to install.
std::pair<std::shared_ptr<const sources::Calibration>, QString>
QualityPage::_make_calibration(const sources::FrameSource& source) const
{
    // Without the checkbox, calibration counts as switched on.
    const bool on = !chk_cal || chk_cal->isChecked();
    const cv::Mat& dark = w.work._cal.at("dark");
    const cv::Mat& flat = w.work._cal.at("flat");
    // A flatdark alone is not enough: a dark or a flat must be present before anything is built.
    if (!on || (dark.empty() && flat.empty()))
        return {nullptr, QString()};
    const sources::FrameSource* src = &source;
    // A region wraps another source. The Bayer flag and the raw shape are taken from the wrapped
    // one, so the masters are checked against its dimensions and not those of the region.
    if (const auto* region = dynamic_cast<const stacking::RegionSer*>(src))
        src = &region->_ser;
    auto cal = std::make_shared<const sources::Calibration>(dark, flat, w.work._cal.at("flatdark"), src->is_bayer());
    const std::string reason = cal->check(sources::source_raw_shape(*src));
    if (!reason.empty())
        return {nullptr, QString::fromStdString(reason)};
    return {cal, QString()};
}

// Rebuilds the calibration from the slots and puts it on the open source. Quiet mode leaves the
// view and the status bar alone and just returns the text, which _load_source appends to its own
// message. With no source, or with a region as source, only the stored error is cleared and the
// controls are synced.
QString QualityPage::_apply_calibration(bool quiet)
{
    _cal_err.clear();
    QString text;
    if (w.work.ser && !dynamic_cast<const stacking::RegionSer*>(w.work.ser.get())) {
        // Complete before it is put on the source, and swapped as one unit.
        auto [cal, reason] = _make_calibration(*w.work.ser);
        // Must be read before set_calib below replaces the old state.
        const bool had = w.work.ser->calib() != nullptr;
        // False only when there was no calibration before and there is none now. A new calibration
        // counts as a change even over an old one, since the masters inside may differ.
        const bool changed = had != (cal != nullptr) || cal != nullptr;
        // A null result is installed too: this is how switching off, clearing the masters or a
        // mismatch removes the earlier calibration.
        w.work.ser->set_calib(cal);
        _cal_err = reason;
        if (!reason.isEmpty())
            text = QStringLiteral("Calibración NO aplicada: ") + reason;
        else if (cal)
            text = QStringLiteral("Calibración aplicada (") + QString::fromStdString(cal->describe()) +
                   QStringLiteral(")");
        if (!quiet) {
            // Redraws the current frame so that the view reflects the calibration just set.
            w.video.show_frame(w.video.cur_idx);
            if (changed && w.work.quality && !text.isEmpty())
                text += QStringLiteral(". Vuelve a analizar la calidad y a apilar para usarla.");
            if (!text.isEmpty())
                w._status(text);
        }
    }
    _cal_sync_ui();
    return text;
}

void QualityPage::_cal_view_flat()
{
    const cv::Mat flat = w.work._cal.at("flat");
    if (flat.empty())
        return;
    // g may share the master's pixels: it is only read, never written.
    cv::Mat g = flat.channels() == 3 ? sources::to_gray(flat) : flat;
    if (g.depth() != CV_32F) {
        cv::Mat f;
        g.convertTo(f, CV_32F);
        g = f;
    }
    // Needs at least one full 2×2 cell, otherwise the half-size sum would have no pixels.
    if (w.work.ser && w.work.ser->is_bayer() && g.rows >= 2 && g.cols >= 2) {
        // The four cells of the mosaic summed over their common size, so the
        // checkerboard of the colour filters does not hide the dust.
        const int h = g.rows / 2;
        // This w hides the window reference of the same name until the block ends. Halving drops
        // an odd last row or column: 5×7 pixels give a 2×3 sum, and the highest index read stays
        // inside the image.
        const int w = g.cols / 2;
        cv::Mat sum = cv::Mat::zeros(h, w, CV_32F);
        for (const auto& [dy, dx] : {std::pair{0, 0}, {1, 1}, {0, 1}, {1, 0}}) {
            for (int y = 0; y < h; ++y) {
                const float* src = g.ptr<float>(2 * y + dy);
                float* dst = sum.ptr<float>(y);
                for (int x = 0; x < w; ++x)
                    dst[x] += src[2 * x + dx];
            }
        }
        cv::Mat full;
        // Back to the flat's own size, so the picture keeps its dimensions.
        cv::resize(sum, full, g.size(), 0, 0, cv::INTER_LINEAR);
        g = full;
    }
    const cv::Mat sample = every_nth(g, 2);
    const double qs[] = {0.5, 99.5};
    const std::vector<double> p = num::percentiles(sample, qs);
    const double lo = p[0];
    // The floor prevents a division by zero on a perfectly even flat. With percentiles of 0.40 and
    // 0.60 the span is 0.20, so 0.45 maps to 0.25 and 0.38 falls below zero and is clamped to 0.
    const double span = std::max(p[1] - lo, 0.000001);
    cv::Mat v(g.size(), CV_32F);
    for (int y = 0; y < g.rows; ++y) {
        const float* src = g.ptr<float>(y);
        float* dst = v.ptr<float>(y);
        for (int x = 0; x < g.cols; ++x) {
            const float t = static_cast<float>((src[x] - lo) / span);
            dst[x] = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
        }
    }

    QDialog dlg(&w);
    dlg.setWindowTitle(QStringLiteral("Flat (contraste exagerado)"));
    auto* lay = new QVBoxLayout(&dlg);
    auto* fv = new widgets::ImageView;
    fv->set_images(widgets::to_qimage(v));
    lay->addWidget(fv, 1);
    lay->addWidget(widgets::hint_label(QStringLiteral(
        "Las manchas redondas son polvo, los anillos son de Newton y el oscurecimiento de los bordes es "
        "viñeteo: todo eso se corregirá en cada fotograma.")));
    dlg.resize(900, 700);
    // The fit waits until the dialog has been shown and laid out, when the view has its real size.
    // Passing fv as context drops the call if the dialog closes sooner.
    QTimer::singleShot(50, fv, [fv] { fv->fit_view(); });
    w.dialogs->exec(dlg);
}

void QualityPage::_cal_save()
{
    // Empty slots are left out, and with none filled the folder question is not asked.
    std::vector<std::string> kinds;
    for (const std::string& kind : sources::CAL_KINDS)
        if (!w.work._cal.at(kind).empty())
            kinds.push_back(kind);
    if (kinds.empty())
        return;
    const QString dir =
        w.dialogs->getExistingDirectory(&w, QStringLiteral("Carpeta donde guardar los masters"),
                                        w.settings.value(QStringLiteral("last_dir"), QString()).toString());
    if (dir.isEmpty())
        return;
    // Taken once, so the masters of one save share the same stamp even if the minute changes
    // between files.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmm"));
    QStringList written;
    // Declared outside the try so the error message can name the file being written. Masters saved
    // before the failure stay on disc.
    QString target;
    try {
        for (const std::string& kind : kinds) {
            const QString name = QStringLiteral("master_") + QString::fromStdString(kind) + QStringLiteral("_") + stamp +
                                 QStringLiteral(".tif");
            target = QDir(dir).filePath(name);
            sources::save_master_file(target.toStdString(), w.work._cal.at(kind));
            written << name;
        }
    } catch (...) {
        w.dialogs->critical(&w, QStringLiteral("Error"),
                            QStringLiteral("No se han podido guardar los masters:\n") + target + QStringLiteral(": ") +
                                write_error_text(std::current_exception(), QStringLiteral("error desconocido")));
        return;
    }
    w._status(QStringLiteral("Masters guardados: ") + written.join(QStringLiteral(", ")));
}

}  // namespace brennic::mainwindow
