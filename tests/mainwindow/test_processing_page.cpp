// The processing page's frame and sliders, the parameter and palette
// snapshots, presets and reset, the view refresh and the alignment-point
// overlay.
#include "pipeline_fixture.h"
#include "stack_fixture.h"

#include "processing/palettes.h"
#include "processing/params.h"
#include "stacking/ap_grid.h"
#include "widgets/collapsible_box.h"
#include "widgets/histogram.h"
#include "widgets/image_view.h"
#include "widgets/param_slider.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QWheelEvent>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>

#include <atomic>

namespace {

using namespace brennic;
using namespace brennic::testing;
using namespace std::chrono_literals;
using mainwindow::MainWindow;

// Adds what the page tests share: a window with a small disc stack, plus sliders and a palette
// combo that a test makes itself and registers in win.proc, where the page's methods look them up.
struct PageTest : PipelineFixture {
    MainWindow& ready()
    {
        // The window has to exist first, since install is handed only the image and works on the
        // window the fixture holds.
        MainWindow& win = make_faked();
        // The picture is 64 by 48 with the disc's centre at (32, 24) and a radius of 16.
        // RefreshView relies on width and height differing, so that a quarter turn changes the
        // size.
        install(disc_image(64, 48, 32, 24, 16));
        return win;
    }
    // A slider of a tab that is not built here, registered as the page would.
    widgets::ParamSlider* add_slider(MainWindow& win, const char* key)
    {
        // The key must be one that find_param knows, because p is dereferenced straight away for
        // the range, start and scale.
        const processing::ParamSpec* p = processing::find_param(key);
        auto* s = new widgets::ParamSlider(QString::fromLatin1(key), QString::fromLatin1(key), p->lo, p->hi,
                                           p->init, QStringLiteral("{:.2f}"), p->scale);
        // Parenting hands the slider to the window, which deletes it with its other children.
        s->setParent(&win);
        win.proc.sliders.insert(key, s);
        return s;
    }
    QComboBox* add_palettes(MainWindow& win)
    {
        // The window owns the combo. No signal is connected here, so a test that changes the
        // palette and wants the page to react calls schedule_process() itself.
        auto* cb = new QComboBox(&win);
        // Entries go in table order, so a combo index is also an index into PALETTES.
        for (const auto& e : processing::PALETTES)
            cb->addItem(QString::fromStdString(e.name));
        win.proc.palette_cb = cb;
        return cb;
    }
};

// Pins the freshly built page: captions, slider order, label formats and preset entries. Building
// it must neither request processing nor write a setting.
TEST_F(PageTest, Build_TabsSlidersInOrderNoRequestNoSetting)
{
    MainWindow& win = make_faked();
    ASSERT_EQ(win.proc.proc_tabs->count(), 5);
    const char* captions[] = {"Imagen", "Protuberancias", "HDR", "Color", "Correcciones"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(win.proc.proc_tabs->tabText(i), QString::fromUtf8(captions[i]));
    // The order matters as well as the set: the loop below walks the slider map and compares it
    // with this list position by position.
    const char* keys[] = {"sharp_w1",   "raw_blend",  "wden",       "exposure",   "contrast",    "highlights",
                          "shadows",    "whites",     "blacks",     "clarity",    "texture",     "limb_flat",
                          "prom_boost", "prom_detail", "prom_halo", "prom_gap",   "fil_boost",   "fil_detail",
                          "prom_gain",  "prom_trans", "hdr_amount", "hdr_detail", "hdr_radius",  "hdr_bg",
                          "hdr_chroma", "hdr_gamma",  "vib",        "sat",        "gain_r",      "gain_g",
                          "gain_b",     "illum",      "rl_amount",  "rl_sigma",   "rl_iter"};
    // This has to be an ASSERT, because the loop reads keys[i++] once per slider and a longer map
    // would run past the array.
    ASSERT_EQ(win.proc.sliders.size(), std::size(keys));
    std::size_t i = 0;
    for (const auto& [key, s] : win.proc.sliders)
        EXPECT_EQ(key, keys[i++]);
    // Three formats are covered: a plain percentage, a signed value that keeps its plus sign even
    // at zero, and a percentage at zero.
    EXPECT_EQ(win.proc.sliders.get("sharp_w1")->val->text(), QStringLiteral("500 %"));
    EXPECT_EQ(win.proc.sliders.get("contrast")->val->text(), QStringLiteral("+0"));
    EXPECT_EQ(win.proc.sliders.get("wden")->val->text(), QStringLiteral("0 %"));
    // Entry 0 is the prompt and not a preset, so nine entries mean eight presets, the last being
    // the one without adjustments.
    EXPECT_EQ(win.proc.preset_cb->count(), 9);
    EXPECT_EQ(win.proc.preset_cb->itemText(0), QStringLiteral("Preajustes…"));
    EXPECT_EQ(win.proc.preset_cb->itemText(8), QStringLiteral("Original (sin ajustes)"));
    // Several sliders start away from zero, sharp_w1 at 500 for instance. Giving them their start
    // values must not count as a change by the user.
    EXPECT_EQ(win.work._params_ver, 0);
    EXPECT_FALSE(win.proc._proc_timer->isActive());
    // Opening the box by default must leave the setting unwritten; it is stored when the user
    // toggles the box, as the histogram test shows.
    EXPECT_FALSE(window_settings().contains(QStringLiteral("hist_open")));
    EXPECT_TRUE(win.proc.hist_box->expanded());
    // Without a stack a change asks for nothing.
    win.proc.sliders.get("sharp_w1")->sl->setValue(300);
    EXPECT_EQ(win.work._params_ver, 0);
    EXPECT_FALSE(win.proc._proc_timer->isActive());
}

// Everything that needs the disc follows it: the eight sliders, the
// illumination selector and the "Protuberancias" tab.
TEST_F(PageTest, DiscDependentControls_FollowTheDisc)
{
    MainWindow& win = make_faked();
    // The tab is looked up by its caption, so this test keeps working if the tab order changes.
    int prom_tab = -1;
    for (int i = 0; i < win.proc.proc_tabs->count(); ++i)
        if (win.proc.proc_tabs->tabText(i) == QStringLiteral("Protuberancias"))
            prom_tab = i;
    ASSERT_GE(prom_tab, 0);
    const auto expect_all = [&](bool on, const char* when) {
        for (const char* key : {"limb_flat", "prom_boost", "prom_detail", "prom_halo", "fil_boost", "fil_detail",
                                "illum", "prom_gap"}) {
            widgets::ParamSlider* s = win.proc.sliders.get(key);
            ASSERT_NE(s, nullptr) << key;
            // The slider's own state, whatever its tab's.
            EXPECT_EQ(s->isEnabledTo(s->parentWidget()), on) << key << " " << when;
        }
        EXPECT_EQ(win.proc.cb_illum->isEnabledTo(win.proc.cb_illum->parentWidget()), on) << when;
        EXPECT_EQ(win.proc.proc_tabs->isTabEnabled(prom_tab), on) << when;
    };
    // The four steps alternate between disc and no disc, so each one has to change the state the
    // previous one left. A control that is never updated fails at the second step at the latest.
    install(disc_image(200, 200, 100, 100, 60));
    ASSERT_TRUE(win.work._disc);
    expect_all(true, "disc found");
    // An even grey picture has no edge to fit a circle to. The ASSERT makes sure the disc of the
    // previous stack is really gone before the controls are checked.
    install(cv::Mat(60, 60, CV_32F, cv::Scalar(0.5)));
    ASSERT_FALSE(win.work._disc);
    expect_all(false, "no disc");
    // From here the stack stays the same and only the disc changes, so the controls must follow
    // the disc itself and not just the arrival of a new stack.
    win.quality._limb_set_disc(geometry::Disc{30.0, 30.0, 20.0}, true);
    expect_all(true, "disc marked by hand");
    win.quality._limb_set_disc(std::nullopt, false);
    expect_all(false, "disc dropped");
    w->cancel.set();
}

// Holds every slider against one table and then holds the parameter specs against the same table,
// so widget, spec and expectation cannot drift apart unnoticed.
TEST_F(PageTest, Sliders_RangeStartAndScaleOfEveryKey)
{
    MainWindow& win = make_faked();
    // Limits and start are in the parameter's own units, and scale turns them into the integer
    // steps of the Qt slider. For prom_gap, 0 to 3.5 at scale 100 gives 0 to 350, starting at 50.
    struct Row {
        const char* key;
        double lo, hi, init, scale;
    } const table[] = {
        {"sharp_w1", 0, 1000, 500, 1},  {"raw_blend", 0, 100, 0, 1},     {"wden", 0, 100, 0, 1},
        {"exposure", -100, 100, 0, 1},  {"contrast", -100, 100, 0, 1},   {"highlights", -100, 100, 0, 1},
        {"shadows", -100, 100, 0, 1},   {"whites", -100, 100, 0, 1},     {"blacks", -100, 100, 0, 1},
        {"clarity", -100, 100, 0, 1},   {"texture", -100, 100, 0, 1},    {"limb_flat", 0, 100, 0, 1},
        {"prom_boost", 0, 100, 0, 1},   {"prom_detail", 0, 100, 0, 1},   {"prom_halo", 0, 100, 0, 1},
        {"prom_gap", 0.0, 3.5, 0.5, 100}, {"fil_boost", 0, 100, 0, 1},   {"fil_detail", 0, 100, 0, 1},
        {"prom_gain", 10, 400, 100, 1}, {"prom_trans", 1, 30, 4, 1},     {"hdr_amount", 0, 100, 0, 1},
        {"hdr_detail", 0, 100, 0, 1},   {"hdr_radius", 1.0, 10.0, 3.0, 10}, {"hdr_bg", 0, 100, 0, 1},
        {"hdr_chroma", 0, 100, 0, 1},   {"hdr_gamma", 1.0, 2.6, 1.0, 100}, {"vib", -100, 100, 0, 1},
        {"sat", -100, 100, 0, 1},       {"gain_r", 0.0, 8.0, 1.0, 100},  {"gain_g", 0.0, 8.0, 1.0, 100},
        {"gain_b", 0.0, 8.0, 1.0, 100}, {"illum", 0, 100, 0, 1},         {"rl_amount", 0, 100, 0, 1},
        {"rl_sigma", 0.5, 4.0, 1.5, 10}, {"rl_iter", 3, 40, 15, 1},
    };
    // Guards the table[i++] below in the same way as the count check in the build test.
    ASSERT_EQ(win.proc.sliders.size(), std::size(table));
    std::size_t i = 0;
    for (const auto& [key, s] : win.proc.sliders) {
        const Row& r = table[i++];
        SCOPED_TRACE(r.key);
        ASSERT_EQ(key, r.key);
        EXPECT_EQ(s->scale, r.scale);
        EXPECT_EQ(s->init, r.init);
        // Rounding is needed because a product such as 2.6 * 100 is computed in floating point and
        // a plain comparison with an integer could miss by a tiny fraction.
        EXPECT_EQ(s->sl->minimum(), std::lround(r.lo * r.scale));
        EXPECT_EQ(s->sl->maximum(), std::lround(r.hi * r.scale));
        EXPECT_EQ(s->sl->value(), std::lround(r.init * r.scale));
        // Converting back has to return the start exactly: prom_gap's 50 steps divided by 100 give
        // 0.5 again.
        EXPECT_EQ(s->value(), r.init);
        const processing::ParamSpec* spec = processing::find_param(r.key);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->lo, r.lo);
        EXPECT_EQ(spec->hi, r.hi);
        EXPECT_EQ(spec->init, r.init);
        EXPECT_EQ(spec->scale, r.scale);
    }
}

// Scrolling the tab with the wheel must not alter a slider that happens to pass under the pointer.
// Each visible slider of the first tab gets one wheel step without having focus.
TEST_F(PageTest, WheelOverUnfocusedSliders_LeavesTheirValues)
{
    MainWindow& win = make_faked();
    win.resize(900, 420);
    // The window must be shown, since isVisible() below is false for the children of a hidden
    // window and the loop would skip them all.
    win.show();
    install(disc_image(64, 48, 32, 24, 16));
    // The disc is set by hand and the zone state applied, so the sliders that depend on it are
    // enabled whatever the detection made of this small picture. A disabled widget would ignore
    // the wheel and prove nothing.
    win.work._disc = geometry::Disc{32, 24, 16};
    win.quality._apply_zone_state();
    auto* area = qobject_cast<QScrollArea*>(win.proc.proc_tabs->widget(0));
    ASSERT_NE(area, nullptr);
    // Lets the pending show and layout events run, so the widths and heights read below are the
    // final ones.
    QApplication::processEvents();
    int tried = 0;
    for (auto* sl : area->widget()->findChildren<QAbstractSlider*>()) {
        // Scroll bars are QAbstractSliders too, but they are meant to move with the wheel, so they
        // are left out along with hidden sliders.
        if (qobject_cast<QScrollBar*>(sl) || !sl->isVisible())
            continue;
        sl->clearFocus();
        const int v = sl->value();
        const QPointF at(sl->width() / 2.0, sl->height() / 2.0);
        // An angle delta of -120 is one ordinary wheel notch towards the user, enough to move a
        // plain QSlider.
        QWheelEvent e(at, sl->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        // sendEvent delivers the event before it returns, so the value can be compared on the next
        // line.
        QApplication::sendEvent(sl, &e);
        EXPECT_EQ(sl->value(), v);
        ++tried;
    }
    // Without this minimum the test would also pass if the loop had found no slider at all.
    EXPECT_GE(tried, 5);
    w->cancel.set();
}

TEST_F(PageTest, HistogramBox_RememberedClosedAndFilledWhenOpened)
{
    // Must be stored before the window is made, because the box takes its initial state from the
    // setting while the page is built.
    window_settings().setValue(QStringLiteral("hist_open"), false);
    MainWindow& win = make_faked();
    EXPECT_FALSE(win.proc.hist_box->expanded());
    install(disc_image(64, 48, 32, 24, 16));
    // A closed histogram is not computed when a stack arrives. Opening the box below must then
    // fill it from the stack already there, without a new install.
    EXPECT_FALSE(win.proc.hist->_lum.has_value());
    win.proc.hist_box->btn->setChecked(true);
    EXPECT_TRUE(window_settings().value(QStringLiteral("hist_open")).toBool());
    EXPECT_TRUE(win.proc.hist->_lum.has_value());
    win.proc.hist_box->btn->setChecked(false);
    EXPECT_FALSE(window_settings().value(QStringLiteral("hist_open")).toBool());
}

// Checks the snapshot handed to processing: what it zeroes without a disc, when it carries the
// crop, and that changing it leaves the window alone.
TEST_F(PageTest, ProcParams_DiscKeysCorrectionsAndCrop)
{
    MainWindow& win = make_faked();
    // The slider keeps its 40 throughout. Only the snapshot reports 0 while there is no disc, and
    // once a disc is set below the same slider comes through as 40.
    win.proc.sliders.get("limb_flat")->set_silent(40);
    processing::ProcParams p = win._proc_params();
    for (std::string_view k : processing::NO_DISC_ZERO_KEYS)
        EXPECT_EQ(p.get(k), 0.0) << k;
    // Keys outside the disc list keep their start values, which need not be zero: 15 for rl_iter
    // and 100 for prom_gain.
    EXPECT_EQ(p.get("rl_iter"), 15.0);
    EXPECT_EQ(p.get("prom_gain"), 100.0);
    EXPECT_EQ(p.illum_order, 2);
    EXPECT_FALSE(p.preview.has_value());

    win.work._disc = geometry::Disc{32, 24, 16};
    p = win._proc_params();
    EXPECT_EQ(p.get("limb_flat"), 40.0);
    EXPECT_FALSE(p.has("dust"));

    win.work._crop.mode = "manual";
    win.work._crop.rect = std::array<double, 4>{0.1, 0.1, 0.9, 0.9};
    // While the crop is being drawn the snapshot leaves it out, although a manual rectangle is
    // set; it appears again as soon as drawing ends.
    win.proc._crop_draw = true;
    EXPECT_FALSE(win._proc_params().crop.has_value());
    win.proc._crop_draw = false;
    p = win._proc_params();
    ASSERT_TRUE(p.crop.has_value());
    EXPECT_EQ(*p.crop, win.work._crop);
    // The snapshot must hold copies. Writing 99 and 3 into it has to leave the window's own margin
    // at 15 and its turn at 0.
    p.crop->margin = 99;
    p.orient->k = 3;
    EXPECT_EQ(win.work._crop.margin, 15.0);
    EXPECT_EQ(win.work._orient.k, 0);
}

// The cache must return the same table for the same colours and must tell apart reference lists
// that differ in just one inner point.
TEST_F(PageTest, Lut_CustomColoursAndReferenceListsKeyedWhole)
{
    MainWindow& win = make_faked();
    EXPECT_TRUE(win._lut().empty());  // no palette combo yet: grey
    QComboBox* cb = add_palettes(win);
    cb->setCurrentText(QString::fromUtf8(processing::CUSTOM_PALETTE.data()));
    win.proc.custom_rgb = {255, 160, 40};
    // Buffers are compared by address to tell a cached table from a recomputed one. Keeping a and
    // b alive matters: a freed buffer's address could be reused and make the comparison
    // meaningless.
    const cv::Mat a = win._lut();
    win.proc.custom_rgb = {10, 20, 30};
    const cv::Mat b = win._lut();
    win.proc.custom_rgb = {255, 160, 40};
    const cv::Mat a2 = win._lut();
    EXPECT_EQ(a.data, a2.data);
    EXPECT_NE(a.data, b.data);
    const std::size_t cached = win.proc._lut_cache.size();

    cb->setCurrentText(QString::fromUtf8(processing::REF_PALETTE.data()));
    // The reference palette is chosen but no points are set yet, so the table is empty, and the
    // final count shows that this adds nothing to the cache.
    EXPECT_TRUE(win._lut().empty());
    // Same last colour, count and middle colour; they differ only inside.
    processing::PalettePoints one = {
        {0.0, {0, 0, 0}}, {0.25, {200, 0, 0}}, {0.5, {128, 128, 128}}, {0.75, {250, 200, 0}}, {1.0, {255, 255, 255}}};
    processing::PalettePoints two = one;
    // Only the second point changes, from red to blue. A key made from the count, the middle and
    // the last colour would match for both lists and return the wrong table.
    two[1].rgb = {0, 0, 200};
    win.proc.ref_pts = one;
    const cv::Mat r1 = win._lut();
    win.proc.ref_pts = two;
    const cv::Mat r2 = win._lut();
    EXPECT_NE(r1.data, r2.data);
    // Separate buffers could still hold equal values, so the contents are compared as well.
    EXPECT_GT(cv::norm(r1, r2, cv::NORM_INF), 0.1);
    EXPECT_EQ(win.proc._lut_cache.size(), cached + 2);
}

// The preset without adjustments resets some sliders and leaves others as they are, and however
// many it moves it makes a single request.
TEST_F(PageTest, OriginalPreset_OverKeptSliders_OneRequest)
{
    MainWindow& win = ready();
    QComboBox* cb = add_palettes(win);
    cb->setCurrentIndex(3);
    // Three of these four, hdr_bg, illum and prom_gap, must survive the preset, while gain_r must
    // go back to 1.0.
    add_slider(win, "hdr_bg")->set_silent(100);
    add_slider(win, "illum")->set_silent(50);
    add_slider(win, "gain_r")->set_silent(1.40);
    add_slider(win, "prom_gap")->set_silent(1.20);
    win.proc.sliders.get("sharp_w1")->set_silent(300);
    win.proc.sliders.get("clarity")->set_silent(20);
    // Read after the set_silent calls, so only the preset itself can account for the difference.
    const int v0 = win.work._params_ver;
    win.proc._preset_chosen(win.proc.preset_cb->findText(QStringLiteral("Original (sin ajustes)")));
    EXPECT_EQ(win.work._params_ver, v0 + 1);
    EXPECT_EQ(win.proc.sliders.get("sharp_w1")->value(), 0.0);
    EXPECT_EQ(win.proc.sliders.get("raw_blend")->value(), 0.0);
    EXPECT_EQ(win.proc.sliders.get("clarity")->value(), 0.0);
    EXPECT_EQ(win.proc.sliders.get("gain_r")->value(), 1.0);
    EXPECT_EQ(win.proc.sliders.get("hdr_bg")->value(), 100.0);
    EXPECT_EQ(win.proc.sliders.get("illum")->value(), 50.0);
    EXPECT_EQ(win.proc.sliders.get("prom_gap")->value(), 1.2);
    EXPECT_EQ(cb->currentIndex(), 0);
    EXPECT_EQ(win.frame._mode, QStringLiteral("after"));

    // A palette preset from the before view switches to the comparison.
    win.set_mode(QStringLiteral("before"));
    win.proc._preset_chosen(win.proc.preset_cb->findText(QStringLiteral("Hα · protuberancias")));
    // The second preset adds exactly one request more, although it changes the palette, the
    // sliders and the view mode.
    EXPECT_EQ(win.work._params_ver, v0 + 2);
    EXPECT_EQ(cb->currentText(), QStringLiteral("Hα naranja"));
    EXPECT_EQ(win.proc.sliders.get("sharp_w1")->value(), 120.0);
    EXPECT_EQ(win.frame._mode, QStringLiteral("compare"));

    // Entry 0 is only the prompt, so choosing it must not count as a change.
    win.proc._preset_chosen(0);
    EXPECT_EQ(win.work._params_ver, v0 + 2);
}

// The box names a preset only while palette and sliders both match it, and it finds the name again
// when they return to those values.
TEST_F(PageTest, PresetBox_ShowsThePresetWhileTheSettingsEqualIt)
{
    MainWindow& win = ready();
    QComboBox* palettes = add_palettes(win);
    QComboBox* box = win.proc.preset_cb;
    const int idx = box->findText(QStringLiteral("Hα · protuberancias"));
    // findText gives -1 for a missing entry and 0 is the prompt, so a real preset has an index
    // above 0.
    ASSERT_GT(idx, 0);
    win.proc._preset_chosen(idx);
    EXPECT_EQ(box->currentIndex(), idx);
    const QString palette = palettes->currentText();

    // The palette changed by hand: the settings are no longer the preset.
    palettes->setCurrentIndex(palettes->currentIndex() == 0 ? 1 : 0);
    // The palette combo made by this test is not connected to the page, so the request that makes
    // the page compare its settings with the presets is made by hand.
    win.schedule_process();
    EXPECT_EQ(box->currentIndex(), 0);
    // Back to the preset's palette: the preset again.
    palettes->setCurrentText(palette);
    win.schedule_process();
    EXPECT_EQ(box->currentIndex(), idx);
    // A slider moved by hand.
    win.proc.sliders.get("contrast")->sl->setValue(win.proc.sliders.get("contrast")->sl->value() + 5);
    // No call to schedule_process() this time: the slider's own signal has to lead to the
    // comparison.
    EXPECT_EQ(box->currentIndex(), 0);

    // A reopened session with the preset's settings names it.
    win.proc.sliders.get("contrast")->sl->setValue(win.proc.sliders.get("contrast")->sl->value() - 5);
    {
        // Signals are blocked so that putting the box back to the prompt triggers nothing, and
        // only _sync_preset_box() can bring the name back.
        const QSignalBlocker block(box);
        box->setCurrentIndex(0);
    }
    win.proc._sync_preset_box();
    EXPECT_EQ(box->currentIndex(), idx);
}

// Reset returns sliders to their start values, unlike the preset without adjustments: sharp_w1
// goes back to 500 here but to 0 there.
TEST_F(PageTest, Reset_EverySliderBackOneRequest)
{
    MainWindow& win = ready();
    QComboBox* cb = add_palettes(win);
    cb->setCurrentIndex(5);
    add_slider(win, "hdr_bg")->set_silent(100);
    add_slider(win, "rl_iter")->set_silent(30);
    win.proc.sliders.get("texture")->set_silent(-40);
    win.proc.preset_cb->setCurrentIndex(2);
    win.proc.ref_pts = processing::PalettePoints{{0.0, {0, 0, 0}}, {1.0, {255, 255, 255}}};
    // Taken after the setup, so requests caused by choosing a preset entry above do not count.
    const int v0 = win.work._params_ver;
    win.proc.reset_processing();
    EXPECT_EQ(win.work._params_ver, v0 + 1);
    for (const auto& [key, s] : win.proc.sliders)
        EXPECT_EQ(s->value(), s->init) << key;
    EXPECT_EQ(win.proc.sliders.get("rl_iter")->value(), 15.0);
    EXPECT_EQ(win.proc.preset_cb->currentIndex(), 0);
    EXPECT_EQ(cb->currentIndex(), 0);
    // The reference colours belong to the palette choice and must go with it.
    EXPECT_FALSE(win.proc.ref_pts.has_value());
}

// Walks refresh_view through its choices of picture: result, raw stack, limb tool picture or video
// frame, along with the comparison and the region frame.
TEST_F(PageTest, RefreshView_ModesLimbToolAndResults)
{
    MainWindow& win = ready();
    const QImage raw = win.frame._raw_qimg;
    const QImage res = win.frame._proc_qimg;
    ASSERT_FALSE(res.isNull());
    // If the two pictures were equal, the checks below could not tell which one is shown.
    ASSERT_NE(raw, res);

    // Each row gives the mode, whether a result exists, and what the view must then hold. Without
    // a result the raw stack takes its place, so "after" shows raw against raw.
    struct Case {
        const char* mode;
        bool result;
        QImage main, before;
        bool compare;
    };
    const Case cases[] = {
        {"before", true, raw, {}, false},    {"after", true, res, raw, false},
        {"compare", true, res, raw, true},   {"after", false, raw, raw, false},
        {"compare", false, raw, raw, true},
    };
    for (const Case& c : cases) {
        // The fields are set directly and refresh_view called by hand, so the outcome depends on
        // this state alone and not on what set_mode does besides.
        win.frame._proc_qimg = c.result ? res : QImage();
        win.frame._mode = QString::fromLatin1(c.mode);
        win.refresh_view();
        EXPECT_EQ(win.frame.view->main, c.main) << c.mode << c.result;
        EXPECT_EQ(win.frame.view->before, c.before) << c.mode << c.result;
        EXPECT_EQ(win.frame.view->compare, c.compare) << c.mode << c.result;
        EXPECT_FALSE(win.frame.view->show_roi);
    }
    // A result of another size (an older orientation) stays alone until the
    // next one replaces it; a crop is still drawn on the current picture.
    const QImage turned = res.transformed(QTransform().rotate(90));
    for (const char* mode : {"after", "compare"}) {
        win.frame._proc_qimg = turned;
        win.frame._mode = QString::fromLatin1(mode);
        win.refresh_view();
        EXPECT_EQ(win.frame.view->main, turned) << mode;
        EXPECT_TRUE(win.frame.view->before.isNull()) << mode;
        EXPECT_FALSE(win.frame.view->compare) << mode;
        win.proc._crop_draw = true;
        win.refresh_view();
        EXPECT_EQ(win.frame.view->main, raw) << mode;
        win.proc._crop_draw = false;
    }
    win.frame._mode = QStringLiteral("before");
    win.refresh_view();
    EXPECT_EQ(win.frame.view->main, raw);
    win.frame._proc_qimg = res;

    // The limb tool's picture takes precedence over the view mode. The fill value of 7 makes it
    // differ from the pictures used so far.
    win.quality._limb_mode = true;
    win.quality._limb_qimg = QImage(64, 48, QImage::Format_Grayscale8);
    win.quality._limb_qimg.fill(7);
    win.frame._mode = QStringLiteral("before");
    win.refresh_view();
    EXPECT_EQ(win.frame.view->main, win.quality._limb_qimg);
    win.quality._limb_mode = false;

    win.proc._crop_draw = true;
    win.refresh_view();
    EXPECT_TRUE(win.frame.view->show_roi);
    win.proc._crop_draw = false;

    // The frame mode, or no stack, shows the frame.
    win.video._frame_qimg = QImage(32, 24, QImage::Format_Grayscale8);
    win.video._frame_qimg.fill(3);
    // The frame can only be shown with a source present, so a fake one is put in place.
    win.work.ser = std::make_shared<FakeSource>();
    win.frame._mode = QStringLiteral("frame");
    for (int page : {1, 2, 3, 4}) {
        win.frame.pages->setCurrentIndex(page);
        win.refresh_view();
        EXPECT_EQ(win.frame.view->main, win.video._frame_qimg);
        // The frame bar belongs to pages 1 and 2 and is hidden on 3 and 4. isHidden() is used
        // because this window is never shown, which would make isVisible() false on any page.
        EXPECT_EQ(win.video.frame_bar->isHidden(), page >= 3) << page;
        EXPECT_TRUE(win.frame.view->show_roi);
    }
    // With the stack gone, even "after" falls back to the frame. The page is still 4 from the
    // loop, so the bar stays hidden.
    win.work.stack = cv::Mat();
    win.frame._mode = QStringLiteral("after");
    win.refresh_view();
    EXPECT_EQ(win.frame.view->main, win.video._frame_qimg);
    EXPECT_TRUE(win.video.frame_bar->isHidden());
}

// A textured source whose reads are counted and may fail.
class DiscSource : public sources::FrameSource {
public:
    DiscSource()
    {
        path = "/tmp/disc.ser";
        width = 160;
        height = 128;
        n_frames = 4;
    }
    cv::Mat get_frame(int i) const override
    {
        // Counted before the failure check, so a read that throws is counted too.
        ++reads;
        if (fail)
            throw std::runtime_error("lectura fallida");
        // The disc moves one pixel to the right per frame, which puts frame 1 at x = 81, so
        // different frames do not give identical pictures.
        return disc_image(width, height, 80 + i, 64, 50, 11);
    }
    cv::Mat get_raw_frame(int i) const override { return get_frame(i); }
    std::string info() const override { return "disco"; }
    // Mutable because get_frame is const, and atomic so that reads made from another thread are
    // counted correctly.
    mutable std::atomic<int> reads{0};
    std::atomic<bool> fail{false};
};

// Counts source reads to tell a fresh measurement of the alignment points from a cached one, and
// checks the summary text beside the overlay.
TEST_F(PageTest, ApOverlay_CachedRemeasuredAndSummarised)
{
    MainWindow& win = make_faked();
    auto src = std::make_shared<DiscSource>();
    win.work.ser = src;
    win.frame.pages->setCurrentIndex(1);
    win.frame._mode = QStringLiteral("frame");
    win.quality.ap_cb->setCurrentText(QStringLiteral("64"));
    win.quality.shift_sp->setValue(10);
    win.video.cur_idx = 1;
    // Point size, shift and frame are all set before the tick, so switching the overlay on
    // measures once, with the final values.
    win.quality.chk_ap_show->setChecked(true);
    ASSERT_TRUE(win.frame.view->ap_overlay.has_value());
    EXPECT_EQ(src->reads.load(), 1);

    // The expected grid is built from the same frame, size and shift. This reads the source as
    // well, which is why the counter is set back to zero below.
    const stacking::APGrid grid(src->get_frame(1), 64, 10);
    const auto [ny, nx] = grid.shape();
    ASSERT_GT(grid.pos.size(), 0u);
    EXPECT_EQ(win.quality.ap_info->text(),
              QString::number(grid.pos.size()) + QStringLiteral(" APs útiles de ") + QString::number(ny * nx) +
                  QStringLiteral(" de la rejilla (64 px, solapamiento 50 %). Medidos sobre "
                                 "el fotograma 2."));
    const auto first = win.frame.view->ap_overlay->points;
    ASSERT_EQ(first.size(), grid.pos.size());
    // A point is marked square when its row and its column in the grid are both even.
    EXPECT_EQ(first[0].square, grid.pos[0].iy % 2 == 0 && grid.pos[0].ix % 2 == 0);
    src->reads = 0;

    // Another mode clears it; back to the frame it comes from the cache.
    win.work.stack = disc_image(64, 48, 32, 24, 16);
    win.set_mode(QStringLiteral("after"));
    EXPECT_FALSE(win.frame.view->ap_overlay.has_value());
    EXPECT_TRUE(win.quality.ap_info->text().isEmpty());
    win.set_mode(QStringLiteral("frame"));
    ASSERT_TRUE(win.frame.view->ap_overlay.has_value());
    EXPECT_EQ(src->reads.load(), 0);

    // Only the shift changed: measured again, same positions.
    win.quality.shift_sp->setValue(12);
    EXPECT_EQ(src->reads.load(), 1);
    ASSERT_EQ(win.frame.view->ap_overlay->points.size(), first.size());
    EXPECT_EQ(win.frame.view->ap_overlay->points[0].x, first[0].x);

    // A failed measurement keeps the last overlay and summary.
    const QString summary = win.quality.ap_info->text();
    src->fail = true;
    win.quality.shift_sp->setValue(14);
    EXPECT_EQ(win.quality.ap_info->text(), summary);
    ASSERT_TRUE(win.frame.view->ap_overlay.has_value());
    src->fail = false;

    // Another source is measured anew, whatever the key.
    win.quality.shift_sp->setValue(12);
    auto other = std::make_shared<DiscSource>();
    // The new source has the same path, size and frames as the old one, so only its identity can
    // show that the cached grid is not its own.
    win.work.ser = other;
    win.quality._update_ap_overlay();
    EXPECT_EQ(other->reads.load(), 1);

    // Entry 0 means no alignment points: the overlay goes, but the text still explains the choice
    // until the box is unticked.
    win.quality.ap_cb->setCurrentIndex(0);
    EXPECT_FALSE(win.frame.view->ap_overlay.has_value());
    EXPECT_EQ(win.quality.ap_info->text(), QStringLiteral("Sin APs: solo alineación global."));
    win.quality.chk_ap_show->setChecked(false);
    EXPECT_TRUE(win.quality.ap_info->text().isEmpty());
}

}  // namespace
