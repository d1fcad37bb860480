// The window's settings store: a file that is not one is kept aside and
// reset, a damaged one keeps what Qt reads of it, and a write that did not
// reach the disc whole, or at all, puts the file as it was just before back
// and is said once.
#include "fixture.h"

#include "tests/publishing/servers.h"
#include "tests/support/child_text.h"
#include "tests/support/disk_full.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLockFile>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;

namespace {

// The helpers reach the settings file by name, outside the store, so a test can compare the bytes
// on disc with what the window says and holds. A test puts a file in place, starts a window with
// make(), and then looks at the status line, the copies set aside and the file itself.
class SettingsStoreTest : public WindowFixture {
protected:
    void TearDown() override
    {
        // The window goes first: settings still pending when it is destroyed could otherwise be
        // written after the clean-up.
        w.reset();
        for (const QString& copy : copies())
            QFile::remove(copy);
        // rmdir takes only an empty folder, so this clears one that a test left in the file's
        // place and does nothing to a regular file.
        QDir().rmdir(path());
    }
    static QString path() { return window_settings().fileName(); }
    // Full paths of what was set aside, matched by the settings file's own name plus
    // ".*.ilegible". Folders are listed too, since a folder found in the file's place is set aside
    // as it is.
    static QStringList copies()
    {
        const QFileInfo fi(path());
        QStringList out;
        for (const QString& n : fi.dir().entryList({fi.fileName() + QStringLiteral(".*.ilegible")},
                                                   QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot))
            out << fi.dir().filePath(n);
        return out;
    }
    // A file that is missing or cannot be opened gives the same empty result as an empty file, so
    // a comparison proves something only when the expected bytes are not empty.
    static QByteArray read(const QString& p)
    {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Replaces the whole content. The file is closed on return, so a window made afterwards finds
    // all the bytes. A failed ASSERT leaves only this helper, and the calling test goes on.
    static void write(const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path()).path());
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
};

}  // namespace

// Each case starts a window on content that is not a settings file, then checks three things: the
// old bytes survive in exactly one copy, the status line names that copy, and the fresh store can
// be written.
TEST_F(SettingsStoreTest, FileThatIsNotOne_IsKeptAsideAndTheResetSaidOnce)
{
    const QString utf16 = QStringLiteral("[General]\nsftp_host=example.org\n");
    // The first case gives its length because the bytes contain zeros, at which a plain C string
    // would end. The second is the two bytes ff fe followed by the string's 16-bit units: 32 units
    // make 64 bytes, 66 in all.
    const struct {
        const char* name;
        QByteArray bytes;  // empty: a folder stands in its place
    } cases[] = {
        {"garbage", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR junk", 20)},
        {"utf16", QByteArray("\xff\xfe") +
                      QByteArray(reinterpret_cast<const char*>(utf16.utf16()), utf16.size() * 2)},
        {"text", QByteArray("Lista de la compra\n- pan\n- leche\n")},
        {"json", QByteArray("{\n  \"sftp_host\": \"example.org\",\n  \"sftp_port\": 22\n}\n")},
        {"unreadable", QByteArray()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.reset();
        // The previous case left a working settings file here; with it in place mkpath could not
        // make a folder of the same name.
        QFile::remove(path());
        if (c.bytes.isEmpty()) {
            ASSERT_TRUE(QDir().mkpath(path()));
        } else {
            write(c.bytes);
        }

        MainWindow& win = make();
        const QStringList kept = copies();
        // Exactly one, which holds only because each case deletes its own copy at the end.
        ASSERT_EQ(kept.size(), 1);
        EXPECT_EQ(win.frame.status_lbl->text(),
                  QStringLiteral("No se han podido leer los ajustes guardados; se han restablecido. Copia del "
                                 "archivo anterior: ") +
                      kept[0]);
        if (!c.bytes.isEmpty()) {
            EXPECT_EQ(read(kept[0]), c.bytes);
        }
        // The utf16 and json cases do carry sftp_host in their bytes, so this shows that nothing
        // is salvaged from a file that was reset.
        EXPECT_FALSE(win.settings.contains(QStringLiteral("sftp_host")));

        // The store works again and keeps what is set during the run.
        win.settings.setValue(QStringLiteral("sftp_host"), QStringLiteral("nuevo.example.org"));
        EXPECT_TRUE(win.settings.checked_sync());
        EXPECT_EQ(window_settings().value(QStringLiteral("sftp_host")).toString(), QStringLiteral("nuevo.example.org"));
        // QFile::remove does not delete folders, so the copy from the "unreadable" case needs the
        // recursive removal.
        QFileInfo(kept[0]).isDir() ? (void)QDir(kept[0]).removeRecursively() : (void)QFile::remove(kept[0]);
    }
}

// The counterpart of the test above. Every notice about the store that these tests expect contains
// the word "ajustes", so its absence from the status line means nothing was said.
TEST_F(SettingsStoreTest, SoundFile_IsReadAndNothingIsSaid)
{
    write("[General]\nsftp_host=example.org\n\n[orient]\nk=1\n");
    MainWindow& win = make();
    EXPECT_TRUE(copies().isEmpty());
    EXPECT_EQ(win.settings.value(QStringLiteral("sftp_host")).toString(), QStringLiteral("example.org"));
    EXPECT_FALSE(win.frame.status_lbl->text().contains(QStringLiteral("ajustes")));
}

// The small file saved first fits under the limit, while a value of 8000 characters cannot fit in
// 1024 bytes, so the write is cut. The failure is met first through Qt's deferred write and then
// through checked_sync(), and both must leave the earlier bytes in place.
TEST_F(SettingsStoreTest, WriteCutShortOnFullDisk_PutsTheEarlierFileBackAndSaysItOnce)
{
    MainWindow& win = make();
    win.settings.setValue(QStringLiteral("sftp_host"), QStringLiteral("example.org"));
    win.settings.setValue(QStringLiteral("sftp_hostkey"), QStringLiteral("SHA256:abc"));
    ASSERT_TRUE(win.settings.checked_sync());
    const QByteArray earlier = read(path());
    // read() also returns nothing on failure; without this check the comparisons below could pass
    // on two empty results.
    ASSERT_FALSE(earlier.isEmpty());

    // A known text in the status line, so that the notice expected below can only have come after
    // it.
    win._status(QStringLiteral("antes"));
    {
        testsupport::FileSizeLimit limit(1024);
        ASSERT_TRUE(limit.ok());
        win.settings.setValue(QStringLiteral("notes"), QString(8000, QLatin1Char('n')));
        // Qt's own deferred write, as the event loop delivers it.
        QCoreApplication::sendPostedEvents(&win.settings, QEvent::UpdateRequest);
        EXPECT_EQ(read(path()), earlier);
        const QString said = win.frame.status_lbl->text();
        EXPECT_EQ(said, QStringLiteral("No se han podido guardar los ajustes: el archivo no ha llegado entero al "
                                       "disco. Se ha conservado el archivo anterior."));

        // Overwrites the notice. If the second failure spoke again, this text would be replaced
        // and the last check in the block would fail.
        win._status(QStringLiteral("después"));
        win.settings.setValue(QStringLiteral("notes2"), QString(8000, QLatin1Char('m')));
        EXPECT_FALSE(win.settings.checked_sync());
        EXPECT_EQ(read(path()), earlier);
        EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("después"));  // said once
    }
    // The limit ended with the block above. The same store must now save again, and the host key
    // from before both failures must still be there.
    win.settings.setValue(QStringLiteral("later"), 1);
    EXPECT_TRUE(win.settings.checked_sync());
    EXPECT_EQ(window_settings().value(QStringLiteral("sftp_hostkey")).toString(), QStringLiteral("SHA256:abc"));
    EXPECT_EQ(window_settings().value(QStringLiteral("later")).toInt(), 1);
}

// Three files that are good in themselves but could be mistaken for damaged ones: one without its
// last newline, and two beside an organisation file that cannot be read. The store must neither
// set them aside nor rewrite them.
TEST_F(SettingsStoreTest, SoundFileOddOnlyInItsLastByteOrBesideABadOrganisationFile_IsKept)
{
    const QByteArray sound("[General]\nsftp_host=example.org\nsftp_hostkey=SHA256:abc");
    // The application's folder name with ".conf" added: for
    // .../ObservatoriMorvane/SERTarvoline.conf this is .../ObservatoriMorvane.conf. QSettings
    // reads it as a fallback, so trouble there must not be blamed on the window's own file.
    const QString org_file = QFileInfo(path()).absolutePath() + QStringLiteral(".conf");
    const struct {
        const char* name;
        QByteArray own;
        const char* org;  // null: no organisation file; empty: a folder stands in its place
    } cases[] = {
        {"no final newline", sound, nullptr},
        {"organisation file a folder", sound + '\n', ""},
        {"organisation file garbled", sound + '\n', "\x89PNG\r\n\x1a\n[IHDR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.reset();
        write(c.own);
        // A null pointer skips both branches. The first test must come before the dereference, and
        // an empty string, whose first character is the terminator, selects the folder.
        if (c.org && !*c.org) {
            ASSERT_TRUE(QDir().mkpath(org_file));
        } else if (c.org) {
            QFile f(org_file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(c.org);
        }
        // Twice: each start finds the same files.
        for (int start = 0; start < 2; ++start) {
            w.reset();
            MainWindow& win = make();
            EXPECT_TRUE(copies().isEmpty());
            EXPECT_EQ(win.settings.value(QStringLiteral("sftp_hostkey")).toString(), QStringLiteral("SHA256:abc"));
            EXPECT_FALSE(win.frame.status_lbl->text().contains(QStringLiteral("ajustes")));
            EXPECT_TRUE(win.settings.checked_sync());
            // Nothing was set, so even the missing final newline must still be missing after the
            // sync.
            EXPECT_EQ(read(path()), c.own);
        }
        // The window from the second start is still alive in w. A real change must also pass the
        // check while the organisation file is bad.
        w->settings.setValue(QStringLiteral("later"), 1);
        EXPECT_TRUE(w->settings.checked_sync());
        EXPECT_EQ(window_settings().value(QStringLiteral("sftp_hostkey")).toString(), QStringLiteral("SHA256:abc"));
        w.reset();
        // Left behind, the organisation file would be read by every later window in the same
        // place.
        QFileInfo(org_file).isDir() ? (void)QDir(org_file).removeRecursively() : (void)QFile::remove(org_file);
        for (const QString& copy : copies())
            QFileInfo(copy).isDir() ? (void)QDir(copy).removeRecursively() : (void)QFile::remove(copy);
    }
}

namespace {

// Stands in for a second running copy that saves its settings while this
// copy's write is being checked; like every copy, it waits for the check lock.
class SecondCopyMeanwhile : public mainwindow::SettingsStore {
public:
    using SettingsStore::SettingsStore;
    // The full content the second copy puts in the file, replacing whatever is there.
    QByteArray theirs;
    // Limits the second copy to one write: write_pending() runs again on later syncs and would
    // otherwise overwrite newer settings with these bytes.
    bool wrote = false;

    // Tries the lock without waiting. If the lock is taken, wrote stays false and a later call can
    // try again; waiting here could never end if the holder were this same call stack. The file is
    // declared after the lock, so it is closed and flushed before the lock is released.
    void second_copy_writes()
    {
        QLockFile lock(guard_path());
        if (wrote || !lock.tryLock(0))
            return;
        QFile f(fileName());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(theirs);
        wrote = true;
    }

protected:
    // Places the second copy's attempt directly after the real write, so the race happens at the
    // same point on every run, without threads or timing.
    void write_pending() override
    {
        SettingsStore::write_pending();
        second_copy_writes();
    }
};

}  // namespace

// The second copy tries once inside the check and, if the lock kept it out, again just after.
// Either way its bytes must be what remains, not this copy's version and not a restored earlier
// file.
TEST_F(SettingsStoreTest, SecondCopyWritesDuringTheCheck_ItsWriteIsKept)
{
    write("[General]\na=1\n");
    SecondCopyMeanwhile mine(QStringLiteral("ObservatoriMorvane"), QStringLiteral("SERTarvoline"));
    mine.theirs = "[General]\na=1\nb=2\nc=3\nd=4\n";
    mine.setValue(QStringLiteral("b"), 2);
    EXPECT_TRUE(mine.checked_sync());
    mine.second_copy_writes();  // once this copy's check is over
    ASSERT_TRUE(mine.wrote);
    EXPECT_EQ(read(path()), mine.theirs);

    // c exists only in the second copy's bytes. Finding both c and e afterwards shows that the new
    // write was merged with the file on disc.
    mine.setValue(QStringLiteral("e"), 5);
    EXPECT_TRUE(mine.checked_sync());
    EXPECT_EQ(window_settings().value(QStringLiteral("c")).toInt(), 3);
    EXPECT_EQ(window_settings().value(QStringLiteral("e")).toInt(), 5);
    EXPECT_FALSE(QFileInfo::exists(mine.guard_path()));
}

// The second argument is the number of keys the file should hold. In the third line a, b and h\i
// make 3: headers and blank lines do not count, and the \n inside the quoted value is a backslash
// and a letter, not a line end. The fourth has both keys, but its last line is not ended; the
// fifth has one key of two.
TEST(SettingsFileWhole, OneLinePerKeyEachEnded)
{
    EXPECT_TRUE(mainwindow::settings_file_whole("", 0));
    EXPECT_FALSE(mainwindow::settings_file_whole("", 2));
    EXPECT_TRUE(mainwindow::settings_file_whole("[General]\na=1\nb=\"x\\ny\"\n\n[g]\nh\\i=2\n", 3));
    EXPECT_FALSE(mainwindow::settings_file_whole("[General]\na=1\nb=2", 2));
    EXPECT_FALSE(mainwindow::settings_file_whole("[General]\na=1\n", 2));
}

// Unlike a file that is reset, these still give Qt some keys. The original bytes go to a copy, the
// keys read stay in use, and the status line gets the other notice, which says that the settings
// read are kept.
TEST_F(SettingsStoreTest, DamagedFileQtStillReads_IsKeptAsideAndTheKeysReadAreKept)
{
    const struct {
        const char* name;
        QByteArray bytes;
        const char* key;
        // Null key and value where the damage hides no further key. In the first case Qt takes
        // "[orient" as a header despite the missing bracket, so k is read as orient/k.
        const char* value;
    } cases[] = {
        {"section header missing its ]", "[General]\nsftp_hostkey=SHA256:abc\n\n[orient\nk=1\n", "orient/k", "1"},
        {"cut short", "[General]\nsftp_hostkey=SHA256:abc\n\n[ori", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.reset();
        write(c.bytes);

        MainWindow& win = make();
        const QStringList kept = copies();
        ASSERT_EQ(kept.size(), 1);
        EXPECT_EQ(read(kept[0]), c.bytes);
        EXPECT_EQ(win.frame.status_lbl->text(),
                  QStringLiteral("No se han podido leer todos los ajustes guardados; se conservan los que se han "
                                 "leído. Copia del archivo anterior: ") +
                      kept[0]);
        EXPECT_EQ(win.settings.value(QStringLiteral("sftp_hostkey")).toString(), QStringLiteral("SHA256:abc"));
        if (c.key) {
            EXPECT_EQ(win.settings.value(QString::fromLatin1(c.key)).toString(), QString::fromLatin1(c.value));
        }
        // Written back sound at once: the next start finds nothing to say.
        EXPECT_TRUE(read(path()).contains("sftp_hostkey=SHA256:abc\n"));
        w.reset();
        MainWindow& again = make();
        // The same single copy as before: the second start found a sound file and set nothing
        // aside.
        EXPECT_EQ(copies(), kept);
        EXPECT_FALSE(again.frame.status_lbl->text().contains(QStringLiteral("ajustes")));
        EXPECT_EQ(again.settings.value(QStringLiteral("sftp_hostkey")).toString(), QStringLiteral("SHA256:abc"));
        w.reset();
        QFile::remove(kept[0]);
    }
}

// Forms that a hand edit or another editor can produce, plus a very long line. None may be taken
// for damage, and starting a window must not rewrite them.
TEST_F(SettingsStoreTest, SoundFilesOfEveryForm_AreKeptAndTheirCheckPasses)
{
    const QByteArray key("sftp_hostkey=SHA256:abc");
    const struct {
        const char* name;
        QByteArray bytes;
        // False where the file holds no keys at all; the lookup below then gives an empty string.
        bool has_key;
    } cases[] = {
        {"empty", "", false},
        {"comments only", "; notas\n\n", false},
        {"byte-order mark", "\xEF\xBB\xBF[General]\n" + key + "\n", true},
        {"# comments", "# hecho a mano\n[General]\n# la huella\n" + key + "\n", true},
        {"CRLF", "[General]\r\n" + key + "\r\nsftp_port=22\r\n", true},
        {"multi-line value", "[General]\n" + key + "\nnotes=\"una\ndos\"\n", true},
        {"3 MB value", "[General]\n" + key + "\nnotes=" + QByteArray(3 << 20, 'x') + "\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.reset();
        write(c.bytes);
        MainWindow& win = make();
        EXPECT_TRUE(copies().isEmpty());
        EXPECT_FALSE(win.frame.status_lbl->text().contains(QStringLiteral("ajustes")));
        EXPECT_EQ(win.settings.value(QStringLiteral("sftp_hostkey")).toString(),
                  c.has_key ? QStringLiteral("SHA256:abc") : QString());
        // Nothing was written, so nothing can have been cut.
        EXPECT_TRUE(win.settings.checked_sync());
        // Byte for byte, so comments, CRLF line ends and the byte-order mark are still there; a
        // rewrite by Qt would not keep them.
        EXPECT_EQ(read(path()), c.bytes);
        w.reset();
        for (const QString& copy : copies())
            QFile::remove(copy);
    }
}

// The file changes between this store's last good sync and its cut write. Putting back the content
// of that last sync would lose the other copy's host key, so what is restored must be read just
// before the write.
TEST_F(SettingsStoreTest, CutWriteAfterAnotherCopysWrite_PutsBackTheFileAsItWasJustBefore)
{
    MainWindow& win = make();
    win.settings.setValue(QStringLiteral("last_dir"), QStringLiteral("/datos"));
    ASSERT_TRUE(win.settings.checked_sync());
    // A second running copy accepts a host key and saves it.
    const QByteArray theirs = read(path()) + "sftp_hostkey=SHA256:abc\n";
    write(theirs);
    {
        testsupport::FileSizeLimit limit(1024);
        ASSERT_TRUE(limit.ok());
        win.settings.setValue(QStringLiteral("notes"), QString(8000, QLatin1Char('n')));
        EXPECT_FALSE(win.settings.checked_sync());
    }
    EXPECT_EQ(read(path()), theirs);
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("No se han podido guardar los ajustes: el archivo no ha "
                                                           "llegado entero al disco. Se ha conservado el archivo "
                                                           "anterior."));
    win.settings.setValue(QStringLiteral("later"), 1);
    EXPECT_TRUE(win.settings.checked_sync());
    EXPECT_EQ(window_settings().value(QStringLiteral("sftp_hostkey")).toString(), QStringLiteral("SHA256:abc"));
}

namespace {

// Serves as both user and group id. chown, setgid and setuid take plain numbers, so no such
// account has to exist.
constexpr uid_t kUser = 65533;

// In a child as an unprivileged user, with the settings under `base`: two
// changes of existing settings, each checked; what each check returned and
// what was said, a line each.
std::string change_as_user(const QString& base)
{
    // A child process, because giving up the user id cannot be undone and QSettings::setPath
    // changes the whole process. Only the returned text comes back to the test.
    return testsupport::text_from_child([&base] {
        // The group goes first: once the user id is dropped, the process no longer has the right
        // to change its group.
        if (::setgid(kUser) != 0 || ::setuid(kUser) != 0)
            return std::string("cannot change user");
        // Set before the store is made, since a path set later does not affect QSettings objects
        // that already exist.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, base);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, base);
        std::string out;
        mainwindow::SettingsStore s(QStringLiteral("ObservatoriMorvane"), QStringLiteral("SERTarvoline"));
        s.on_write_failure = [&out](const QString& t) { out += "said: " + t.toStdString() + "\n"; };
        s.setValue(QStringLiteral("sftp_hostkey"), QStringLiteral("SHA256:nueva"));
        out += s.checked_sync() ? "saved\n" : "not saved\n";
        s.setValue(QStringLiteral("last_dir"), QStringLiteral("/nueva"));
        out += s.checked_sync() ? "saved\n" : "not saved\n";
        // The store is destroyed only after the return value is formed, and it still holds changes
        // that could not be written. Without a callback, a last attempt cannot add to the text.
        s.on_write_failure = nullptr;
        return out;
    });
}

}  // namespace

// Runs the two changes under four different obstacles. Each must give one notice with its own
// cause and two failed checks, and leave the file untouched. The test needs the right to change
// owners, as it hands the files to kUser.
TEST_F(SettingsStoreTest, ChangeThatCannotBeWritten_IsNotReportedSavedAndItsCauseIsSaidOnce)
{
    const QByteArray earlier("[General]\nlast_dir=/viejo\nsftp_hostkey=SHA256:abc\n");
    SmallDisk full(64 * 1024), read_only(64 * 1024);
    // QTemporaryDir makes a folder that only its owner may enter; the wider mode lets the child,
    // running as another user, pass through it.
    QTemporaryDir home_dir;
    ASSERT_TRUE(home_dir.isValid());
    ::chmod(QFile::encodeName(home_dir.path()).constData(), 0755);
    const struct {
        const char* name;
        std::string base;  // empty: no small disc could be mounted
        mode_t folder_mode, file_mode;
        int disk;  // 0 none, 1 filled up, 2 remounted read-only
        const char* cause;
    } cases[] = {
        {"read-only file", home_dir.path().toStdString() + "/a", 0755, 0444, 0,
         "El archivo está protegido contra escritura."},
        {"read-only folder", home_dir.path().toStdString() + "/b", 0555, 0644, 0,
         "No hay permiso para escribir en esa carpeta."},
        {"full disc", full.ok() ? full.path() : std::string(), 0755, 0644, 1, "No queda espacio libre en el disco."},
        {"read-only disc", read_only.ok() ? read_only.path() : std::string(), 0755, 0644, 2,
         "La carpeta es de solo lectura."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Mounting may not be possible where the test runs. Such a case is reported on stderr and
        // skipped, not failed.
        if (c.base.empty()) {
            std::fprintf(stderr, "%s: sin disco pequeño de prueba: %s\n", c.name, full.error().c_str());
            continue;
        }
        const QString base = QString::fromStdString(c.base);
        const QString folder = base + QStringLiteral("/ObservatoriMorvane");
        // The place where QSettings looks under base for the organisation and application names
        // used in change_as_user(); the two must stay in step.
        const QString file = folder + QStringLiteral("/SERTarvoline.conf");
        ASSERT_TRUE(QDir().mkpath(folder));
        {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(earlier);
        }
        // With the child's user as owner of everything, only the modes or the state of the disc
        // can stop the write, not somebody else's ownership.
        for (const QString& p : {base, folder, file})
            ASSERT_EQ(::chown(QFile::encodeName(p).constData(), kUser, kUser), 0);
        ::chmod(QFile::encodeName(file).constData(), c.file_mode);
        ::chmod(QFile::encodeName(folder).constData(), c.folder_mode);
        if (c.disk == 1) {
            std::ofstream fill(c.base + "/relleno", std::ios::binary);
            const std::string block(4096, 'x');
            // The flush on each round forces the block out of the stream's buffer, so the loop
            // ends when the disc refuses more. The filler stays there while the child runs.
            while (fill.write(block.data(), block.size()) && fill.flush()) {
            }
        }
        // Last of the preparations, because the file, its owner and its modes could not be set on
        // a read-only disc.
        if (c.disk == 2) {
            ASSERT_TRUE(read_only.make_read_only());
        }

        const std::string said = "said: No se han podido guardar los ajustes: " + std::string(c.cause) + "\n";
        // The whole text is compared, so its order counts: the notice comes during the first
        // check, before "not saved", and the second check fails in silence.
        EXPECT_EQ(change_as_user(base), said + "not saved\nnot saved\n");
        EXPECT_EQ(read(file), earlier);
        ::chmod(QFile::encodeName(folder).constData(), 0755);
    }
}

// A lock file without content names no process that could be looked up, so only its age can show
// that nobody is about to fill it in. The file is therefore dated five seconds back.
TEST_F(SettingsStoreTest, EmptyCheckLockLeftByAKill_IsTakenOverAtOnce)
{
    write("[General]\na=1\n");
    mainwindow::SettingsStore store(QStringLiteral("ObservatoriMorvane"), QStringLiteral("SERTarvoline"));
    // Killed between making the lock file and writing into it, seconds ago.
    {
        QFile lock(store.guard_path());
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
    }
    const std::filesystem::path lock_path(store.guard_path().toStdString());
    std::filesystem::last_write_time(lock_path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(5));

    store.setValue(QStringLiteral("b"), 2);
    EXPECT_TRUE(store.checked_sync());
    // Taken and let go again: the write was checked under the lock.
    EXPECT_FALSE(QFileInfo::exists(store.guard_path()));
    EXPECT_EQ(window_settings().value(QStringLiteral("b")).toInt(), 2);
}

// Nothing tells a cut temporary of Qt's ("NAME.XXXXXX", six letters of
// both cases) from a user's copy so named: every file beside the settings
// stays at start.
TEST_F(SettingsStoreTest, FilesNamedLikeQtsTemporaries_StayAtStart)
{
    write("[General]\nsftp_hostkey=SHA256:abc\n");
    const QString dir = QFileInfo(path()).path();
    const QByteArray whole("[General]\nsftp_hostkey=SHA256:abc\n");
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"SERTarvoline.conf.miConf", "[General]\nsftp_hostkey=SHA256:abc"},
        {"SERTarvoline.conf.pbfmRw", ""},
        {"SERTarvoline.conf.gzhZIS", "[General]\nsftp_hostkey=SHA2"},
        {"SERTarvoline.conf.backup", whole},
    };
    for (const auto& c : cases) {
        const QString p = dir + QLatin1Char('/') + QString::fromLatin1(c.name);
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.bytes);
        // Closed here so that the bytes are written out before make_stale() handles the file by
        // name.
        f.close();
        testsupport::make_stale(p.toStdString());
    }
    // Starting a window is the whole action under test; the window itself is not needed.
    make();
    for (const auto& c : cases) {
        const QString p = dir + QLatin1Char('/') + QString::fromLatin1(c.name);
        EXPECT_EQ(read(p), c.bytes) << c.name;
        QFile::remove(p);
    }
    EXPECT_EQ(read(path()), whole);
}

// The copy must appear beside the file the link points to, not beside the link, and later saves
// must go through the link. Replacing the link with a regular file would cut the settings off from
// the place where they are really kept.
TEST_F(SettingsStoreTest, SettingsFileThatIsALink_StaysALinkWhenTheFileItNamesIsSetAside)
{
    // As dotfiles managers keep it: the file elsewhere, a link in its place.
    QTemporaryDir dots;
    ASSERT_TRUE(dots.isValid());
    const QString target = dots.path() + QStringLiteral("/SERTarvoline.conf");
    const struct {
        const char* name;
        QByteArray bytes;
        const char* notice;
        // Whether the host key survives: yes for the damaged file, whose keys Qt can read, and no
        // for the plain text, which is reset.
        bool kept;
    } cases[] = {
        {"damaged", "[General]\nsftp_hostkey=SHA256:abc\n\n[orient\nk=1\n",
         "No se han podido leer todos los ajustes guardados; se conservan los que se han leído. Copia del archivo "
         "anterior: ",
         true},
        {"text", "Lista de la compra\n- pan\n",
         "No se han podido leer los ajustes guardados; se han restablecido. Copia del archivo anterior: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.reset();
        // Removes the link from the previous case, not its target. QFile::link fails if the name
        // is already taken.
        QFile::remove(path());
        {
            QFile f(target);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(c.bytes);
        }
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).path()));
        ASSERT_TRUE(QFile::link(target, path()));

        MainWindow& win = make();
        const QStringList aside =
            QDir(dots.path()).entryList({QStringLiteral("SERTarvoline.conf.*.ilegible")}, QDir::Files);
        ASSERT_EQ(aside.size(), 1);
        const QString copy = dots.path() + QLatin1Char('/') + aside[0];
        EXPECT_EQ(read(copy), c.bytes);
        EXPECT_EQ(win.frame.status_lbl->text(), QString::fromUtf8(c.notice) + copy);
        // copies() looks in the link's own folder, where nothing may have been set aside.
        EXPECT_TRUE(copies().isEmpty());

        win.settings.setValue(QStringLiteral("last_dir"), QStringLiteral("/datos"));
        EXPECT_TRUE(win.settings.checked_sync());
        // Being a link still is not enough: the new value is then looked for in the target, which
        // shows that the save went through it.
        EXPECT_TRUE(QFileInfo(path()).isSymLink());
        const QByteArray now = read(target);
        EXPECT_TRUE(now.contains("last_dir=/datos\n"));
        EXPECT_EQ(now.contains("sftp_hostkey=SHA256:abc\n"), c.kept);
        w.reset();
        QFile::remove(copy);
    }
    // TearDown() removes only the copies, and the target vanishes with the temporary folder, so
    // the link would be left pointing at nothing.
    QFile::remove(path());
}
