// The base of every default output name.
#include "mainwindow/main_window.h"

#include "mainwindow/work_helpers.h"

#include <exception>

namespace brennic::mainwindow {

QString MainWindow::_report_stem()
{
    // A session's stem comes from a file: it must never lead outside the
    // folder a name is proposed in.
    const QString session = clean_stem(work._session_stem);
    if (!work.ser && !session.isEmpty())
        return session;
    std::optional<geometry::Instant> t;
    if (work.ser && work._stack_origin.from_source) {
        try {
            t = geometry::ser_datetime(*work.ser);
        } catch (const std::exception&) {
            // A header date that matches the pattern but is no date: no time.
            t.reset();
        }
    }
    return report_stem_at(t ? *t : geometry::utc_now());
}

QString MainWindow::_default_name(const QString& suffix)
{
    return _report_stem() + suffix;
}

}  // namespace brennic::mainwindow
