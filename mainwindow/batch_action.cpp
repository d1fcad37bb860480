// Opening the batch dialog with the current work as its template.
#include "mainwindow/main_window.h"

#include "batch/batch_dialog.h"
#include "batch/batch_engine.h"
#include "mainwindow/work_helpers.h"
#include "sources/frame_source.h"

#include <QDir>

namespace brennic::mainwindow {

void MainWindow::open_batch()
{
    if (_busy())
        return;
    if (!work.ser || work.stack.empty() || !work.quality) {
        dialogs->information(this, QStringLiteral("Falta la plantilla"),
                             QStringLiteral("Primero abre un vídeo, analízalo, apílalo y procésalo como quieras. "
                                            "El lote repetirá lo mismo con el resto de vídeos de la carpeta."));
        return;
    }
    batch::BatchConfig cfg = snapshot_batch_config();
    // An image folder's path is the folder itself: its parent is the input.
    // A path without a folder part gives an empty folder, not ".".
    const QString in_dir = folder_of(QDir::cleanPath(QString::fromStdString(work.ser->path)));
    batch::BatchDialog dlg(this, std::move(cfg), in_dir, &settings, dialogs.get());
    // A batch still running when the dialog closes ends on the window's
    // threads, which the window joins with a bound when it closes.
    dlg.adopt_worker = [this](std::thread t, std::shared_ptr<std::atomic<bool>> running) {
        threads.adopt(std::move(t), std::move(running));
    };
    dialogs->exec(dlg);
}

}  // namespace brennic::mainwindow
