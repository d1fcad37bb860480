#include "mainwindow/settings_store.h"

#include "core/atomic_file.h"
#include "core/io_errors.h"

#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace brennic::mainwindow {

namespace {

QByteArray read_file(const QString& path, bool* ok)
{
    QFile f(path);
    *ok = f.open(QIODevice::ReadOnly);
    return *ok ? f.readAll() : QByteArray();
}

// Qt leaves an unreadable or garbled file unnoticed except through status();
// a file cut at a line end still parses, but its last line has no newline.
bool readable_settings(const QString& path, QSettings::Status status)
{
    const QFileInfo fi(path);
    if (fi.isDir())
        return false;
    bool ok = false;
    const QByteArray bytes = read_file(path, &ok);
    if (!ok || status != QSettings::NoError)
        return false;
    return bytes.isEmpty() || (bytes.endsWith('\n') && !bytes.contains('\0'));
}

}  // namespace

bool settings_file_whole(const QByteArray& bytes, qsizetype keys)
{
    if (bytes.isEmpty())
        return keys == 0;
    if (!bytes.endsWith('\n'))
        return false;
    qsizetype lines = 0;
    for (const QByteArray& line : bytes.split('\n')) {
        const QByteArray t = line.trimmed();
        if (!t.isEmpty() && !t.startsWith('[') && !t.startsWith(';') && !t.startsWith('#'))
            ++lines;
    }
    return lines == keys;
}

QString SettingsStore::set_aside_unreadable(const QString& organization, const QString& application)
{
    QString path;
    QSettings::Status status = QSettings::NoError;
    {
        // Reads only: a store with nothing set writes nothing when it goes.
        const QSettings probe(organization, application);
        path = probe.fileName();
        status = probe.status();
    }
    if (!QFileInfo::exists(path) || readable_settings(path, status))
        return {};
    const QString copy =
        path + QStringLiteral(".") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
        QStringLiteral(".ilegible");
    // A rename keeps every byte and needs neither space nor read access.
    if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(copy).constData()) != 0)
        return QStringLiteral("No se han podido leer los ajustes guardados; se usan los valores por defecto.");
    return QStringLiteral("No se han podido leer los ajustes guardados; se han restablecido. Copia del archivo "
                          "anterior: ") +
           copy;
}

SettingsStore::SettingsStore(const QString& organization, const QString& application)
    : SettingsStore(set_aside_unreadable(organization, application), organization, application)
{
}

SettingsStore::SettingsStore(QString notice, const QString& organization, const QString& application)
    : QSettings(organization, application), notice_(std::move(notice))
{
    bool ok = false;
    good_ = read_file(fileName(), &ok);
}

SettingsStore::~SettingsStore()
{
    // The window is going: a failure is only put right, not told.
    on_write_failure = nullptr;
    checked_sync();
}

bool SettingsStore::event(QEvent* e)
{
    // Qt's deferred write after setValue: the same write, checked.
    if (e->type() == QEvent::UpdateRequest) {
        checked_sync();
        return true;
    }
    return QSettings::event(e);
}

QString SettingsStore::restore_earlier()
{
    try {
        replace_file(QFile::encodeName(fileName()).toStdString(), good_.constData(),
                     static_cast<std::size_t>(good_.size()));
        return QStringLiteral(" Se ha conservado el archivo anterior.");
    } catch (const std::exception& e) {
        return QStringLiteral(" Tampoco se ha podido volver al archivo anterior: ") +
               QString::fromStdString(io_failure_cause(e));
    }
}

bool SettingsStore::checked_sync()
{
    sync();
    bool readable = false;
    const QByteArray disk = read_file(fileName(), &readable);
    // Keys of this store's own file only, not of the organisation's.
    setFallbacksEnabled(false);
    const qsizetype keys = allKeys().size();
    setFallbacksEnabled(true);
    if (readable ? settings_file_whole(disk, keys) : keys == 0) {
        good_ = disk;
        failure_told_ = false;
        return true;
    }
    QString text = QStringLiteral("No se han podido guardar los ajustes: el archivo no ha llegado entero al disco.");
    if (good_ != disk)
        text += restore_earlier();
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    if (!failure_told_ && on_write_failure) {
        failure_told_ = true;
        on_write_failure(text);
    }
    return false;
}

}  // namespace brennic::mainwindow
