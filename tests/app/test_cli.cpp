#include "app/cli.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace brennic::app;
namespace fs = std::filesystem;

TEST(CommandLine, PathClassifiedByKindAndEnding)
{
    const fs::path dir = fs::temp_directory_path() / "brennic_cli_test";
    fs::remove_all(dir);
    fs::create_directories(dir / "x.ser");
    fs::create_directories(dir / "y.qelvor");
    for (const char* f : {"notes.QELVOR", "CAPTURE.SER", "clip.Mp4", "clip.mkv", "sun.png", "sun.fits", "readme.txt"})
        std::ofstream(dir / f) << "x";
    struct Case { const char* name; CliOpen want; };
    for (const Case c : {Case{"x.ser", CliOpen::Folder}, Case{"y.qelvor", CliOpen::Folder},
                         Case{"notes.QELVOR", CliOpen::WorkSession}, Case{"CAPTURE.SER", CliOpen::Recording},
                         Case{"clip.Mp4", CliOpen::Recording}, Case{"clip.mkv", CliOpen::Recording},
                         Case{"sun.png", CliOpen::Image}, Case{"sun.fits", CliOpen::Image},
                         Case{"readme.txt", CliOpen::Image}, Case{"missing.ser", CliOpen::Nothing}})
        EXPECT_EQ(classify_cli_path((dir / c.name).string()), c.want) << c.name;
    EXPECT_EQ(classify_cli_path(""), CliOpen::Nothing);
    fs::remove_all(dir);
}

TEST(Entry, NoDisplayPrintsOneLineAndExitsOne)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(BRENNIC_EXE), {});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
    const QByteArray out = p.readAllStandardOutput();
    EXPECT_EQ(out.count('\n'), 1);
    EXPECT_TRUE(out.contains("pantalla gráfica")) << out.toStdString();
    EXPECT_FALSE(out.contains("apt-get")) << out.toStdString();
    EXPECT_TRUE(p.readAllStandardError().isEmpty());
}

TEST(Entry, UnreachableDisplayPrintsTheDisplayLine)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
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
    env.insert("QT_QPA_PLATFORM", "no-such-platform");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(BRENNIC_EXE), {});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
    const QByteArray out = p.readAllStandardOutput();
    EXPECT_EQ(out.count('\n'), 1);
    EXPECT_TRUE(out.contains("apt-get")) << out.toStdString();
    // Only the program's line: none of Qt's own warnings about the plugin.
    EXPECT_EQ(p.readAllStandardError().toStdString(), "");
}

// RAW support is optional at run time: only the helper program loads LibRaw.
TEST(Entry, ProgramStartsWithoutTheRawLibrary)
{
    QProcess p;
    p.start(QStringLiteral("ldd"), {QStringLiteral(BRENNIC_EXE)});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0);
    const QByteArray libs = p.readAllStandardOutput();
    EXPECT_TRUE(libs.contains("libQt6Widgets")) << libs.toStdString();
    // libraw1394 (FireWire cameras, through the video library) is another library.
    EXPECT_FALSE(libs.contains("libraw_r.so") || libs.contains("libraw.so")) << libs.toStdString();
}
