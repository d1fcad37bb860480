/*
 * Decides from the file system and the name what a path is, then runs the matching opener once
 * from a delayed timer.
 */
#include "app/cli.h"

#include "core/text.h"
#include "sources/formats.h"

#include <QObject>
#include <QTimer>

#include <filesystem>
#include <utility>

namespace brennic::app {

CliOpen classify_cli_path(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (path.empty())
        return CliOpen::Nothing;
    const fs::path p(path);
    if (fs::is_directory(p, ec))
        return CliOpen::Folder;
    // With ec given, a path that cannot be examined counts as absent instead of throwing.
    if (!fs::is_regular_file(p, ec))
        return CliOpen::Nothing;
    if (ends_with_ci(path, sources::SESSION_EXT))
        return CliOpen::WorkSession;
    if (sources::is_recording_name(path))
        return CliOpen::Recording;
    // What is left is tried as an image; the content is not looked at here.
    return CliOpen::Image;
}

void schedule_cli_open(QObject* context, const QString& path, CliOpeners openers)
{
    std::function<void(const QString&)> open;
    switch (classify_cli_path(path.toStdString())) {
    case CliOpen::Folder: open = std::move(openers.folder); break;
    case CliOpen::WorkSession: open = std::move(openers.work_session); break;
    case CliOpen::Recording: open = std::move(openers.recording); break;
    case CliOpen::Image: open = std::move(openers.image); break;
    case CliOpen::Nothing: return;
    }
    // An opener left empty schedules nothing.
    if (!open)
        return;
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    timer->setInterval(CLI_OPEN_DELAY_MS);
    // The lambda keeps its own path and opener, since the arguments are gone when it runs;
    // deleteLater frees the timer now rather than with the context.
    QObject::connect(timer, &QTimer::timeout, context, [timer, open = std::move(open), path] {
        timer->deleteLater();
        open(path);
    });
    timer->start();
}

}  // namespace brennic::app
