// Opening the work: a SER or video recording, an image folder, chosen
// images or an already stacked image, and the remembered dialog folder.
// Every opener runs its body under _guard: they are reached from buttons,
// shortcuts, drops and the start-up timer, and no exception may leave them.
#include "mainwindow/main_window.h"
#include "mainwindow/action_helpers.h"

#include "annotation/annotator_page.h"
#include "annotation/view.h"

#include "core/identity.h"
#include "mainwindow/work_helpers.h"
#include "sources/formats.h"
#include "sources/image_io.h"
#include "sources/image_probe.h"
#include "sources/image_sequence.h"
#include "sources/ser_file.h"
#include "sources/session_file.h"
#include "sources/video_file.h"
#include "stacking/stack.h"
#include "widgets/helpers.h"
#include "widgets/image_view.h"

#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QWidget>

#include <opencv2/core.hpp>

#include <exception>
#include <span>

namespace brennic::mainwindow {

namespace {

const QString kVideoFilter = QStringLiteral(
    "Vídeos (*.ser *.SER *.avi *.AVI *.mp4 *.mov *.mkv);;Vídeo SER (*.ser *.SER);;Vídeo AVI (*.avi *.AVI);;Todos (*.*)");

QString file_name(const QString& path)
{
    return QFileInfo(path).fileName();
}

// True when the head of the file is a still image the image reader takes.
// Only the head is read: the file may be a recording of gigabytes.
bool holds_still_image(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = f.read(qint64(1) << 20);
    const auto* p = reinterpret_cast<const unsigned char*>(head.constData());
    return sources::probe_image(std::span<const unsigned char>(p, static_cast<std::size_t>(head.size()))).has_value();
}

}  // namespace

void MainWindow::_set_title(const QString& what)
{
    setWindowTitle(what + QStringLiteral(" — ") + QString::fromStdString(APP_NAME) + QStringLiteral(" · ") +
                   QString::fromStdString(APP_ORG));
}

void MainWindow::_begin_work(StackOrigin origin)
{
    work._stack_origin = std::move(origin);
    _set_title(work._stack_origin.title);
    if (video.info_lbl)
        video.info_lbl->setText(work._stack_origin.info);
    save.forget_link();
}

StackOrigin MainWindow::_source_origin(const QString& path) const
{
    // The file or folder name of the path as given (a folder may end in "/").
    StackOrigin origin;
    origin.title = QFileInfo(QDir::cleanPath(path)).fileName();
    origin.info = origin.title + QStringLiteral("\n") + QString::fromStdString(work.ser->info());
    return origin;
}

QString MainWindow::_last_dir()
{
    return settings.value(QStringLiteral("last_dir"), QString()).toString();
}

void MainWindow::_remember(const QString& path)
{
    settings.setValue(QStringLiteral("last_dir"), folder_of(path));
}

std::optional<QString> MainWindow::_ask_open(const QString& given, const QString& title, const QString& filter)
{
    if (_busy())
        return std::nullopt;
    if (!given.isEmpty())
        return given;
    const QString path = filter.isEmpty() ? dialogs->getExistingDirectory(this, title, _last_dir())
                                          : dialogs->getOpenFileName(this, title, _last_dir(), filter);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

void MainWindow::_open_checked(const std::function<void()>& read, const std::function<void()>& install)
{
    try {
        read();
    } catch (...) {
        dialogs->critical(this, QStringLiteral("Error"),
                          error_text(std::current_exception(), QStringLiteral("Error desconocido")));
        return;
    }
    if (!_may_replace_work())
        return;
    install();
}

void MainWindow::open_ser(const QString& path_in)
{
    _guard([&] {
        const std::optional<QString> chosen = _ask_open(path_in, QStringLiteral("Abrir vídeo"), kVideoFilter);
        if (!chosen)
            return;
        const QString path = *chosen;
        // The all-files filter and the command line can bring a still image
        // or a session here: it goes to its own opener, as a drop does. A
        // still image is known by its name or, as the image reader knows it,
        // by its first bytes (PGM, WebP, PFM, … have no name of their own here).
        if (!sources::is_recording_name(path.toStdString())) {
            const DropPlan plan = plan_drop({path});
            if (plan.what == DropOpen::WorkSession) {
                open_work_session(path);
                return;
            }
            if (plan.what == DropOpen::Image && (!plan.images.isEmpty() || holds_still_image(path))) {
                open_image(path);
                return;
            }
        }
        const std::string p = path.toStdString();
        std::shared_ptr<sources::FrameSource> src;
        _open_checked(
            [&] {
                if (sources::has_ext(path.toLower().toStdString(), sources::VIDEO_EXT)) {
                    src = _run_heavy(
                        [p]() -> std::shared_ptr<sources::FrameSource> {
                            return std::make_shared<sources::VideoFile>(p);
                        },
                        QStringLiteral("Abriendo ") + file_name(path) + QStringLiteral("…"));
                } else {
                    // Frames come from a memory map: nothing heavy to wait for.
                    src = std::make_shared<sources::SerFile>(p);
                }
            },
            [&] {
                _remember(path);
                _load_source(std::move(src), path,
                             QStringLiteral("Vídeo cargado. Analiza la calidad de los fotogramas."));
            });
    });
}

void MainWindow::open_folder(const QString& path_in)
{
    _guard([&] {
        const std::optional<QString> chosen = _ask_open(path_in, QStringLiteral("Carpeta con las imágenes"), QString());
        if (!chosen)
            return;
        const QString path = *chosen;
        const std::string p = path.toStdString();
        _open_sequence([p]() -> std::shared_ptr<sources::FrameSource> { return std::make_shared<sources::ImageSequence>(p); },
                       path);
    });
}

void MainWindow::open_image_files(const QStringList& files_in)
{
    _guard([&] {
        if (_busy())
            return;
        QStringList files = files_in;
        if (files.isEmpty()) {
            files = dialogs->getOpenFileNames(this, QStringLiteral("Imágenes para apilar"), _last_dir(),
                                              QString::fromStdString(sources::IMG_FILTER));
            if (files.isEmpty())
                return;
        }
        const QStringList sorted = sorted_images(files);
        if (sorted.isEmpty())
            return;
        std::vector<std::string> list;
        for (const QString& f : sorted)
            list.push_back(f.toStdString());
        _open_sequence(
            [list]() -> std::shared_ptr<sources::FrameSource> {
                return std::make_shared<sources::ImageSequence>(std::nullopt, list);
            },
            folder_of(sorted.front()));
    });
}

void MainWindow::_open_sequence(std::function<std::shared_ptr<sources::FrameSource>()> make, const QString& path)
{
    std::shared_ptr<sources::FrameSource> seq;
    _open_checked([&] { seq = _run_heavy(make, QStringLiteral("Abriendo las imágenes…")); },
                  [&] {
                      // The folder itself, so the next dialog opens inside it.
                      settings.setValue(QStringLiteral("last_dir"), QDir::cleanPath(path));
                      const QString msg =
                          seq->n_frames > 1
                              ? QStringLiteral("Imágenes cargadas. Analiza la calidad para elegir las mejores.")
                              : QStringLiteral("Solo hay una imagen: no hay nada que apilar. Ábrela con «Ya tengo "
                                               "una imagen apilada».");
                      const QString seq_path = QString::fromStdString(seq->path);
                      _load_source(std::move(seq), seq_path, msg);
                  });
}

void MainWindow::_load_source(std::shared_ptr<sources::FrameSource> src, const QString& path, QString msg)
{
    // The tools of the old stack end first, as their own buttons end them:
    // left on, they would hold the view's mouse over the new frames.
    if (quality._limb_mode)
        quality._limb_uncheck();
    if (proc._crop_draw && proc.btn_crop_draw)
        proc.btn_crop_draw->setChecked(false);
    work.ser = std::move(src);
    // The stored masters are matched against every new source.
    const QString note = quality._apply_calibration(true);
    if (!note.isEmpty())
        msg += QStringLiteral("  ·  ") + note;
    work._session_stem.clear();
    annotation._pending_annot.reset();
    work.forget_marks();
    frame.view->roi.reset();
    work.stack.release();
    work._stack_cover.release();
    work.processed.release();
    work._disc.reset();
    work._nodisc = false;
    work._zone.reset();
    frame._raw_qimg = QImage();
    frame._proc_qimg = QImage();
    // Not blocked: a ticked box turns the drawing tool off through its handler.
    if (quality.zone_box)
        quality.zone_box->setChecked(false);
    annotation.annot->reset();
    quality._apply_zone_state();
    quality._update_zone_ui();
    annotation.annot->apply_ser_info(*work.ser);

    const int n = work.ser->n_frames;
    StackOrigin origin = _source_origin(path);
    _begin_work(std::move(origin));
    {
        const QSignalBlocker b(video.frame_slider);
        video.frame_slider->setRange(0, std::max(0, n - 1));
        video.frame_slider->setValue(0);
    }
    {
        const QSignalBlocker b(quality.sel_cnt);
        quality.sel_cnt->setRange(1, std::max(1, n));
        quality.sel_cnt->setValue(std::max(1, n / 5));
    }
    {
        const QSignalBlocker b(quality.sel_pct);
        quality.sel_pct->setValue(20);
    }
    video.show_frame(0);
    quality.update_selection();
    frame._mode = QStringLiteral("frame");
    _show_page(1);
    _update_steps();
    refresh_view();
    _status(msg, true);
}

void MainWindow::open_image(const QString& path_in)
{
    _guard([&] {
        // Not while busy: a stack finishing later would replace the image opened now.
        const std::optional<QString> chosen = _ask_open(path_in, QStringLiteral("Abrir imagen apilada"),
                                                        QString::fromStdString(sources::IMG_FILTER));
        if (!chosen)
            return;
        const QString path = *chosen;
        const std::string p = path.toStdString();
        cv::Mat img;
        _open_checked(
            [&] {
                img = _run_heavy(
                    [p] {
                        cv::Mat m = sources::read_image_float(p);
                        cv::max(m, 0.0, m);
                        cv::min(m, stacking::STACK_HEADROOM, m);
                        return m.isContinuous() ? m : m.clone();
                    },
                    QStringLiteral("Leyendo ") + file_name(path) + QStringLiteral("…"));
            },
            [&] {
                _remember(path);
                work._stack_tag.clear();
                work._session_stem.clear();
                annotation._pending_annot.reset();
                annotation.annot->reset();
                // The open source stays for the quality step, but this stack
                // and its names are the image's own.
                StackOrigin origin;
                origin.from_source = false;
                origin.path = path;
                origin.title = file_name(path);
                origin.info = file_name(path);
                _begin_work(std::move(origin));
                _set_stack(img);
                work._saved_ver = work._params_ver;
                _status(QStringLiteral("Imagen cargada: ") + file_name(path), true);
            });
    });
}

}  // namespace brennic::mainwindow
