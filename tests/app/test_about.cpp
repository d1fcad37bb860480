/*
 * Checks the about dialog's layout, its system information text and its copy button, and the brand
 * string built from the organisation's name and code. The dialog tests first call a helper that
 * makes sure a QApplication exists, since no widget can be built without one. The shortcut table
 * is read back from the dialog's own grid layout rather than from a separate list.
 */
#include "widgets/about_dialog.h"
#include "core/identity.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include <gtest/gtest.h>

using brennic::APP_BRAND;
using brennic::APP_ORG;
using brennic::APP_ORG_CODE;
using namespace brennic::app;

namespace {

// Returns the running application or creates it on the first call. Qt keeps references to argc and
// argv for the application's lifetime, so they are static, and the object is deliberately shared
// by the tests and not deleted here.
QApplication& app()
{
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    static QApplication* a = QApplication::instance() ? static_cast<QApplication*>(QApplication::instance())
                                                      : new QApplication(argc, argv);
    return *a;
}

}  // namespace

TEST(AboutDialog, TitleSizeAndSections)
{
    app();
    AboutDialog dlg;
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Acerca de SER Tarvoline"));
    EXPECT_EQ(dlg.size(), QSize(560, 660));

    auto* area = dlg.findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr);
    auto* grid = qobject_cast<QGridLayout*>(area->widget()->layout());
    ASSERT_NE(grid, nullptr);

    // Walk the grid rows: headings span two columns, rows hold a key cap and a meaning.
    QStringList headings, keys;
    // Only column 0 is read: a label spanning two columns is a heading, any other is a key cap
    // whose meaning sits beside it. Rows with no widget there, such as spacing, are skipped.
    for (int r = 0; r < grid->rowCount(); ++r) {
        auto* item = grid->itemAtPosition(r, 0);
        if (!item || !item->widget())
            continue;
        auto* label = qobject_cast<QLabel*>(item->widget());
        int row, col, rs, cs;
        grid->getItemPosition(grid->indexOf(label), &row, &col, &rs, &cs);
        if (cs == 2)
            headings << label->text();
        else
            keys << label->text();
    }
    EXPECT_EQ(headings, (QStringList{"GENERAL", "VISOR", "ANOTACIÓN", "AJUSTES"}));
    // The size is asserted before the list is indexed, so a short table fails here instead of
    // reading past the end.
    ASSERT_EQ(keys.size(), 17);
    EXPECT_EQ(keys.front(), QStringLiteral("Ctrl+O"));
    EXPECT_EQ(keys[8], QStringLiteral("Espacio (mantenido)"));
    EXPECT_EQ(keys.back(), QStringLiteral("Doble clic en un slider"));
}

TEST(AboutDialog, CopyPutsFiveLinesOnClipboardAndChangesCaption)
{
    app();
    AboutDialog dlg;
    // Taken straight from the static function, so the clipboard can be compared with the full
    // text, line breaks included.
    const QString info = AboutDialog::_system_info();
    const QStringList lines = info.split('\n');
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], QStringLiteral("SER Tarvoline 1.9.0 — By Observatori de Morvane (XXX)"));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("(64bit)")));
    EXPECT_TRUE(lines[2].contains(QStringLiteral(" · Qt ")));
    EXPECT_TRUE(lines[3].contains(QStringLiteral(" · OpenCV ")));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("Sistema: ")));

    EXPECT_EQ(dlg.btn_copy->text(), QStringLiteral("Copiar la información"));
    dlg.btn_copy->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), info);
    EXPECT_EQ(dlg.btn_copy->text(), QStringLiteral("Copiado ✓"));

    // The changed caption belongs to the dialog that was clicked; a new one starts with the
    // original wording.
    AboutDialog again;
    EXPECT_EQ(again.btn_copy->text(), QStringLiteral("Copiar la información"));
}

TEST(AboutDialog, SystemInfoIsPlainSelectableText)
{
    app();
    AboutDialog dlg;
    auto* info = dlg.findChild<QLabel*>(QStringLiteral("sysinfo"));
    ASSERT_NE(info, nullptr);
    // An exact match: the text can be selected with the mouse, with no editing, link or keyboard
    // interaction added.
    EXPECT_EQ(info->textInteractionFlags(), Qt::TextSelectableByMouse);
    // Plain text keeps Qt from interpreting anything in the system details as markup.
    EXPECT_EQ(info->textFormat(), Qt::PlainText);
}

TEST(Identity, BrandIsOrgAndCode)
{
    // The brand has to stay in step with its two parts, as the first line of the system
    // information ends in the same form.
    EXPECT_EQ(APP_BRAND, APP_ORG + " (" + APP_ORG_CODE + ")");
}
