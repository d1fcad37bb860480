/*
 * Sorts command-line paths by kind, checks that each kind goes to its own opener, and runs the
 * built program to see how it starts and fails. The CommandLine tests call classify_cli_path and
 * schedule_cli_open in this process, on small files in the temporary directory whose content is
 * just "x". The Entry tests start the program at BRENNIC_EXE as a child process, three times with
 * a changed environment and once through ldd, and judge it by exit code and output streams.
 */
#include "app/cli.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

using namespace brennic::app;
namespace fs = std::filesystem;

TEST(CommandLine, PathClassifiedByKindAndEnding)
{
    const fs::path dir = fs::temp_directory_path() / "brennic_cli_test";
    // A run that broke off may have left files here; removing a folder that does not exist is no
    // error.
    fs::remove_all(dir);
    // Two folders carry the endings of a recording and a session: being a folder has to outweigh
    // the ending.
    fs::create_directories(dir / "x.ser");
    fs::create_directories(dir / "y.qelvor");
    // Mixed and upper-case endings check that case is ignored.
    for (const char* f : {"notes.QELVOR", "CAPTURE.SER", "clip.Mp4", "clip.mkv", "sun.png", "sun.fits", "readme.txt"})
        std::ofstream(dir / f) << "x";
    struct Case { const char* name; CliOpen want; };
    // What exists and has no session or recording ending counts as an image, even readme.txt, so
    // the image opener has to cope with other files. missing.ser has a recording's ending but
    // gives Nothing, because a path has to exist to get a kind.
    for (const Case c : {Case{"x.ser", CliOpen::Folder}, Case{"y.qelvor", CliOpen::Folder},
                         Case{"notes.QELVOR", CliOpen::WorkSession}, Case{"CAPTURE.SER", CliOpen::Recording},
                         Case{"clip.Mp4", CliOpen::Recording}, Case{"clip.mkv", CliOpen::Recording},
                         Case{"sun.png", CliOpen::Image}, Case{"sun.fits", CliOpen::Image},
                         Case{"readme.txt", CliOpen::Image}, Case{"missing.ser", CliOpen::Nothing}})
        EXPECT_EQ(classify_cli_path((dir / c.name).string()), c.want) << c.name;
    EXPECT_EQ(classify_cli_path(""), CliOpen::Nothing);
    fs::remove_all(dir);
}

// The command-line path opens through the opener of its kind, from a
// single-shot timer of 200 ms owned by the window, never at once.
TEST(CommandLine, PathOpenedByItsKindFromA200msTimer)
{
    // QApplication keeps a reference to argc and uses argv for its whole life, so these have to
    // outlive the test body.
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    // Qt allows one application object per process. An existing one is reused, and a new one is
    // left undeleted for the tests that follow.
    if (!QApplication::instance())
        new QApplication(argc, argv);
    const fs::path dir = fs::temp_directory_path() / "brennic_cli_open_test";
    fs::remove_all(dir);
    fs::create_directories(dir / "frames");
    for (const char* f : {"w.qelvor", "rec.ser", "sun.png"})
        std::ofstream(dir / f) << "x";
    struct Case {
        std::string name;
        const char* opener;  // empty: nothing is scheduled
    };
    for (const Case& c : {Case{"frames", "folder"}, Case{"w.qelvor", "session"}, Case{"rec.ser", "recording"},
                          Case{"sun.png", "image"}, Case{"missing.ser", ""}}) {
        // A new parent for each case, so the timers found under it belong to this case alone.
        QObject window;
        std::vector<std::pair<std::string, QString>> opened;
        // Stores the kind along with the path, so a call to the wrong opener shows as well as a
        // wrong path.
        auto record = [&opened](const char* kind) {
            return [&opened, kind](const QString& p) { opened.emplace_back(kind, p); };
        };
        const QString path = QString::fromStdString((dir / c.name).string());
        schedule_cli_open(&window, path,
                               {record("folder"), record("session"), record("recording"), record("image")});
        const auto timers = window.findChildren<QTimer*>();
        // An empty opener string means the path has no kind, and then not even an idle timer may
        // be created.
        if (!*c.opener) {
            EXPECT_TRUE(timers.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(timers.size(), 1) << c.name;
        EXPECT_EQ(timers[0]->interval(), 200) << c.name;
        EXPECT_TRUE(timers[0]->isSingleShot()) << c.name;
        EXPECT_TRUE(timers[0]->isActive()) << c.name;
        // No event has been processed yet, so an entry here would mean the opener was called
        // directly.
        EXPECT_TRUE(opened.empty()) << c.name;
        QElapsedTimer clock;
        clock.start();
        // Ten seconds is just the upper bound for a slow machine; the loop ends once an opener has
        // run, about 200 ms after scheduling.
        while (opened.empty() && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        ASSERT_EQ(opened.size(), 1u) << c.name;
        EXPECT_EQ(opened[0].first, c.opener);
        EXPECT_EQ(opened[0].second, path);
        // An object given to deleteLater goes away through a DeferredDelete event, which
        // processEvents outside a running event loop does not deliver, so it is sent by hand
        // before looking for the timer.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(window.findChildren<QTimer*>().empty()) << c.name;
    }
    fs::remove_all(dir);
}

TEST(Entry, NoDisplayPrintsOneLineAndExitsOne)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Each of these three could still give Qt a platform: an X server, a Wayland compositor, or a
    // plugin chosen by name such as offscreen, with which the child would start normally.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(BRENNIC_EXE), {});
    ASSERT_TRUE(p.waitForFinished(30000));
    // Qt aborts by itself when it finds no usable platform, which would show as CrashExit; the
    // program has to end in order with its own code.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
    const QByteArray out = p.readAllStandardOutput();
    EXPECT_EQ(out.count('\n'), 1);
    EXPECT_TRUE(out.contains("pantalla gráfica")) << out.toStdString();
    // The line about the display must not be the one that suggests installing packages.
    EXPECT_FALSE(out.contains("apt-get")) << out.toStdString();
    EXPECT_TRUE(p.readAllStandardError().isEmpty());
}

TEST(Entry, UnreachableDisplayPrintsTheDisplayLine)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // DISPLAY is set here but no server is expected at that number, so checking that the variable
    // exists is not enough to pass.
    env.insert("DISPLAY", ":987");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(BRENNIC_EXE), {});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 1);
    const QByteArray out = p.readAllStandardOutput();
    EXPECT_EQ(out.count('\n'), 1);
    EXPECT_TRUE(out.contains("pantalla gráfica")) << out.toStdString();
    EXPECT_EQ(p.readAllStandardError().toStdString(), "");
}

TEST(Entry, BrokenPlatformPluginGivesTheSameLine)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A platform name without a plugin fails while the display variables stay as they were.
    env.insert("QT_QPA_PLATFORM", "no-such-platform");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(BRENNIC_EXE), {});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
    const QByteArray out = p.readAllStandardOutput();
    EXPECT_EQ(out.count('\n'), 1);
    // Here the line does name apt-get, which the test without a display rules out.
    EXPECT_TRUE(out.contains("apt-get")) << out.toStdString();
    // Only the program's line: none of Qt's own warnings about the plugin.
    EXPECT_EQ(p.readAllStandardError().toStdString(), "");
}

// RAW support is optional at run time: only the helper program loads LibRaw.
TEST(Entry, ProgramStartsWithoutTheRawLibrary)
{
    QProcess p;
    // ldd also lists the libraries that other libraries pull in, so an indirect link to LibRaw
    // would show too.
    p.start(QStringLiteral("ldd"), {QStringLiteral(BRENNIC_EXE)});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0);
    const QByteArray libs = p.readAllStandardOutput();
    // Shows that ldd really listed the program's dynamic libraries; without it, an empty listing
    // would pass the check below.
    EXPECT_TRUE(libs.contains("libQt6Widgets")) << libs.toStdString();
    // libraw1394 (FireWire cameras, through the video library) is another library.
    EXPECT_FALSE(libs.contains("libraw_r.so") || libs.contains("libraw.so")) << libs.toStdString();
}
