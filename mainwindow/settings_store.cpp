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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brennic::mainwindow {

namespace {

QByteArray read_file(const QString& path, bool* ok)
{
    QFile f(path);
    *ok = f.open(QIODevice::ReadOnly);
    return *ok ? f.readAll() : QByteArray();
}

// Qt's reading of `bytes`. Qt reports what it met in every file it read (the
// organisation-wide one too), says nothing of a file this process read
// before, and parses the keys only when first asked for them, so it reads a
// private copy under a fresh name, keys first, status after.
struct Parsed {
    bool ok = false;  // false: no room for the copy
    QSettings::Status status = QSettings::NoError;
    QVariantMap keys;
};

Parsed parse_copy(const QByteArray& bytes)
{
    Parsed p;
    QTemporaryFile copy(QDir::tempPath() + QStringLiteral("/ajustes-XXXXXX.conf"));
    if (!copy.open() || copy.write(bytes) != bytes.size() || !copy.flush())
        return p;
    QSettings alone(copy.fileName(), QSettings::IniFormat);
    for (const QString& k : alone.allKeys())
        p.keys.insert(k, alone.value(k));
    p.status = alone.status();
    p.ok = true;
    return p;
}

// Qt flags a byte-order mark and '#' comment lines, which hand editors write
// and which hide no setting: the file is judged without them.
QByteArray without_marks(QByteArray bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    QList<QByteArray> lines = bytes.split('\n');
    for (QByteArray& line : lines) {
        qsizetype i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i < line.size() && line[i] == '#')
            line[i] = ';';
    }
    return lines.join('\n');
}

enum class Judgement { Sound, NotSettings, PartlyRead };

struct Reading {
    Judgement judgement = Judgement::Sound;
    QVariantMap keys;  // what Qt read of a file it flags
};

// What the application's own file is. A non-empty file from which Qt reads
// no key while flagging what it met (text, JSON) is not a settings file; one
// it flags but reads keys from is damaged, and those keys are kept. A
// missing final newline is a hand edit, not damage.
Reading judge(const QString& path)
{
    if (QFileInfo(path).isDir())
        return {Judgement::NotSettings, {}};
    bool ok = false;
    const QByteArray bytes = read_file(path, &ok);
    if (!ok || bytes.contains('\0'))
        return {Judgement::NotSettings, {}};
    Parsed p = parse_copy(without_marks(bytes));
    if (!p.ok || p.status == QSettings::NoError)
        return {};  // sound, or no room to judge: the file is kept as it is
    if (p.keys.isEmpty())
        return {Judgement::NotSettings, {}};
    return {Judgement::PartlyRead, std::move(p.keys)};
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

// Whether the file `bytes` holds every setting of `store` and no other. Qt
// reads plain values back as text.
bool file_holds(const QVariantMap& store, const QByteArray& bytes)
{
    const Parsed p = parse_copy(bytes);
    if (!p.ok)
        return true;  // no room to look: nothing shows a loss
    if (p.keys.size() != store.size())
        return false;
    for (auto it = store.cbegin(); it != store.cend(); ++it) {
        const auto found = p.keys.constFind(it.key());
        if (found == p.keys.cend())
            return false;
        if (!(*found == it.value() ||
              (found->typeId() == QMetaType::QString && found->toString() == it.value().toString())))
            return false;
    }
    return true;
}

struct ProbeDone {};

// Why `size` bytes cannot be written as the file `path`, as every writer of
// the program says it: the file's own refusal, or what a file that size made
// beside it meets (removed again, `path` untouched). Empty when it can be.
QString write_failure_cause(const QString& path, qsizetype size)
{
    const std::string target = QFile::encodeName(path).toStdString();
    try {
        replace_file_with(target, [&](const std::string&, int fd) {
            // The writer has made the temporary already, empty.
            const std::string bytes(static_cast<std::size_t>(std::max<qsizetype>(size, 1)), '\n');
            errno = 0;
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            // A short write without a number: the disc filled up.
            int err = n == static_cast<ssize_t>(bytes.size()) ? 0 : (errno != 0 ? errno : ENOSPC);
            if (err == 0 && ::fsync(fd) != 0 && errno != EINVAL)
                err = errno;
            if (err != 0)
                throw std::system_error(err, std::generic_category(), target);
            throw ProbeDone{};
        });
    } catch (const ProbeDone&) {
        return {};
    } catch (const std::exception& e) {
        return QString::fromStdString(io_failure_cause(e));
    }
    return {};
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

SettingsStore::Start SettingsStore::judge_at_start(const QString& organization, const QString& application)
{
    QString path;
    {
        // Reads only: a store with nothing set writes nothing when it goes.
        const QSettings probe(organization, application);
        path = probe.fileName();
    }
    if (!QFileInfo::exists(path))
        return {};
    Reading r = judge(path);
    if (r.judgement == Judgement::Sound)
        return {};
    const bool partly = r.judgement == Judgement::PartlyRead;
    // A link (a dotfiles manager's) stays in place: the file it names is set
    // aside in its own folder, and Qt writes the new one through the link.
    const QFileInfo found(path);
    const QString file = found.isSymLink() && found.isFile() ? found.canonicalFilePath() : path;
    const QString copy =
        file + QStringLiteral(".") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
        QStringLiteral(".ilegible");
    const QString kept =
        QStringLiteral("No se han podido leer todos los ajustes guardados; se conservan los que se han leído.");
    // A rename keeps every byte and needs neither space nor read access.
    if (std::rename(QFile::encodeName(file).constData(), QFile::encodeName(copy).constData()) != 0) {
        // Left in place, Qt reads what it can of a damaged file.
        return {partly ? kept
                       : QStringLiteral("No se han podido leer los ajustes guardados; se usan los valores por "
                                        "defecto."),
                {}};
    }
    if (partly)
        return {kept + QStringLiteral(" Copia del archivo anterior: ") + copy, std::move(r.keys)};
    return {QStringLiteral("No se han podido leer los ajustes guardados; se han restablecido. Copia del archivo "
                           "anterior: ") +
                copy,
            {}};
}

SettingsStore::SettingsStore(const QString& organization, const QString& application)
    : SettingsStore(judge_at_start(organization, application), organization, application)
{
}

SettingsStore::SettingsStore(Start start, const QString& organization, const QString& application)
    : QSettings(organization, application), notice_(std::move(start.notice))
{
    saved_ = own_contents();
    if (start.kept.isEmpty())
        return;
    // The keys read from a damaged file, written at once as a sound one.
    for (auto it = start.kept.cbegin(); it != start.kept.cend(); ++it)
        setValue(it.key(), it.value());
    checked_sync();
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

QVariantMap SettingsStore::own_contents()
{
    // Keys of this store's own file only, not of the organisation's.
    setFallbacksEnabled(false);
    QVariantMap out;
    for (const QString& k : allKeys())
        out.insert(k, value(k));
    setFallbacksEnabled(true);
    return out;
}

QString SettingsStore::restore(const QByteArray& bytes)
{
    try {
        replace_file(QFile::encodeName(fileName()).toStdString(), bytes.constData(),
                     static_cast<std::size_t>(bytes.size()));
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
    // A kill between the lock file's making and its first write leaves it
    // empty, naming no holder; QLockFile would wait for it to age. A copy
    // taking the lock leaves it empty for microseconds only.
    const QFileInfo lock(guard_path());
    if (lock.isFile() && !lock.isSymLink() && lock.size() == 0 &&
        lock.lastModified().msecsTo(QDateTime::currentDateTime()) > 1000)
        guard.removeStaleLockFile();
    const bool locked = guard.tryLock(LOCK_WAIT_MS);
    const FileMark before = mark_of(fileName());
    const QVariantMap changed = own_contents();
    write_pending();
    const FileMark disk = mark_of(fileName());
    const QVariantMap now = own_contents();
    QString text;
    if (disk.same_file(before)) {
        // Qt writes whenever a setting changed; it leaves the file as it was
        // when it cannot (no room even for its lock, a read-only file or
        // folder), and its status says so only for the first error it met.
        if (changed == saved_ || file_holds(now, disk.bytes)) {
            saved_ = now;
            failure_told_ = false;
            return true;
        }
        const QString cause = write_failure_cause(fileName(), before.bytes.size());
        text = cause.isEmpty() ? QStringLiteral("No se han podido guardar los ajustes.")
                               : QStringLiteral("No se han podido guardar los ajustes: ") + cause;
    } else {
        // Qt's own writing: one line per key, each ended.
        if (disk.readable ? settings_file_whole(disk.bytes, now.size()) : now.isEmpty()) {
            saved_ = now;
            failure_told_ = false;
            return true;
        }
        text = QStringLiteral("No se han podido guardar los ajustes: el archivo no ha llegado entero al disco.");
        // What comes back is the file as it was just before this write, a
        // write of another copy included. Only this copy's own cut file is
        // replaced: without the lock, or when the file changed since it was
        // read back, it may be another copy's.
        if ((before.readable || before.st.st_ino == 0) && locked && mark_of(fileName()).same_file(disk))
            text += restore(before.bytes);
    }
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    if (!failure_told_ && on_write_failure) {
        failure_told_ = true;
        on_write_failure(text);
    }
    return false;
}

}  // namespace brennic::mainwindow
