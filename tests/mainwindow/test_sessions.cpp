// Work sessions: saved and reopened in another window, re-saved unchanged,
// and every damaged or hostile file refused before anything changes.
#include "fixture.h"
#include "pipeline_fixture.h"
#include "ser_fixture.h"

#include "annotation/annotator_page.h"
#include "core/text.h"
#include "geometry/ephemeris.h"
#include "mainwindow/session_meta.h"
#include "sources/npy.h"
#include "sources/session_file.h"
#include "sources/zip_archive.h"
#include "tests/support/disk_full.h"
#include "tests/support/synthetic_sun.h"
#include "widgets/elided_label.h"
#include "widgets/param_slider.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QTime>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;
using namespace brennic::geometry::testing;

namespace {

// Draws a plain disc centred in an n by n frame, so sun(96, 30.0) puts its centre at (48, 48).
// Tests compare reopened pixels against a second call with the same arguments, so the result must
// stay the same from call to call.
cv::Mat sun(int n, double R)
{
    return make_sun(plain_disc(n, n, n / 2.0, n / 2.0, R));
}

// Compares exactly: with NORM_INF a result of 0 means no sample differs at all. Size and type are
// checked first because cv::norm raises an error on mismatched arrays, and two empty arrays count
// as equal without reaching it.
bool same(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0.0);
}

// Gives each test its own temporary folder, removed with the fixture, so that session files from
// one test cannot be seen by another.
struct SessionTest : PipelineFixture {
    QTemporaryDir tmp;
    QString file(const QString& name) const { return QDir(tmp.path()).filePath(name); }
    // Builds a window whose dialogs are recorded in the fixture's log, which is what calls() is
    // checked against. The new window is constructed before an earlier one is released, so tests
    // that reopen a session in a second window call w.reset() first.
    MainWindow& make_real()
    {
        w = std::make_unique<MainWindow>(std::make_unique<RecordingDialogs>(log));
        return *w;
    }
};

// Sets up one window, keeps its parameters and processed image, saves, destroys it, and compares a
// second window with what was kept. A new setting that belongs in the session needs both a value
// here and a check in the second half.
TEST_F(SessionTest, RoundTrip_EverySettingComesBackInANewWindow)
{
    const QString path = file("trabajo.qelvor");
    const cv::Mat st = to_bgr(sun(96, 30.0));
    processing::ProcParams p1;
    cv::Mat r1;
    {
        MainWindow& win = make_real();
        // The zone's disc matches the drawn one: centre (48, 48), radius 30. The manual disc set
        // afterwards differs slightly in each number, so mixing up the two on reopening would show
        // in the disc comparison.
        mainwindow::ZonePlan zone;
        zone.roi = {10, 10, 90, 90};
        zone.box = {0, 0, 96, 96};
        zone.scale = 1.0;
        zone.R_full = 30.0;
        zone.disc_frame = geometry::Disc{48.0, 48.0, 30.0};
        win._set_stack(st, zone);
        win.quality._limb_set_disc(geometry::Disc{47.5, 48.25, 30.5}, true);
        // The realignment works from this source and the spin box values, so all three are set
        // before _prom_realign. The assertion after it stops the test if no aligned layer came
        // out, since comparing two empty layers would prove nothing.
        win.work._prom_src = sun(96, 30.0);
        win.proc.sp_pdx->setValue(-2.25);
        win.proc.sp_psc->setValue(101.5);
        win.proc._prom_realign(true);
        ASSERT_FALSE(win.work._prom.empty());
        win.proc.chk_prom->setChecked(true);
        // Writing the field alone tells nobody; _orient_changed, and _crop_changed below, must
        // follow the assignment for the window to act on the new value.
        win.work._orient = {true, false, 1, 12.5};
        win.proc._orient_changed();
        win.work._crop = {"manual", 15.0, std::array<double, 4>{0.1, 0.15, 0.9, 0.8}};
        win.proc._crop_changed();
        win.proc.ref_pts = processing::PalettePoints{{0.0, {0, 0, 0}}, {0.5, {200, 100, 50}}, {1.0, {255, 255, 255}}};
        win.proc.custom_rgb = {10, 20, 30};
        win.proc.palette_cb->setCurrentIndex(2);
        win.proc.cb_illum->setCurrentIndex(2);
        win.proc.sliders.get("sharp_w1")->set_silent(37.0);
        win.proc.sliders.get("wden")->set_silent(12.0);
        // Taken after the last setting is changed, because these parameters are the reference for
        // the reopened window.
        p1 = win._proc_params();
        // The clone gives the reference image its own pixels; a plain cv::Mat copy would share the
        // buffer with whatever the window still holds.
        r1 = win.get_processed_sync().clone();
        ASSERT_FALSE(r1.empty());
        win.save_work_session(path);
        EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Sesión guardada: ") + path);
        EXPECT_TRUE(calls("critical").empty());
    }
    w.reset();
    // Emptied once the first window is gone, so the orient/k and crop/mode values checked below
    // can only have been put there by reopening the session.
    window_settings().clear();

    MainWindow& win = make_real();
    win.open_work_session(path);
    // The streamed text is evaluated only when the assertion fails, and then the list has at least
    // one entry, so index 0 exists. The same form is used throughout these tests.
    ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    const processing::ProcParams p2 = win._proc_params();
    EXPECT_EQ(p2.values, p1.values);
    EXPECT_EQ(p2.disc, p1.disc);
    EXPECT_EQ(p2.orient, p1.orient);
    EXPECT_EQ(p2.crop, p1.crop);
    EXPECT_EQ(p2.illum_order, p1.illum_order);
    EXPECT_EQ(p2.show_corr, p1.show_corr);
    EXPECT_EQ(p2.prom_only, p1.prom_only);
    EXPECT_TRUE(same(p2.prom, p1.prom));
    EXPECT_TRUE(same(win.work.stack, st));
    // The unaligned source layer is checked as well as the aligned one in p2.prom, since a later
    // realignment starts from the source.
    EXPECT_TRUE(same(win.work._prom_src, sun(96, 30.0)));
    EXPECT_TRUE(win.work._disc_manual);
    ASSERT_TRUE(win.work._zone);
    EXPECT_EQ(win.work._zone->box, (geometry::RegionRect{0, 0, 96, 96}));
    EXPECT_EQ(win.proc.custom_rgb, (std::array<int, 3>{10, 20, 30}));
    EXPECT_TRUE(win.proc.chk_prom->isChecked());
    EXPECT_EQ(window_settings().value(QStringLiteral("orient/k")).toInt(), 1);
    EXPECT_EQ(window_settings().value(QStringLiteral("crop/mode")).toString(), QStringLiteral("manual"));
    // A session just reopened has nothing unsaved, even though restoring it has moved many
    // controls.
    EXPECT_TRUE(win._dirty_items().isEmpty());
    // The session carries a stack but no recording, so no SER is attached; the stem still has to
    // be there for naming later output.
    EXPECT_FALSE(win.work.ser);
    EXPECT_EQ(win.work._session_stem.isEmpty(), false);
    EXPECT_TRUE(win.frame.status_lbl->text().startsWith(QStringLiteral("Sesión recuperada: trabajo.qelvor.")));
    const cv::Mat r2 = win.get_processed_sync();
    // Processing the restored stack with the restored settings must give the same image to the
    // last sample, which also catches a setting that the field by field checks leave out.
    EXPECT_TRUE(same(r2, r1));
}

// A still image opened over a timed recording is its own work: the session
// names the image, not the recording, as where its stack came from.
TEST_F(SessionTest, ImageOverATimedRecording_SessionNamesTheImageAsOrigin)
{
    testsupport::SerHeader h;
    h.width = 64;
    h.height = 48;
    h.frame_count = 3;
    // SER times count 100 ns ticks from the start of year 1. The date matters below, where the
    // stem must not be built from it.
    h.utc_time = 637598682000000000;  // 2021-06-21 10:30 UT
    const QString rec = file(QStringLiteral("grabacion.ser"));
    testsupport::write_ser(rec.toStdString(), h, blur_series(3));
    const QString png = file(QStringLiteral("pila.png"));
    write_png(png.toStdString());
    const QString path = file(QStringLiteral("imagen.qelvor"));
    {
        MainWindow& win = make_real();
        win.open_ser(rec);
        // Confirms that the recording is really loaded; without that, the image would replace
        // nothing and the origin checks below would pass trivially.
        ASSERT_TRUE(win.work.ser);
        win.open_image(png);
        ASSERT_FALSE(win.work.stack.empty());
        win.save_work_session(path);
        ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    }
    w.reset();
    // Reads the file directly, with no window involved, so these checks cover what was written and
    // the reopening further down covers how it is shown.
    const sources::SessionData d = sources::read_session_file(path.toStdString());
    EXPECT_EQ(d.meta["source"].get<std::string>(), png.toStdString());
    EXPECT_EQ(d.meta["source_info"].get<std::string>(), "pila.png");
    // rfind with position 0 only looks at the start of the text, so npos means the stem does not
    // begin with this prefix. 210621 is the recording's date, 2021-06-21, as year, month and day.
    EXPECT_EQ(d.meta["stem"].get<std::string>().rfind("informe_210621", 0), std::string::npos);

    MainWindow& win = make_real();
    win.open_work_session(path);
    ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    const QString info = win.video.info_lbl->text();
    // The line break in the expected ending makes the origin a line of its own, and the full path
    // must close the text with nothing after it.
    EXPECT_TRUE(info.endsWith(QStringLiteral("\nOrigen: ") + png)) << info.toStdString();
    EXPECT_FALSE(info.contains(QStringLiteral("grabacion"))) << info.toStdString();
    // The title takes the session file's base name, imagen from imagen.qelvor, and not the name of
    // the image the stack came from.
    EXPECT_TRUE(win.windowTitle().startsWith(QStringLiteral("imagen (sesión) — "))) << win.windowTitle().toStdString();
}

// A sound session's metadata, built as the window writes it.
Json base_meta()
{
    mainwindow::SessionSnapshot s;
    s.saved = "2024-06-05T11:41:00";
    s.source = "/datos/sol/captura.ser";
    s.stem = "informe_050624_0941";
    s.sliders = {{"sharp_w1", 40.0}};
    s.palette = "Gris";
    // The member propia stands beside estat to represent content that a re-save has to carry
    // along; the re-save test compares the whole annotation document, so dropping it would fail
    // there.
    s.annotation = Json::object({{"estat", Json::object({{"regions", Json::array()}})}, {"propia", 7}});
    return mainwindow::session_meta_json(s);
}

// Starts from a file written straight through the session writer, so the values compared at the
// end come from known metadata and not from what a window chose to store.
TEST_F(SessionTest, ReSaveAfterReopening_KeepsSourceStemAndAnnotationDocument)
{
    const QString path = file("a.qelvor");
    const Json meta = base_meta();
    sources::write_session_file(path.toStdString(), meta, {{"stack", sun(48, 15.0)}});
    MainWindow& win = make_faked();
    win.open_work_session(path);
    ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    EXPECT_EQ(win.work._session_stem, QStringLiteral("informe_050624_0941"));
    // The origin is shown as the stored text. Nothing in this test creates that path, so reopening
    // must not depend on the original recording being there.
    EXPECT_EQ(win.video.info_lbl->text(),
              QStringLiteral("a.qelvor\nSesión guardada el 2024-06-05T11:41:00\nOrigen: /datos/sol/captura.ser"));
    const QString again = file("b.png");
    // A name with another extension keeps it and gains the session one, so b.png is written as
    // b.png.qelvor, the name read back next.
    win.save_work_session(again);
    const sources::SessionData back = sources::read_session_file((again + QStringLiteral(".qelvor")).toStdString());
    EXPECT_EQ(back.meta["source"], meta["source"]);
    EXPECT_EQ(back.meta["stem"], meta["stem"]);
    EXPECT_EQ(back.meta["annotation"], meta["annotation"]);
}

// A still image opened after a session is the work now: the Vídeo page
// describes the image, no longer the session.
TEST_F(SessionTest, ImageAfterASession_VideoPageDescribesTheImage)
{
    const QString path = file("a.qelvor");
    sources::write_session_file(path.toStdString(), base_meta(), {{"stack", sun(48, 15.0)}});
    const QString png = file(QStringLiteral("pila.png"));
    write_png(png.toStdString());
    MainWindow& win = make_faked();
    win.open_work_session(path);
    // Establishes that the page describes the session first; the equality at the end then proves
    // that the image replaced that text completely.
    ASSERT_TRUE(win.video.info_lbl->text().startsWith(QStringLiteral("a.qelvor\n")));
    win.open_image(png);
    ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    EXPECT_EQ(win.video.info_lbl->text(), QStringLiteral("pila.png"));
}

// The session's stored date, not the moment of reopening, is the date of
// the angles, the log row and the community upload.
TEST_F(SessionTest, ReopenedSession_StoredDateDrivesTheCalculator)
{
    const QString path = file("fecha.qelvor");
    Json meta = base_meta();
    // The stored date is unlike the saved time in base_meta, 2024-06-05, so a calculator fed from
    // the wrong field gives a different day.
    meta["annotation"]["sessio"] = Json::object({{"data", "2026-06-21 10:30 UT"}, {"observador", "Ana"}});
    sources::write_session_file(path.toStdString(), meta, {{"stack", sun(48, 15.0)}});
    MainWindow& win = make_faked();
    win.open_work_session(path);
    ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    EXPECT_EQ(win.annotation.annot->ed_date->text(), QStringLiteral("2026-06-21 10:30 UT"));
    EXPECT_EQ(win.community_annot_date(), QDate(2026, 6, 21));
    EXPECT_EQ(win.community_annot_time(), QTime(10, 30));
    const publishing::ObservationLogRow row = win.annotation.annot->log_row("informe", "informe.jpg");
    EXPECT_EQ(row.data, "2026-06-21");
    EXPECT_EQ(row.hora_ut, "10:30");
    // The expected angles are computed for the same minute with seconds at 0, as the stored text
    // has none, and are compared as text with two decimals, the form the log row holds.
    const geometry::SolarAngles want = geometry::solar_pbl({2026, 6, 21, 10, 30, 0});
    EXPECT_EQ(row.p, fmt_fixed(want.P, 2));
    EXPECT_EQ(row.b0, fmt_fixed(want.B0, 2));
    EXPECT_EQ(row.l0, fmt_fixed(want.L0, 2));
}

// A mosaic reopens with the disc, or the no-disc state, it was built with:
// its coverage tells the empty ground from the sky.
TEST_F(SessionTest, MosaicSession_ReopensWithItsDiscOrItsNoDiscState)
{
    struct Case {
        const char* what;
        bool limb;
    };
    // Both cases run the same save and reopen steps; they differ in the picture, and so in whether
    // the first window finds a disc or settles on the no-disc state.
    for (const Case& c : {Case{"limb in view", true}, Case{"no limb in view", false}}) {
        SCOPED_TRACE(c.what);
        cv::Mat img, cover;
        if (c.limb) {
            // A disc cut by the frame on the right; two corners no panel covers.
            const SunSpec spec = recorded(500, 650, 450.2, 280.3, 260.0);
            img = make_sun(spec);
            // Coverage is 1 where a panel supplied pixels and 0 on empty ground. It starts as all
            // covered, and the two corner triangles are then cleared.
            cover = cv::Mat(img.size(), CV_8U, cv::Scalar(1));
            const std::vector<cv::Point> ground[2] = {{{0, 0}, {260, 0}, {0, 210}},
                                                      {{650, 500}, {650, 280}, {380, 500}}};
            for (const auto& g : ground)
                cv::fillConvexPoly(cover, g, cv::Scalar(0));
        } else {
            // Panels wholly inside a large disc, over dark ground.
            img = make_sun(recorded(500, 650, 325.0, 250.0, 900.0));
            cover = cv::Mat(img.size(), CV_8U, cv::Scalar(0));
            // No limb can appear here: the farthest frame corner is about 410 pixels from the
            // centre, well inside the 900 pixel disc. The covered circle's own edge is the only
            // strong border, and it must not be taken for a limb.
            cv::circle(cover, {325, 250}, 180, cv::Scalar(1), cv::FILLED);
        }
        // Blackens the uncovered ground so that it looks like sky in the pixels; only the coverage
        // can tell the two apart.
        img.setTo(0, cover == 0);
        const QString path = file(QStringLiteral("mosaico.qelvor"));
        // Kept outside the inner block because the window that produced them is destroyed before
        // the comparison.
        std::optional<geometry::Disc> built;
        bool built_nodisc = false;
        {
            MainWindow& win = make_real();
            win._set_stack(img, std::nullopt, cover);
            built = win.work._disc;
            built_nodisc = win.work._nodisc;
            // Checks the premise of each case before saving: a disc was found with the limb in
            // view and none without it.
            ASSERT_EQ(built.has_value(), c.limb);
            if (c.limb) {
                EXPECT_NEAR(built->R, 260.0, 2.0);
            }
            win.save_work_session(path);
            ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
        }
        w.reset();
        MainWindow& win = make_real();
        win.open_work_session(path);
        ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
        // The comparison is exact, whereas the fit against the drawn radius above was allowed 2
        // pixels. Even a slightly different disc after reopening counts as a failure.
        EXPECT_EQ(win.work._disc, built);
        EXPECT_EQ(win.work._nodisc, built_nodisc);
        EXPECT_EQ(win.work._stack_cover.size(), cover.size());
        EXPECT_EQ(win.work._stack_cover.type(), CV_8U);
        // cv::norm raises an error when sizes differ, so the pixels are compared only if the size
        // check above held; otherwise that failure is the one reported.
        if (win.work._stack_cover.size() == cover.size()) {
            EXPECT_EQ(cv::norm(win.work._stack_cover, cover, cv::NORM_INF), 0.0);
        }
        // Releases this window before the next case builds its own and writes the same path again.
        w.reset();
    }

    // A coverage that does not match the stack is damage, and changes nothing.
    MainWindow& win = make_faked();
    install(sun(40, 12.0));
    // This copy shares the stack's buffer and keeps it allocated. An equal data pointer later
    // therefore means the stack was never replaced, as a new buffer cannot take the same address
    // while this one lives.
    const cv::Mat before = win.work.stack;
    const cv::Mat stack = sun(20, 6.0);
    // The stack is 20 by 20 with one channel. The first cover has only 10 rows; the second has the
    // right size but three channels, so both size and channel count have to be checked.
    const std::pair<const char*, cv::Mat> bad_covers[] = {
        {"other size", cv::Mat(10, 20, CV_32F, cv::Scalar(1))},
        {"colour", cv::Mat(20, 20, CV_32FC3, cv::Scalar(1, 1, 1))},
    };
    for (const auto& [what, bad] : bad_covers) {
        const QString path = file(QStringLiteral("malo.qelvor"));
        sources::write_session_file(path.toStdString(), base_meta(), {{"stack", stack}, {"stack_cover", bad}});
        // Cleared for each file so that the count of exactly one dialog refers to this attempt
        // alone.
        log->clear();
        win.open_work_session(path);
        ASSERT_EQ(calls("critical").size(), 1u) << what;
        EXPECT_EQ(calls("critical")[0].text, QString::fromStdString(sources::SESSION_DAMAGED)) << what;
        EXPECT_EQ(win.work.stack.data, before.data) << what;
    }
}

// One way of damaging sound metadata: the value is placed at the pointer and the rest of base_meta
// is left alone, so a refusal can only be due to that member.
struct Hostile {
    const char* what;
    std::string pointer;  // JSON pointer into the metadata
    Json value;
};

TEST_F(SessionTest, HostileFiles_AreRefusedBeforeAnythingChanges)
{
    // The rows cover wrong types, non-finite numbers and values just past a limit, such as 256 in
    // a colour or a disc of radius 0. In the unordered zone the roi runs from 9 back to 1. A new
    // metadata check should get a row here.
    const Hostile rows[] = {
        {"slider text", "/processing/sliders/sharp_w1", "mucho"},
        {"slider NaN", "/processing/sliders/sharp_w1", std::numeric_limits<double>::quiet_NaN()},
        {"angle inf", "/processing/orient/angle", std::numeric_limits<double>::infinity()},
        {"prom dx text", "/processing/prom/dx", "1"},
        {"margin", "/processing/crop/margin", 250.0},
        {"illum range", "/processing/illum", 3},
        {"illum fraction", "/processing/illum", 1.5},
        {"k fraction", "/processing/orient/k", 0.5},
        {"rect", "/processing/crop/rect", Json::array({0.0, 0.0, 1.5, 1.0})},
        {"custom_rgb", "/processing/custom_rgb", Json::array({0, 0, 256})},
        {"ref_pts", "/processing/ref_pts", Json::array({Json::array({0.5, Json::array({0, 0})})})},
        {"disc_manual R", "/processing/disc_manual", Json::array({10.0, 10.0, -1.0})},
        {"disc_manual far", "/processing/disc_manual", Json::array({3e6, 10.0, 5.0})},
        {"disc_manual text", "/processing/disc_manual", Json::array({"x", 10.0, 5.0})},
        {"disc_manual two", "/processing/disc_manual", Json::array({10.0, 5.0})},
        {"disc_manual object", "/processing/disc_manual", Json::parse(R"({"cx": 10})")},
        {"zone disc", "/zone", Json::parse(R"({"roi":[1,1,9,9],"box":[0,0,10,10],"scale":1,"R_full":null,
                                              "disc_frame":[5,5,0]})")},
        {"zone unordered", "/zone", Json::parse(R"({"roi":[9,1,1,9],"box":[0,0,10,10],"scale":1})")},
        {"zone scale", "/zone", Json::parse(R"({"roi":[1,1,9,9],"box":[0,0,10,10],"scale":5})")},
        {"zone R_full", "/zone", Json::parse(R"({"roi":[1,1,9,9],"box":[0,0,10,10],"scale":2,"R_full":-3})")},
        {"zone type", "/zone", "toda"},
        {"stem type", "/stem", 5},
        {"flag type", "/processing/show_corr", "sí"},
        {"processing type", "/processing", 3},
        {"sessio number", "/annotation/sessio", 7},
        {"sessio field", "/annotation/sessio", Json::parse(R"({"observador": 5})")},
        {"seeing array", "/annotation/sessio", Json::parse(R"({"seeing": [3]})")},
        {"seeing object", "/annotation/sessio", Json::parse(R"({"seeing": {"v": 3}})")},
        {"seeing text", "/annotation/sessio", Json::parse(R"({"seeing": "bueno"})")},
        {"estat region", "/annotation/estat/regions", Json::parse(R"([{"id": "r1"}])")},
        {"imatge", "/annotation/imatge", Json::parse(R"([0, 1])")},
    };
    // The window is given a state of its own that differs from the files: the slider stands at 55
    // while base_meta holds 40, so a partly applied session would be noticed.
    MainWindow& win = make_faked();
    install(sun(40, 12.0));
    window_settings().setValue(QStringLiteral("last_dir"), QStringLiteral("/antes"));
    win.proc.sliders.get("sharp_w1")->set_silent(55.0);
    window_settings().setValue(QStringLiteral("crop/mode"), QStringLiteral("disc"));
    const cv::Mat before = win.work.stack;
    const geometry::OrientSpec orient = win.work._orient;
    win.annotation.annot->ed_obs->setText(QStringLiteral("Ana"));
    // Uses EXPECT and not ASSERT, so one bad row reports each member it changed and the loop goes
    // on. It covers the annotation, stack, slider, orientation, stored settings and last folder,
    // because a refusal must leave all of them as they were.
    const auto check_unchanged = [&](const std::string& what) {
        EXPECT_EQ(win.annotation.annot->ed_obs->text(), QStringLiteral("Ana")) << what;
        EXPECT_FALSE(win.annotation._pending_annot) << what;
        EXPECT_EQ(win.work.stack.data, before.data) << what;
        EXPECT_DOUBLE_EQ(win.proc.sliders.get("sharp_w1")->value(), 55.0) << what;
        EXPECT_EQ(win.work._orient, orient) << what;
        EXPECT_EQ(window_settings().value(QStringLiteral("crop/mode")).toString(), QStringLiteral("disc")) << what;
        EXPECT_EQ(win._last_dir(), QStringLiteral("/antes")) << what;
    };
    for (const Hostile& h : rows) {
        Json meta = base_meta();
        // Writing through a JSON pointer creates a missing member, which is how sessio gets into
        // metadata that has only estat and propia.
        meta[Json::json_pointer(h.pointer)] = h.value;
        const QString path = file(QStringLiteral("h.qelvor"));
        // The writer stores the damaged metadata without complaint, so the refusal checked below
        // has to come from opening the file.
        sources::write_session_file(path.toStdString(), meta, {{"stack", sun(20, 6.0)}});
        log->clear();
        win.open_work_session(path);
        ASSERT_EQ(calls("critical").size(), 1u) << h.what;
        EXPECT_EQ(calls("critical")[0].text, QString::fromStdString(sources::SESSION_DAMAGED)) << h.what;
        check_unchanged(h.what);
    }

    // A tiny archive announcing a 40000 x 40000 colour stack.
    const QString huge = file(QStringLiteral("huge.qelvor"));
    {
        sources::ZipWriter zip(huge.toStdString());
        zip.add("session.json", dump_json(base_meta(), 1));
        // The header announces 40000 x 40000 x 3 samples of 4 bytes, about 19.2 GB, while only 64
        // bytes follow. The reader has to refuse on the announced size or the missing data and not
        // try to load it.
        zip.add("stack.npy", sources::npy_header_f4({40000, 40000, 3}) + std::string(64, '\0'));
        // A zip archive's directory is written at its end, so the writer must be closed before the
        // file can be opened as an archive.
        zip.close();
    }
    log->clear();
    win.open_work_session(huge);
    ASSERT_EQ(calls("critical").size(), 1u);
    EXPECT_EQ(calls("critical")[0].text, QString::fromStdString(sources::SESSION_DAMAGED));
    check_unchanged("huge");

    // The reader's own refusals.
    Json newer = base_meta();
    newer["version"] = 2;
    sources::write_session_file(file("new.qelvor").toStdString(), newer, {{"stack", sun(20, 6.0)}});
    sources::write_session_file(file("nostack.qelvor").toStdString(), base_meta(), {});
    // These two get sentences of their own instead of the general damage message: the user is told
    // that the file is too new, or that it holds no stack.
    const std::pair<QString, std::string> refusals[] = {
        {file("new.qelvor"), sources::SESSION_TOO_NEW},
        {file("nostack.qelvor"), sources::SESSION_NO_STACK},
    };
    for (const auto& [p, sentence] : refusals) {
        log->clear();
        win.open_work_session(p);
        ASSERT_EQ(calls("critical").size(), 1u);
        EXPECT_EQ(calls("critical")[0].text, QString::fromStdString(sentence));
        check_unchanged(sentence);
    }
}

// Holds the worker busy with a job that ends only on a flag, so the attempt to open surely falls
// within its run and does not depend on timing.
TEST_F(SessionTest, OpeningWhileAJobRuns_SaysBusyAndChangesNothing)
{
    const QString path = file("a.qelvor");
    sources::write_session_file(path.toStdString(), base_meta(), {{"stack", sun(48, 15.0)}});
    MainWindow& win = make_faked();
    std::atomic<bool> go{false};
    win._start([&] {
        while (!go.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // Waits until the worker is seen alive; opening any earlier could find it idle and load the
    // session.
    ASSERT_TRUE(wait_until([&] { return win.worker.alive(); }));
    win.open_work_session(path);
    ASSERT_EQ(calls("information").size(), 1u);
    EXPECT_EQ(calls("information")[0].title, QStringLiteral("Ocupado"));
    // No stack was installed in this test, so an empty one shows that the file was not loaded.
    EXPECT_TRUE(win.work.stack.empty());
    // Lets the job return. The wait that follows keeps the flag, which the job reads by reference,
    // in scope until the worker has stopped.
    go = true;
    ASSERT_TRUE(pump_until([&] { return !win.worker.alive(); }));
}

TEST_F(SessionTest, SaveDialog_NameGetsTheSessionExtension)
{
    MainWindow& win = make_faked();
    install(sun(32, 10.0));
    // Without a dialog answer nothing is written and nothing remembered.
    win.save_work_session();
    ASSERT_EQ(calls("save").size(), 1u);
    EXPECT_EQ(calls("save")[0].title, QStringLiteral("Guardar la sesión de trabajo"));
    EXPECT_TRUE(win._last_dir().isEmpty());
    win.save_work_session(file("x.png"));
    EXPECT_TRUE(QFile::exists(file("x.png.qelvor")));
    // The extension is recognised whatever its case, so this name is kept as it is and does not
    // become Y.QELVOR.qelvor.
    win.save_work_session(file("Y.QELVOR"));
    EXPECT_TRUE(QFile::exists(file("Y.QELVOR")));
    EXPECT_EQ(win._last_dir(), tmp.path());
    EXPECT_TRUE(calls("critical").empty());

    // A write that fails says so and remembers nothing.
    window_settings().setValue(QStringLiteral("last_dir"), QStringLiteral("/antes"));
    const QString status = win.frame.status_lbl->text();
    // The parent folders do not exist and saving does not create them, so the write fails before
    // any file appears.
    win.save_work_session(file("no/such/folder/s.qelvor"));
    ASSERT_EQ(calls("critical").size(), 1u);
    EXPECT_TRUE(calls("critical")[0].text.startsWith(QStringLiteral("No se ha podido guardar la sesión:\n")));
    EXPECT_EQ(win._last_dir(), QStringLiteral("/antes"));
    EXPECT_EQ(win.frame.status_lbl->text(), status);
}

TEST_F(SessionTest, PaletteNameMustMatchExactly)
{
    const QString path = file("p.qelvor");
    MainWindow& win = make_faked();
    const QString current = win.proc.palette_cb->currentText();
    Json meta = base_meta();
    // The upper-case form of a real palette name must not select that palette. An unknown name is
    // no reason to refuse the file either: the current palette stays and no error is shown.
    meta["processing"]["palette"] = win.proc.palette_cb->itemText(2).toUpper().toStdString();
    sources::write_session_file(path.toStdString(), meta, {{"stack", sun(32, 10.0)}});
    win.open_work_session(path);
    ASSERT_TRUE(calls("critical").empty());
    EXPECT_EQ(win.proc.palette_cb->currentText(), current);
    EXPECT_TRUE(win._dirty_items().isEmpty());
    // Moving the parameter version on by hand makes the processed image count as changed since the
    // session was opened. Only that one reminder may appear; the stack itself is not reported as
    // unsaved.
    ++win.work._params_ver;
    EXPECT_EQ(win._dirty_items(), QStringList{QStringLiteral("La imagen procesada no se ha guardado con los ajustes actuales.")});
}

}  // namespace

namespace {

TEST(SessionMeta, MissingNullOrEmptyValuesTakeTheDefaults)
{
    // Mixes the ways a value can be absent: empty text, null, empty object, empty array and
    // members left out altogether, such as custom_rgb and annotation.
    const Json meta = Json::parse(R"({"format":"SERTarvoline-session","version":1,"stem":"","zone":null,
        "processing":{"sliders":{},"prom":{},"orient":null,"crop":{"rect":[]},"illum":null,"disc_manual":[]}})");
    const mainwindow::SessionRestore r = mainwindow::parse_session_meta(meta);
    EXPECT_TRUE(r.stem.empty());
    EXPECT_FALSE(r.saved);
    // The default order is 1, not 0, so a null that was simply converted to a number would be
    // caught here.
    EXPECT_EQ(r.illum, 1);
    EXPECT_DOUBLE_EQ(r.prom_scale, 100.0);
    EXPECT_EQ(r.crop, geometry::CropSpec{});
    EXPECT_EQ(r.orient, geometry::OrientSpec{});
    EXPECT_FALSE(r.disc_manual);
    EXPECT_FALSE(r.zone);
    EXPECT_FALSE(r.custom_rgb);
    EXPECT_FALSE(r.annotation);
    // A stored manual disc may hold numeric texts.
    const Json text_disc = Json::parse(R"({"processing":{"disc_manual":["812.5",640,598.25]}})");
    // The text "812.5" is read as the number 812.5. Text that is not a number, like the "x" among
    // the hostile rows, still refuses the file.
    EXPECT_EQ(mainwindow::parse_session_meta(text_disc).disc_manual, (geometry::Disc{812.5, 640.0, 598.25}));
}

// Each optional member, given each empty value in turn, reads as if it were
// missing: no refusal, and the same result as a file without it.
TEST(SessionMeta, EveryOptionalMemberTakesItsDefaultWhenEmpty)
{
    // The smallest zone used here: roi, box and scale, with R_full and disc_frame left out so that
    // each can be added empty.
    const Json zone = Json::parse(R"({"roi":[0,0,8,8],"box":[0,0,8,8],"scale":2})");
    // Lists the members that may be empty. The zone's roi, box and scale are not among them. A new
    // optional member has to be added here to be covered.
    const char* paths[] = {
        "/stack_tag", "/stem", "/source", "/source_info", "/app_version", "/saved", "/processing",
        "/processing/sliders", "/processing/sliders/gamma", "/processing/custom_rgb", "/processing/ref_pts",
        "/processing/palette", "/processing/illum", "/processing/show_corr", "/processing/prom",
        "/processing/prom/on", "/processing/prom/only", "/processing/prom/dx", "/processing/prom/dy",
        "/processing/prom/scale", "/processing/orient", "/processing/orient/k", "/processing/orient/fx",
        "/processing/orient/fy", "/processing/orient/angle", "/processing/crop", "/processing/crop/mode",
        "/processing/crop/margin", "/processing/crop/rect", "/processing/disc_manual", "/annotation",
        "/zone", "/zone/R_full", "/zone/disc_frame"};
    for (const char* path : paths) {
        const Json::json_pointer ptr(path);
        // The zone's own members are tried inside a valid zone.
        Json base = Json::object();
        // Only members directly inside the zone get the valid zone as their base; for /zone itself
        // the parent is the root, so it is tried in an empty document.
        if (ptr.parent_pointer() == Json::json_pointer("/zone"))
            base["zone"] = zone;
        const mainwindow::SessionRestore want = mainwindow::parse_session_meta(base);
        for (const Json& empty : {Json(nullptr), Json(""), Json::array(), Json::object()}) {
            Json meta = base;
            // The pointer also creates missing parents: /processing/prom/dx on an empty document
            // yields processing and prom around the empty value. They too must then read as if
            // absent.
            meta[ptr] = empty;
            SCOPED_TRACE(std::string(path) + " = " + empty.dump());
            mainwindow::SessionRestore got;
            ASSERT_NO_THROW(got = mainwindow::parse_session_meta(meta));
            // Compares the whole restored result, so an empty value that leaks into some other
            // field fails as well.
            EXPECT_TRUE(got == want);
        }
    }
}

// Turns and angles fold into the range the controls hold, as the settings
// do; a margin outside 0..200 refuses the file.
TEST(SessionMeta, OrientationFoldsIntoRange_MarginChecked)
{
    // The folding works out as -5 + 8 = 3 quarter turns and 370 - 360 = 10 degrees. C++ gives -5 %
    // 4 as -1, so a bare remainder would not pass. A margin of exactly 200 is accepted and 200.5
    // is not.
    const Json meta = Json::parse(R"({"processing":{"orient":{"k":-5,"angle":370},"crop":{"margin":200}}})");
    const mainwindow::SessionRestore r = mainwindow::parse_session_meta(meta);
    EXPECT_EQ(r.orient.k, 3);
    EXPECT_DOUBLE_EQ(r.orient.angle, 10.0);
    EXPECT_DOUBLE_EQ(r.crop.margin, 200.0);
    EXPECT_THROW(mainwindow::parse_session_meta(Json::parse(R"({"processing":{"crop":{"margin":200.5}}})")),
                 sources::SessionError);
}

TEST(SessionMeta, StoredSamplesAreMadeSafe)
{
    cv::Mat a(1, 5, CV_32F);
    a.at<float>(0) = std::numeric_limits<float>::quiet_NaN();
    a.at<float>(1) = std::numeric_limits<float>::infinity();
    a.at<float>(2) = -0.5f;
    a.at<float>(3) = 20.0f;
    a.at<float>(4) = 0.25f;
    // With a ceiling of 8, NaN, infinity and -0.5 all become 0, 20 is cut to 8 and 0.25 passes
    // unchanged. Infinity goes to 0 like NaN, not to the ceiling.
    const cv::Mat st = mainwindow::session_stack(a, 8.0);
    const float want[] = {0.0f, 0.0f, 0.0f, 8.0f, 0.25f};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(st.at<float>(i), want[i]) << i;
    // A layer has no ceiling, so 20 survives here where the stack was cut to 8, while infinity
    // still becomes 0.
    const cv::Mat layer = mainwindow::session_layer(a);
    EXPECT_EQ(layer.at<float>(1), 0.0f);
    EXPECT_EQ(layer.at<float>(3), 20.0f);
    EXPECT_TRUE(std::isnan(a.at<float>(0)));  // the read array is left alone
}

}  // namespace

// Saves a small session, then tries to overwrite it with one too large for the imposed limit, and
// checks that the first file is still whole.
TEST_F(SessionTest, SaveOnFullDisk_KeepsTheEarlierSessionAndSaysTheCauseOnceInSpanish)
{
    MainWindow& win = make_faked();
    install(sun(32, 10.0));
    const QString path = file("s.qelvor");
    win.save_work_session(path);
    ASSERT_TRUE(calls("critical").empty());
    const QString status = win.frame.status_lbl->text();

    // The samples take 256 x 256 x 4 bytes, 256 KiB, four times the limit set below. Random values
    // barely compress, so a packed file would not fit either.
    cv::Mat noise(256, 256, CV_32F);
    cv::randu(noise, 0.0, 1.0);
    win.work.stack = noise;  // a stack far over the limit
    {
        // The limit applies only inside this block; it is lifted before the checks, so they run
        // under normal conditions. The test stops if the limit could not be set, as the save would
        // then succeed.
        testsupport::FileSizeLimit limit(64 * 1024);
        ASSERT_TRUE(limit.ok());
        win.save_work_session(path);
    }
    ASSERT_EQ(calls("critical").size(), 1u);
    EXPECT_EQ(calls("critical")[0].text,
              QStringLiteral("No se ha podido guardar la sesión:\n"
                             "El archivo supera el tamaño que admite el sistema de archivos."));
    EXPECT_EQ(win.frame.status_lbl->text(), status);
    // The earlier stack had 32 rows and the failed one 256, so 32 rows shows that the old file is
    // intact and readable, neither truncated nor replaced.
    EXPECT_EQ(sources::read_session_file(path.toStdString()).arrays.at("stack").rows, 32);
}
