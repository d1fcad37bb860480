#pragma once
// What the path named on the command line opens as, and its opening once
// the window's event loop runs.
#include <QString>

#include <functional>
#include <string>

class QObject;

namespace brennic::app {

enum class CliOpen { Nothing, Folder, WorkSession, Recording, Image };

// A folder as an image sequence; an existing file by the end of its name in
// any case; a path that names nothing opens nothing.
CliOpen classify_cli_path(const std::string& path);

// The openers of the main window, one per kind of path.
struct CliOpeners {
    std::function<void(const QString&)> folder, work_session, recording, image;
};

// The delay between the start of the event loop and the opening: the window
// is on screen first.
inline constexpr int CLI_OPEN_DELAY_MS = 200;

// Classifies `path` now and calls its opener CLI_OPEN_DELAY_MS after the
// event loop of `context`'s thread runs (a single-shot timer that `context`
// owns, so it dies with it); a path that opens nothing schedules nothing.
void schedule_cli_open(QObject* context, const QString& path, CliOpeners openers);

}  // namespace brennic::app
