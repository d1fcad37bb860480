/*
 * Checks that the texts Qt supplies by itself appear in Spanish: standard buttons, the file dialog
 * and the names of file types. Each test installs the translations on the shared application
 * before it creates widgets or asks for a text, so it also works when run alone. For the dialog,
 * dialog_texts gathers what is on show, and the result is searched for a list of English originals
 * in four file modes.
 */
#include "app/translations.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeView>

#include <gtest/gtest.h>

namespace {

QApplication& app()
{
    // Static because QApplication goes on using argc and argv after this function returns.
    static int argc = 1;
    static char name[] = "test_translations";
    static char* argv[] = {name, nullptr};
    // Reuses an application that already exists, since a process can hold just one.
    static QApplication* a = QApplication::instance() ? static_cast<QApplication*>(QApplication::instance())
                                                      : new QApplication(argc, argv);
    return *a;
}

TEST(QtTexts, StandardButtons_ReadInSpanish)
{
    ASSERT_TRUE(brennic::app::install_qt_spanish(app()));
    QDialogButtonBox box(QDialogButtonBox::Open | QDialogButtonBox::Cancel);
    // The ampersand marks the shortcut letter and may stand anywhere in the text, so it is removed
    // before comparing.
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text().remove('&'), QStringLiteral("Cancelar"));
    EXPECT_EQ(box.button(QDialogButtonBox::Open)->text().remove('&'), QStringLiteral("Abrir"));
}

// Every text a file dialog shows: labels, buttons, tips, menu entries, the
// column titles and the rows of a folder holding a folder and a file.
QStringList dialog_texts(QFileDialog& d)
{
    QStringList out;
    // The search goes through all levels of children, so widgets inside nested frames are
    // included.
    for (const QWidget* w : d.findChildren<QWidget*>()) {
        if (const auto* b = qobject_cast<const QAbstractButton*>(w))
            out << b->text();
        if (const auto* l = qobject_cast<const QLabel*>(w))
            out << l->text();
        out << w->toolTip();
    }
    for (const QAction* a : d.findChildren<QAction*>())
        out << a->text();
    // treeView is the object name Qt gives the detail list of its own dialog; a native dialog has
    // no such child to find.
    const auto* view = d.findChild<QTreeView*>(QStringLiteral("treeView"));
    const QAbstractItemModel* m = view->model();
    // Rows are read below the folder on show, not at the top of the file system model.
    const QModelIndex root = view->rootIndex();
    for (int c = 0; c < m->columnCount(root); ++c) {
        out << m->headerData(c, Qt::Horizontal).toString();
        for (int r = 0; r < m->rowCount(root); ++r)
            out << m->index(r, c, root).data().toString();
    }
    return out;
}

TEST(QtTexts, FileDialogs_NoEnglishLeft)
{
    ASSERT_TRUE(brennic::app::install_qt_spanish(app()));
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    QFile f(dir.filePath(QStringLiteral("a.png")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // Texts are compared whole, with their ampersands, so an entry such as "Name" does not match a
    // longer text that contains it.
    const QStringList english = {"Folder", "File Folder", "Drive", "Name", "Size", "Type", "Date Modified",
                                 "Look in:", "File &name:", "Files of type:", "Back", "Forward", "Parent Directory",
                                 "Create New Folder", "List View", "Detail View", "&Rename", "&Delete",
                                 "Show &hidden files", "&New Folder", "&Open", "Open", "Cancel", "&Save", "Save",
                                 "&Choose", "Choose", "Computer"};
    const QFileDialog::FileMode modes[] = {QFileDialog::ExistingFile, QFileDialog::ExistingFiles,
                                           QFileDialog::AnyFile, QFileDialog::Directory};
    for (const QFileDialog::FileMode mode : modes) {
        QFileDialog d(nullptr, QStringLiteral("Abrir"), dir.path(), QStringLiteral("Todos (*)"));
        // Without this the platform's own dialog may open, and its texts are not Qt widgets that
        // can be read.
        d.setOption(QFileDialog::DontUseNativeDialog);
        d.setFileMode(mode);
        // Saving puts other words on the buttons than opening, so this mode covers them as well.
        if (mode == QFileDialog::AnyFile)
            d.setAcceptMode(QFileDialog::AcceptSave);
        d.setViewMode(QFileDialog::Detail);
        d.show();
        QStringList texts;
        // The folder is read in the background: until both rows are listed.
        for (int i = 0; i < 200 && !(texts = dialog_texts(d)).contains(QStringLiteral("sub")); ++i) {
            QApplication::processEvents();
            QThread::msleep(10);
        }
        // After about two seconds without the row there is no type column to judge, so the test
        // stops here.
        ASSERT_TRUE(texts.contains(QStringLiteral("sub")));
        // Shows that the type of the folder was really read; a missing text would also count as
        // not English.
        EXPECT_TRUE(texts.contains(QStringLiteral("Carpeta"))) << texts.join(" | ").toStdString();
        for (const QString& t : texts)
            EXPECT_FALSE(english.contains(t)) << t.toStdString() << " in mode " << mode;
    }
}

TEST(QtTexts, FileTypeNames_OwnSpanishWhereQtHasNone)
{
    ASSERT_TRUE(brennic::app::install_qt_spanish(app()));
    // The placeholder has to survive translation, though its place changes: "%1 File" becomes
    // "Archivo %1".
    const std::pair<const char*, QString> cases[] = {
        {"Folder", "Carpeta"}, {"Drive", "Unidad"}, {"Shortcut", "Acceso directo"}, {"%1 File", "Archivo %1"},
        {"File", "Archivo"},
    };
    // translate returns the source text when it finds no entry, so a missing translation shows
    // here as English.
    for (const auto& [source, spanish] : cases)
        EXPECT_EQ(QCoreApplication::translate("QAbstractFileIconProvider", source).toStdString(), spanish.toStdString());
    // Qt's own catalogue still answers first.
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Parent Directory").toStdString(), "Directorio superior");
}

}  // namespace
