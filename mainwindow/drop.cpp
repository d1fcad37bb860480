// Files and folders dropped on the window open with the matching opener.
#include "mainwindow/main_window.h"

#include "mainwindow/work_helpers.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace brennic::mainwindow {

// Without this acceptance Qt would send no drop event. Only the presence of URLs is tested here;
// whether they are local is settled at the drop.
void MainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event)
{
    _guard([&] {
        QStringList paths;
        for (const QUrl& u : event->mimeData()->urls()) {
            // Empty for a URL that is not a local file, such as a web link, which is then left
            // out.
            const QString p = u.toLocalFile();
            if (!p.isEmpty())
                paths << p;
        }
        // plan_drop makes the whole choice from the list; the switch only carries it out.
        // ImageFiles reads plan.images, the other openers read plan.path.
        const DropPlan plan = plan_drop(paths);
        switch (plan.what) {
        case DropOpen::WorkSession:
            open_work_session(plan.path);
            break;
        case DropOpen::Recording:
            open_ser(plan.path);
            break;
        case DropOpen::Folder:
            open_folder(plan.path);
            break;
        case DropOpen::ImageFiles:
            open_image_files(plan.images);
            break;
        case DropOpen::Image:
            open_image(plan.path);
            break;
        case DropOpen::Nothing:
            break;
        }
    });
}

}  // namespace brennic::mainwindow
