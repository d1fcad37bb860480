/*
 * Turns stored exceptions into text for the user, maps job progress onto a record of 1000 steps,
 * and builds names and size labels for published images. The error readers rethrow the exception
 * to learn its type, so the pointer they get must hold one. The progress callbacks keep a
 * reference to the HeavyProgress, which has to outlive them.
 */
#include "mainwindow/action_helpers.h"

#include "core/errors.h"
#include "core/io_errors.h"
#include "publishing/sftp_client.h"

#include <QFileInfo>

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

namespace brennic::mainwindow {

namespace {

QString type_name(const std::type_info& t)
{
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, hence free as the deleter. When it fails, the raw
    // type name is used.
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                                  &std::free);
    return QString::fromStdString(status == 0 && d ? std::string(d.get()) : std::string(t.name()));
}

}  // namespace

QString error_text(const std::exception_ptr& e, const QString& unknown)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return QString::fromStdString(ex.what());
    } catch (...) {
        return unknown;
    }
}

QString write_error_text(const std::exception_ptr& e, const QString& unknown)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return QString::fromStdString(io_failure_cause(ex));
    } catch (...) {
        return unknown;
    }
}

QString failure_message(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        // The trimmed copy only decides whether there is a message; a message that exists is
        // returned with its spaces.
        const QString msg = QString::fromStdString(ex.what()).trimmed();
        if (!msg.isEmpty())
            return QString::fromStdString(ex.what());
        return QStringLiteral("Error sin descripción (%1)").arg(type_name(typeid(ex)));
    } catch (...) {
        // The ABI knows the type of the exception being handled only inside this catch block, and
        // may give null.
        const std::type_info* t = abi::__cxa_current_exception_type();
        return QStringLiteral("Error sin descripción (%1)").arg(t ? type_name(*t) : QStringLiteral("desconocido"));
    }
}

ProgressFn mosaic_panel_progress(HeavyProgress& prog, int k, int nv)
{
    // Evaluated from the left in double; k / nv by itself would be an integer division giving 0.
    // Panel k = 1 of 2 starts at 0.3, so it runs from 300 to 600.
    const double base = 0.6 * k / nv;
    const QString prefix = QStringLiteral("Panel %1/%2 · ").arg(k + 1).arg(nv);
    return [&prog, base, nv, prefix](double f, const std::string& t) {
        // The order of the sum matters: 0.3 + 0.15 lands just under 450.
        prog.set_i(static_cast<int>((base + 0.6 * f / nv) * 1000.0));
        prog.set_text(prefix + QString::fromStdString(t));
    };
}

ProgressFn mosaic_stitch_progress(HeavyProgress& prog)
{
    return [&prog](double f, const std::string& t) {
        prog.set_i(static_cast<int>((0.6 + 0.4 * f) * 1000.0));
        prog.set_text(QString::fromStdString(t));
    };
}

QString sftp_remote_name(const QString& typed, const QString& report_stem, bool jpeg)
{
    QString name = typed.trimmed();
    if (name.isEmpty())
        name = report_stem;
    // The extension starts at the last dot of the last component, but a
    // leading dot (".hidden") begins no extension.
    const int slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    // In "dir.v2/moon" the last dot lies before start (7), so nothing is cut; "dir.v2/moon.tif"
    // loses its ".tif".
    int start = slash + 1;
    while (start < name.size() && name[start] == QLatin1Char('.'))
        ++start;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot >= start)
        name.truncate(dot);
    const std::string safe = publishing::web_safe_name(name.toStdString());
    return QString::fromStdString(safe) + (jpeg ? QStringLiteral(".jpg") : QStringLiteral(".png"));
}

QString sftp_size_text(double kib)
{
    if (kib >= 1024.0)
        return QString::number(kib / 1024.0, 'f', 2) + QStringLiteral(" MB");
    return QString::number(kib, 'f', 0) + QStringLiteral(" KB");
}

}  // namespace brennic::mainwindow
