#include "mainwindow/settings_store.h"

#include "core/atomic_file.h"
#include "core/io_errors.h"

#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <sys/stat.h>

namespace brennic::mainwindow {

namespace {

QByteArray read_file(const QString& path, bool* ok)
{
    QFile f(path);
    *ok = f.open(QIODevice::ReadOnly);
    return *ok ? f.readAll() : QByteArray();
}

// Whether the application's own file reads as settings. Qt reports what it
// met in every file it read (the organisation-wide one too), and in a process
// that read the file before it says nothing at all, so Qt's reader is run on
// a private copy under a fresh name. A missing final newline is a hand edit,
// not damage.
bool readable_settings(const QString& path)
{
    if (QFileInfo(path).isDir())
        return false;
    bool ok = false;
    const QByteArray bytes = read_file(path, &ok);
    if (!ok || bytes.contains('\0'))
        return false;
    QTemporaryFile copy(QDir::tempPath() + QStringLiteral("/ajustes-XXXXXX.conf"));
    if (!copy.open() || copy.write(bytes) != bytes.size() || !copy.flush())
        return true;  // no room to judge: the file is kept as it is
    const QSettings alone(copy.fileName(), QSettings::IniFormat);
    return alone.status() == QSettings::NoError;
}

struct FileMark {
    QByteArray bytes;
    bool readable = false;
    struct stat st = {};
    bool same_file(const FileMark& o) const
    {
        return readable == o.readable && bytes == o.bytes && st.st_ino == o.st.st_ino && st.st_dev == o.st.st_dev &&
               st.st_size == o.st.st_size && st.st_mtim.tv_sec == o.st.st_mtim.tv_sec &&
               st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec;
    }
};

FileMark mark_of(const QString& path)
{
    FileMark m;
    m.bytes = read_file(path, &m.readable);
    if (::stat(QFile::encodeName(path).constData(), &m.st) != 0)
        m.st = {};
    return m;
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
    {
        // Reads only: a store with nothing set writes nothing when it goes.
        const QSettings probe(organization, application);
        path = probe.fileName();
    }
    if (!QFileInfo::exists(path) || readable_settings(path))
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

void SettingsStore::write_pending()
{
    sync();
}

QString SettingsStore::guard_path() const
{
    return fileName() + QStringLiteral(".check.lock");
}

bool SettingsStore::checked_sync()
{
    // Every copy of the program writes, reads back and puts back under this
    // lock, so the bytes read back are this copy's own and a write of another
    // copy made meanwhile is never undone. Qt's own lock cannot serve: it is
    // taken inside sync() and is not reentrant.
    QLockFile guard(guard_path());
    const bool locked = guard.tryLock(LOCK_WAIT_MS);
    write_pending();
    const FileMark disk = mark_of(fileName());
    // Keys of this store's own file only, not of the organisation's.
    setFallbacksEnabled(false);
    const qsizetype keys = allKeys().size();
    setFallbacksEnabled(true);
    // Qt always ends its lines; the file as found at start may lack the last
    // newline and is still whole.
    const bool whole = disk.readable ? settings_file_whole(disk.bytes, keys) ||
                                           (disk.bytes == good_ && settings_file_whole(disk.bytes + '\n', keys))
                                     : keys == 0;
    if (whole) {
        good_ = disk.bytes;
        failure_told_ = false;
        return true;
    }
    QString text = QStringLiteral("No se han podido guardar los ajustes: el archivo no ha llegado entero al disco.");
    // Only this copy's own cut file is replaced: without the lock, or when
    // the file changed since it was read back, it may be another copy's.
    if (good_ != disk.bytes && locked && mark_of(fileName()).same_file(disk))
        text += restore_earlier();
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    if (!failure_told_ && on_write_failure) {
        failure_told_ = true;
        on_write_failure(text);
    }
    return false;
}

}  // namespace brennic::mainwindow
