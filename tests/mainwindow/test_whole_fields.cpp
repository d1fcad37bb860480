// A decimal typed key by key into a whole-number field keeps its whole part:
// the digits after the mark never join it, under a Spanish or English locale.
#include "fixture.h"

#include "annotation/region.h"
#include "annotation/region_dialog.h"
#include "annotation/scene.h"
#include "publishing/sftp_dialog.h"

#include <QGroupBox>
#include <QLocale>
#include <QSpinBox>
#include <QTest>

namespace {

using namespace brennic;
using namespace brennic::testing;

class WholeFieldsTest : public WindowFixture, public ::testing::WithParamInterface<QLocale> {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        QLocale::setDefault(GetParam());
    }
    void TearDown() override { QLocale::setDefault(before_); }
    QLocale before_;
};

// Types `text` over the number, key by key, and ends the edit with Enter.
int typed(QSpinBox& sp, int before, const QString& text)
{
    sp.setValue(before);
    sp.selectAll();
    QTest::keyClicks(&sp, text);
    QTest::keyClick(&sp, Qt::Key_Return);
    return sp.value();
}

TEST_P(WholeFieldsTest, TypedDecimal_KeepsTheWholePart)
{
    auto& win = make();
    // «Referencia» is among the advanced options, open once the frames are graded.
    win.quality.stack_box->setEnabled(true);
    win.quality.adv->setChecked(true);
    widgets::Dialogs dialogs;
    annotation::AnnotScene scene;
    annotation::Annotation region(&scene, "r");
    annotation::RegionDialog region_dialog(nullptr, region, dialogs);
    QSettings settings = window_settings();
    publishing::SftpDialog sftp_dialog(nullptr, settings, &dialogs);

    struct Case {
        const char* field;
        QSpinBox* sp;
        const char* text;
        int value;
    } const cases[] = {
        {"Referencia", win.quality.ref_k_sp, "32,5", 32},
        {"Los mejores", win.quality.sel_pct, "2,5", 2},
        {"manchas", region_dialog.sp, "2,5", 2},
        {"Puerto", sftp_dialog.sp_port, "22,5", 22},
        {"Puerto", sftp_dialog.sp_port, "47.986", 47},
        {"Calidad JPEG", win.save.sftp_q_sp, "92,5", 92},
        // 8 lies below the field's 30: refused as a typed 8 is.
        {"Calidad JPEG", win.save.sftp_q_sp, "8,5", 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.text);
        EXPECT_EQ(typed(*c.sp, 70, QString::fromLatin1(c.text)), c.value);
    }
}

// «Referencia» counts frames: one is «1 fotograma», set or typed, and a
// number typed through 1 still reaches its value.
TEST_P(WholeFieldsTest, ReferenceOfOneFrame_IsSingular)
{
    auto& win = make();
    win.quality.stack_box->setEnabled(true);
    win.quality.adv->setChecked(true);
    QSpinBox& sp = *win.quality.ref_k_sp;
    const struct {
        const char* text;
        int value;
        const char* shown;
    } cases[] = {{"1", 1, "1 fotograma"}, {"15", 15, "15 fotogramas"}, {"2", 2, "2 fotogramas"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(typed(sp, 70, QString::fromLatin1(c.text)), c.value);
        EXPECT_EQ(sp.text(), QString::fromUtf8(c.shown));
    }
    sp.setValue(1);
    EXPECT_EQ(sp.text(), QStringLiteral("1 fotograma"));
    sp.setValue(20);
    EXPECT_EQ(sp.text(), QStringLiteral("20 fotogramas"));
}

INSTANTIATE_TEST_SUITE_P(Locales, WholeFieldsTest,
                         ::testing::Values(QLocale(QLocale::Spanish, QLocale::Spain),
                                           QLocale(QLocale::English, QLocale::UnitedStates)));

}  // namespace
