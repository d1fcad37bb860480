/*
 * Calls the helpers that turn frame counts, quality scores, paths and dropped files into numbers,
 * labels and plans, using literal input and no window. Rounding and stem cleaning run from tables:
 * a case struct holds input and expected output, PrintTo names the case when it fails, and a
 * parameterised suite feeds each row to one assertion. The remaining tests state their data
 * inline, and the drop test writes real files into a temporary folder.
 */
#include "fixture.h"
#include "ser_fixture.h"

#include "mainwindow/work_helpers.h"

#include <QDir>
#include <QFile>

using namespace brennic;
using namespace brennic::mainwindow;

namespace {

// The two percentage suites read these fields in opposite directions: count is the expected result
// in CountFromPct, pct in PctFromCount.
struct PctCase {
    int n, pct, count;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PctCase; without it a failing case prints as raw bytes.
void PrintTo(const PctCase& c, std::ostream* os)
{
    *os << c.n << " frames, " << c.pct << " %, count " << c.count;
}
class CountFromPct : public ::testing::TestWithParam<PctCase> {};
TEST_P(CountFromPct, Percentage_GivesHalfEvenCount)
{
    EXPECT_EQ(count_from_pct(GetParam().n, GetParam().pct), GetParam().count);
}
// Ties go to the even count: 25 % of 10 is 2.5 and gives 2, 35 % is 3.5 and gives 4. A count that
// rounds to zero becomes 1, as with 5 % of 10.
INSTANTIATE_TEST_SUITE_P(Table, CountFromPct,
                         ::testing::Values(PctCase{400, 20, 80}, PctCase{10, 25, 2}, PctCase{10, 35, 4},
                                           PctCase{10, 5, 1}, PctCase{1000, 20, 200}, PctCase{1000, 100, 1000},
                                           PctCase{1, 50, 1}, PctCase{6, 75, 4}));

class PctFromCount : public ::testing::TestWithParam<PctCase> {};
TEST_P(PctFromCount, Count_GivesHalfEvenPercentage)
{
    EXPECT_EQ(pct_from_count(GetParam().n, GetParam().count), GetParam().pct);
}
// 1 of 8 is 12.5 % and gives 12, 3 of 8 is 37.5 % and gives 38. 3 of 1000 is 0.3 %, which would
// round to 0 but is held at 1.
INSTANTIATE_TEST_SUITE_P(Table, PctFromCount,
                         ::testing::Values(PctCase{8, 12, 1}, PctCase{8, 38, 3}, PctCase{1000, 1, 3},
                                           PctCase{1000, 1, 1}, PctCase{1000, 100, 1000}, PctCase{1, 100, 1},
                                           PctCase{200, 2, 5}, PctCase{40, 2, 1}));

TEST(BestFirst, Discards_AreNeverSelected)
{
    // Frames 1 and 4 are the discards. The result lists zero-based indices by falling quality, so
    // its order counts: 0.9, 0.7 and 0.5 stand at 2, 3 and 0.
    const std::vector<double> q = {0.5, 0.0, 0.9, 0.7, 0.0, 0.2};
    const std::vector<bool> bad = {false, true, false, false, true, false};
    EXPECT_EQ(best_first(q, bad, 3), (std::vector<int>{2, 3, 0}));
    // More asked than usable: only the frames kept.
    EXPECT_EQ(best_first(q, bad, 6), (std::vector<int>{2, 3, 0, 5}));
    // k clamps to 1..n.
    EXPECT_EQ(best_first(q, bad, 0), (std::vector<int>{2}));
    // Without a mask all six frames are usable, and a request for 99 is cut to 6.
    EXPECT_EQ(best_first(q, std::nullopt, 99).size(), 6u);
}

TEST(DiscardMask, AllFlagged_DiscardsNothing)
{
    // A mask that would leave no frame is dropped whole. That is judged after flags and hand
    // discards are joined: a flag on frame 0 with hand discards 0, 1 and 2 gives an all-false mask
    // too.
    const std::vector<bool> all = {true, true, true};
    EXPECT_EQ(discard_mask(3, all, true, {}), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(discard_mask(3, std::vector<bool>{true, false, false}, true, {0, 1, 2}),
              (std::vector<bool>{false, false, false}));
    // Unchecked box: only hand discards, and out-of-range ones are ignored.
    EXPECT_EQ(discard_mask(3, std::vector<bool>{true, false, false}, false, {2, 7, -1}),
              (std::vector<bool>{false, false, true}));
    EXPECT_EQ(discard_mask(3, std::vector<bool>{true, false, false}, true, {2}),
              (std::vector<bool>{true, false, true}));
}

TEST(AnomalySuffix, SixNamed_EllipsisOnlyBeyond)
{
    // Flags count from zero and the text from one, so index 3 reads as 4. With eight flagged, the
    // text gives the full total but names the first six.
    std::vector<bool> eight(50, false);
    for (int i : {3, 5, 9, 10, 19, 30, 40, 41})
        eight[static_cast<std::size_t>(i)] = true;
    EXPECT_EQ(anomaly_suffix(eight, true),
              QStringLiteral(" Se han descartado 8 fotograma(s) anómalo(s): 4, 6, 10, 11, 20, 31…."));
    std::vector<bool> six(50, false);
    for (int i : {3, 5, 9, 10, 19, 30})
        six[static_cast<std::size_t>(i)] = true;
    EXPECT_EQ(anomaly_suffix(six, true), QStringLiteral(" Se han descartado 6 fotograma(s) anómalo(s): 4, 6, 10, 11, 20, 31."));
    EXPECT_TRUE(anomaly_suffix(six, false).isEmpty());
    EXPECT_TRUE(anomaly_suffix(std::vector<bool>(5, false), true).isEmpty());
}

TEST(FrameText, Ranks_Discards_AndPlainCount)
{
    // Frames 0 and 2 tie at 0.5 and share rank 2 behind 12351; the next frame then takes rank 4,
    // not 3. Quality shows four significant digits, so 12351 becomes 1.235e+04.
    const std::vector<double> q = {0.5, 0.0, 0.5, 12351.0, 0.01234};
    const std::vector<bool> bad = {false, true, false, false, false};
    EXPECT_EQ(frame_text(0, 250, std::nullopt, std::nullopt, {}), QStringLiteral("Fotograma 1/250"));
    EXPECT_EQ(frame_text(0, 5, q, bad, {}), QStringLiteral("Fotograma 1/5  ·  calidad 0.5  ·  rango 2"));
    EXPECT_EQ(frame_text(2, 5, q, bad, {}), QStringLiteral("Fotograma 3/5  ·  calidad 0.5  ·  rango 2"));
    EXPECT_EQ(frame_text(3, 5, q, bad, {}), QStringLiteral("Fotograma 4/5  ·  calidad 1.235e+04  ·  rango 1"));
    EXPECT_EQ(frame_text(4, 5, q, bad, {}), QStringLiteral("Fotograma 5/5  ·  calidad 0.01234  ·  rango 4"));
    EXPECT_EQ(frame_text(1, 5, q, bad, {}), QStringLiteral("Fotograma 2/5  ·  DESCARTADO (anómalo)"));
    // Frame 1 is both flagged and discarded by hand; the hand discard decides the wording.
    EXPECT_EQ(frame_text(1, 5, q, bad, {1}), QStringLiteral("Fotograma 2/5  ·  DESCARTADO (a mano)"));
}

struct StemCase {
    const char* in;
    const char* out;
};
void PrintTo(const StemCase& c, std::ostream* os)
{
    *os << '"' << c.in << "\" -> \"" << c.out << '"';
}
class CleanStem : public ::testing::TestWithParam<StemCase> {};
TEST_P(CleanStem, Stem_CannotLeaveTheFolder)
{
    EXPECT_EQ(clean_stem(QString::fromUtf8(GetParam().in)), QString::fromUtf8(GetParam().out));
}
// Separators and line breaks become underscores, pairs of dots vanish, and a leading dot and outer
// blanks are trimmed, while a single inner dot stays. In ../../etc/passwd both pairs go and the
// three slashes turn into underscores. A stem of dots alone ends up empty, so a caller must expect
// that.
INSTANTIATE_TEST_SUITE_P(Table, CleanStem,
                         ::testing::Values(StemCase{"informe_050624_0941", "informe_050624_0941"},
                                           StemCase{"../../etc/passwd", "__etc_passwd"},
                                           StemCase{"a/b\\c", "a_b_c"}, StemCase{"sol..tarde", "soltarde"},
                                           StemCase{"...", ""}, StemCase{"..", ""}, StemCase{" .oculto ", "oculto"},
                                           StemCase{"sol\ntarde", "sol_tarde"}, StemCase{"sol.v2", "sol.v2"}));

TEST(FolderOf, Path_GivesItsFolder)
{
    EXPECT_EQ(folder_of(QStringLiteral("/data/sol/serie.ser")), QStringLiteral("/data/sol"));
    // A file at the root keeps the slash, and a bare name gives an empty string, not a dot.
    EXPECT_EQ(folder_of(QStringLiteral("/serie.ser")), QStringLiteral("/"));
    EXPECT_EQ(folder_of(QStringLiteral("serie.ser")), QString());
}

TEST(ReportStem, Instant_GivesDayMonthYearHourMinute)
{
    // The year keeps its last two digits and the seconds are dropped.
    EXPECT_EQ(report_stem_at({2024, 6, 5, 9, 41, 28}), QStringLiteral("informe_050624_0941"));
    EXPECT_EQ(report_stem_at({2024, 12, 31, 23, 59, 0}), QStringLiteral("informe_311224_2359"));
}

TEST(SortedImages, NaturalOrder_IgnoresCaseAndFolders)
{
    // The file name alone decides the order, so /y/b2.png falls between two files of /x, and digit
    // runs compare as numbers, 2 before 10.
    const QStringList in = {QStringLiteral("/x/b10.png"), QStringLiteral("/y/b2.png"), QStringLiteral("/x/notes.txt"),
                            QStringLiteral("/x/B1.PNG"), QStringLiteral("/x/clip.avi")};
    EXPECT_EQ(sorted_images(in),
              (QStringList{QStringLiteral("/x/B1.PNG"), QStringLiteral("/y/b2.png"), QStringLiteral("/x/b10.png")}));
}

struct DropTest : ::testing::Test {
    QTemporaryDir dir;
    QString make(const QString& name)
    {
        const QString p = dir.filePath(name);
        QFile f(p);
        // GoogleTest's ASSERT macros need a void function, and this one returns the path, hence
        // EXPECT.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        return p;
    }
};

TEST_F(DropTest, FirstPath_DecidesTheOpener)
{
    const QString a = make(QStringLiteral("a.png")), b = make(QStringLiteral("b.tif"));
    const QString video = make(QStringLiteral("clip.AVI")), ser = make(QStringLiteral("CAPTURE.SER"));
    const QString session = make(QStringLiteral("work.QELVOR")), text = make(QStringLiteral("readme.txt"));
    QDir(dir.path()).mkdir(QStringLiteral("frames"));
    const QString folder = dir.filePath(QStringLiteral("frames"));

    // A first image needs a second one to become ImageFiles: a, video, b holds two, while a, video
    // holds one and stays Image. An existing file of another kind, such as readme.txt, also goes
    // to Image; a missing one gives Nothing.
    EXPECT_EQ(plan_drop({a}).what, DropOpen::Image);
    EXPECT_EQ(plan_drop({a, b}).what, DropOpen::ImageFiles);
    EXPECT_EQ(plan_drop({a, b}).images, (QStringList{a, b}));
    EXPECT_EQ(plan_drop({video, a, b}).what, DropOpen::Recording);
    EXPECT_EQ(plan_drop({a, video, b}).what, DropOpen::ImageFiles);
    EXPECT_EQ(plan_drop({a, video}).what, DropOpen::Image);
    EXPECT_EQ(plan_drop({ser}).what, DropOpen::Recording);
    EXPECT_EQ(plan_drop({session}).what, DropOpen::WorkSession);
    EXPECT_EQ(plan_drop({folder, a, b}).what, DropOpen::Folder);
    EXPECT_EQ(plan_drop({text}).what, DropOpen::Image);
    EXPECT_EQ(plan_drop({dir.filePath(QStringLiteral("gone.png"))}).what, DropOpen::Nothing);
    EXPECT_EQ(plan_drop({}).what, DropOpen::Nothing);
}

TEST(ManualDisc, NumbersAndTexts_BecomeTheDisc)
{
    const auto d = parse_manual_disc(Json::parse(R"(["812.5", 640, 598.25])"));
    // ASSERT ends the test if there is no disc, since the next line dereferences d.
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (geometry::Disc{812.5, 640.0, 598.25}));
    EXPECT_FALSE(parse_manual_disc(Json::parse(R"(["x", 1, 2])")));
    EXPECT_FALSE(parse_manual_disc(Json::parse(R"([1, 2])")));
    EXPECT_FALSE(parse_manual_disc(Json::parse(R"({"cx": 1})")));
}

}  // namespace
