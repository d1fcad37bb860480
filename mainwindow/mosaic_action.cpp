// "Crear un mosaico…": the panel dialog, the unsaved-work question and the
// build under a modal heavy call; the window changes only after a
// successful build.
#include "mainwindow/main_window.h"

#include "annotation/annotator_page.h"
#include "batch/batch_engine.h"
#include "batch/mosaic.h"
#include "mainwindow/action_helpers.h"
#include "mainwindow/mosaic_dialog.h"
#include "sources/image_io.h"
#include "stacking/stack.h"

#include <QFileInfo>
#include <QLabel>

#include <optional>
#include <string>
#include <vector>

namespace brennic::mainwindow {

void MainWindow::open_mosaic()
{
    if (_busy())
        return;
    const bool can_videos = work.ser && !work.stack.empty() && work.quality.has_value();
    MosaicDialog dlg(this, *dialogs, _last_dir(), can_videos);
    dlg.sync();
    // A "Cancelar" to the unsaved-work question goes back to the panels
    // chosen, not to an empty list.
    while (dialogs->exec(dlg) == QDialog::Accepted)
        if (_build_mosaic(dlg.paths(), dlg.kinds))
            return;
}

bool MainWindow::_build_mosaic(const QStringList& paths, const std::map<QString, QString>& kinds)
{
    // Asked before the build, not after it: a long build is not thrown away
    // by a "Cancelar", and nothing changes until the mosaic is installed.
    if (!_may_replace_work())
        return false;
    // Every video panel is stacked with one snapshot, taken before the run.
    std::optional<batch::BatchConfig> cfg;
    if (mosaic_has_video(paths, kinds))
        cfg = snapshot_batch_config();
    std::vector<std::string> names;
    std::vector<std::string> files;
    std::vector<bool> is_video;
    for (const QString& p : paths) {
        names.push_back(QFileInfo(p).completeBaseName().toStdString());
        files.push_back(p.toStdString());
        const auto it = kinds.find(p);
        is_video.push_back(it != kinds.end() && it->second == QStringLiteral("video"));
    }
    HeavyProgress prog(1000);
    const CancelToken cancel;  // nothing sets it: the build runs to its end
    const int nv = static_cast<int>(files.size());

    auto job = [&]() -> std::optional<batch::MosaicResult> {
        std::vector<cv::Mat> tiles;
        for (int k = 0; k < nv; ++k) {
            const ProgressFn pr = mosaic_panel_progress(prog, k, nv);
            if (is_video[static_cast<std::size_t>(k)]) {
                auto item = batch::batch_process_ser(files[static_cast<std::size_t>(k)], *cfg, pr, cancel);
                if (!item)
                    return std::nullopt;
                cv::Mat st;
                std::get<0>(*item).convertTo(st, CV_32F);
                tiles.push_back(st.isContinuous() ? st : st.clone());
            } else {
                pr(0.5, "leyendo");
                cv::Mat img = sources::read_image_float(files[static_cast<std::size_t>(k)]);
                cv::Mat f;
                img.convertTo(f, CV_32F);
                cv::min(cv::max(f, 0.0), stacking::STACK_HEADROOM, f);
                tiles.push_back(f.isContinuous() ? f : f.clone());
            }
        }
        return batch::build_mosaic(tiles, names, mosaic_stitch_progress(prog), cancel);
    };

    std::optional<batch::MosaicResult> res;
    try {
        res = _run_heavy(job, QStringLiteral("Creando el mosaico…"), &prog);
    } catch (...) {
        dialogs->critical(this, QStringLiteral("Mosaico"), failure_message(std::current_exception()));
        return true;
    }
    if (!res)
        return true;

    const batch::MosaicInfo& info = res->info;
    _remember(paths.front());
    work._stack_tag = QStringLiteral("mosaico");
    annotation._pending_annot.reset();
    work._session_stem.clear();
    annotation.annot->reset();
    // The prominence layer and its alignment belong to another stack; the
    // manual disc goes with the stack that _set_stack replaces.
    proc._prom_forget();
    const QString n = QString::number(info.n);
    const QString size = QString::number(info.size.first) + QStringLiteral("×") + QString::number(info.size.second);
    QStringList shown;
    for (const std::string& s : names)
        shown << QString::fromStdString(s);
    // A mosaic has no one file it came from.
    StackOrigin origin;
    origin.from_source = false;
    origin.title = QStringLiteral("Mosaico de ") + n + QStringLiteral(" paneles");
    origin.info = QStringLiteral("Mosaico de ") + n + QStringLiteral(" paneles  ·  ") + size + QStringLiteral("\n") +
                  shown.join(QStringLiteral(", "));
    _begin_work(std::move(origin));
    cv::Mat image = res->image.isContinuous() ? res->image : res->image.clone();
    // Not marked saved: a mosaic exists nowhere on disc until it is written.
    _set_stack(image, std::nullopt, res->covered);
    QString text = QStringLiteral("Mosaico de ") + n + QStringLiteral(" paneles creado (") + size +
                   QStringLiteral(" px, referencia: ") + QString::fromStdString(info.ref) + QStringLiteral(").");
    if (work._nodisc)
        text += QStringLiteral(" No se ve el disco entero: se procesa como una zona. Ningún tramo del limbo "
                               "encaja con un círculo, así que las protuberancias y las herramientas del limbo "
                               "quedan desactivadas.");
    _status(text, true);
    return true;
}

}  // namespace brennic::mainwindow
