// The program's own locale: Spanish file types and dates whatever the
// system's, numbers with a decimal point. Its own executable, so the
// application object is made here, as the program makes it.
#include "app/translations.h"

#include <QApplication>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLocale>
#include <QTemporaryDir>
#include <QThread>

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

TEST(ProgramLocale, EnglishSystem_FileDialogTypesAndDatesInSpanish_NumbersWithAPoint)
{
    ASSERT_EQ(QApplication::instance(), nullptr);
    ::setenv("LC_ALL", "C", 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    static int argc = 1;
    static char name[] = "test_app_locale";
    static char* argv[] = {name, nullptr};
    brennic::app::SpanishSystemLocale spanish;
    // Left to the end of the process, as the other suites do.
    QApplication& app = *new QApplication(argc, argv);
    spanish.restore();
    ASSERT_NE(std::getenv("LC_ALL"), nullptr);
    EXPECT_STREQ(std::getenv("LC_ALL"), "C");  // children see the user's setting
    brennic::app::install_qt_spanish(app);

    EXPECT_EQ(QLocale().language(), QLocale::Spanish);
    QDoubleSpinBox sp;
    sp.setDecimals(1);
    sp.setRange(0, 1000);
    sp.setValue(321.5);
    EXPECT_EQ(sp.text().toStdString(), "321.5");

    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("a.png")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("\x89PNG\r\n\x1a\n");
    f.close();
    QFileSystemModel model;
    const QModelIndex root = model.setRootPath(dir.path());
    for (int i = 0; i < 300 && model.rowCount(root) < 1; ++i) {
        QApplication::processEvents();
        QThread::msleep(10);
    }
    ASSERT_EQ(model.rowCount(root), 1);
    const QString type = model.index(0, 2, root).data().toString();
    const QString date = model.index(0, 3, root).data().toString();
    EXPECT_EQ(type.toStdString(), "imagen PNG");
    const QDateTime when = QFileInfo(f.fileName()).lastModified();
    EXPECT_EQ(date.toStdString(),
              QLocale(QLocale::Spanish, QLocale::Spain).toString(when, QLocale::ShortFormat).toStdString());
    EXPECT_NE(date.toStdString(), QLocale::c().toString(when, QLocale::ShortFormat).toStdString());
}

}  // namespace
