// The window's settings store: a file that is not one is kept aside and
// reset, and a write that did not reach the disc whole puts the earlier
// file back and is said once.
#include "fixture.h"

#include "tests/support/disk_full.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLockFile>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;

namespace {

class SettingsStoreTest : public WindowFixture {
protected:
    void TearDown() override
    {
        w.reset();
        for (const QString& copy : copies())
            QFile::remove(copy);
        QDir().rmdir(path());
    }
    static QString path() { return window_settings().fileName(); }
    static QStringList copies()
    {
        const QFileInfo fi(path());
        QStringList out;
        for (const QString& n : fi.dir().entryList({fi.fileName() + QStringLiteral(".*.ilegible")},
                                                   QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot))
            out << fi.dir().filePath(n);
        return out;
    }
    static QByteArray read(const QString& p)
    {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void write(const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path()).path());
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
};

}  // namespace

TEST_F(SettingsStoreTest, FileThatIsNotOne_IsKeptAsideAndTheResetSaidOnce)
{
    const QString utf16 = QStringLiteral("[General]\nsftp_host=example.org\n");
    const struct {
        const char* name;
        QByteArray bytes;  // empty: a folder stands in its place
    } cases[] = {
        {"garbage", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR junk", 20)},
        {"utf16", QByteArray("\xff\xfe") +
                      QByteArray(reinterpret_cast<const char*>(utf16.utf16()), utf16.size() * 2)},
        {"cut short", QByteArray("[General]\nsftp_host=example.org\n\n[ori")},
        {"unreadable", QByteArray()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.reset();
        QFile::remove(path());
        if (c.bytes.isEmpty()) {
            ASSERT_TRUE(QDir().mkpath(path()));
        } else {
            write(c.bytes);
        }

        MainWindow& win = make();
        const QStringList kept = copies();
        ASSERT_EQ(kept.size(), 1);
        EXPECT_EQ(win.frame.status_lbl->text(),
                  QStringLiteral("No se han podido leer los ajustes guardados; se han restablecido. Copia del "
                                 "archivo anterior: ") +
                      kept[0]);
        if (!c.bytes.isEmpty()) {
            EXPECT_EQ(read(kept[0]), c.bytes);
        }
        EXPECT_FALSE(win.settings.contains(QStringLiteral("sftp_host")));

        // The store works again and keeps what is set during the run.
        win.settings.setValue(QStringLiteral("sftp_host"), QStringLiteral("nuevo.example.org"));
        EXPECT_TRUE(win.settings.checked_sync());
        EXPECT_EQ(window_settings().value(QStringLiteral("sftp_host")).toString(), QStringLiteral("nuevo.example.org"));
        QFileInfo(kept[0]).isDir() ? (void)QDir(kept[0]).removeRecursively() : (void)QFile::remove(kept[0]);
    }
}

TEST_F(SettingsStoreTest, SoundFile_IsReadAndNothingIsSaid)
{
    write("[General]\nsftp_host=example.org\n\n[orient]\nk=1\n");
    MainWindow& win = make();
    EXPECT_TRUE(copies().isEmpty());
    EXPECT_EQ(win.settings.value(QStringLiteral("sftp_host")).toString(), QStringLiteral("example.org"));
    EXPECT_FALSE(win.frame.status_lbl->text().contains(QStringLiteral("ajustes")));
}

TEST_F(SettingsStoreTest, WriteCutShortOnFullDisk_PutsTheEarlierFileBackAndSaysItOnce)
{
    MainWindow& win = make();
    win.settings.setValue(QStringLiteral("sftp_host"), QStringLiteral("example.org"));
    win.settings.setValue(QStringLiteral("sftp_hostkey"), QStringLiteral("SHA256:abc"));
    ASSERT_TRUE(win.settings.checked_sync());
    const QByteArray earlier = read(path());
    ASSERT_FALSE(earlier.isEmpty());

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

        win._status(QStringLiteral("después"));
        win.settings.setValue(QStringLiteral("notes2"), QString(8000, QLatin1Char('m')));
        EXPECT_FALSE(win.settings.checked_sync());
        EXPECT_EQ(read(path()), earlier);
        EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("después"));  // said once
    }
    win.settings.setValue(QStringLiteral("later"), 1);
    EXPECT_TRUE(win.settings.checked_sync());
    EXPECT_EQ(window_settings().value(QStringLiteral("sftp_hostkey")).toString(), QStringLiteral("SHA256:abc"));
    EXPECT_EQ(window_settings().value(QStringLiteral("later")).toInt(), 1);
}

TEST_F(SettingsStoreTest, SoundFileOddOnlyInItsLastByteOrBesideABadOrganisationFile_IsKept)
{
    const QByteArray sound("[General]\nsftp_host=example.org\nsftp_hostkey=SHA256:abc");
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
            EXPECT_EQ(read(path()), c.own);
        }
        w->settings.setValue(QStringLiteral("later"), 1);
        EXPECT_TRUE(w->settings.checked_sync());
        EXPECT_EQ(window_settings().value(QStringLiteral("sftp_hostkey")).toString(), QStringLiteral("SHA256:abc"));
        w.reset();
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
    QByteArray theirs;
    bool wrote = false;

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
    void write_pending() override
    {
        SettingsStore::write_pending();
        second_copy_writes();
    }
};

}  // namespace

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

    mine.setValue(QStringLiteral("e"), 5);
    EXPECT_TRUE(mine.checked_sync());
    EXPECT_EQ(window_settings().value(QStringLiteral("c")).toInt(), 3);
    EXPECT_EQ(window_settings().value(QStringLiteral("e")).toInt(), 5);
    EXPECT_FALSE(QFileInfo::exists(mine.guard_path()));
}

TEST(SettingsFileWhole, OneLinePerKeyEachEnded)
{
    EXPECT_TRUE(mainwindow::settings_file_whole("", 0));
    EXPECT_FALSE(mainwindow::settings_file_whole("", 2));
    EXPECT_TRUE(mainwindow::settings_file_whole("[General]\na=1\nb=\"x\\ny\"\n\n[g]\nh\\i=2\n", 3));
    EXPECT_FALSE(mainwindow::settings_file_whole("[General]\na=1\nb=2", 2));
    EXPECT_FALSE(mainwindow::settings_file_whole("[General]\na=1\n", 2));
}
