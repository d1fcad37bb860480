// The prominence layer: fixing, loading, aligning quietly after a new stack,
// the fine alignment, removal, and that a result holding an old layer never
// stays current.
#include "proc_controls_fixture.h"
#include "stack_fixture.h"

#include "geometry/disc_fit.h"
#include "mainwindow/session_meta.h"
#include "sources/session_file.h"
#include "widgets/collapsible_box.h"

#include <opencv2/imgcodecs.hpp>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

namespace {

using namespace brennic;
using namespace brennic::testing;
using namespace std::chrono_literals;
using mainwindow::MainWindow;

// A flat disc with a one-pixel ramp at the limb; at the fit's 0.75 level
// the limb lies a quarter pixel inside r.
cv::Mat flat_disc(int size, double cx, double cy, double r, int channels = 1)
{
    cv::Mat img(size, size, CV_32F);
    for (int y = 0; y < size; ++y) {
        float* row = img.ptr<float>(y);
        for (int x = 0; x < size; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            // Brightness runs from 0.02 outside to 0.80 inside. On the radius itself the ramp is
            // at 0.5, giving 0.41, and it reaches 0.75 at a quarter pixel further in.
            row[x] = static_cast<float>(0.02 + 0.78 * std::clamp(r - d + 0.5, 0.0, 1.0));
        }
    }
    if (channels == 3) {
        cv::Mat c;
        // The channels get different gains, so a colour stack made here never has equal channels
        // by accident.
        cv::merge(std::vector<cv::Mat>{img * 0.8, img, img * 0.9}, c);
        return c;
    }
    return img;
}

// Starts the tests from a window whose stack has a detected disc, centred at (80, 80) with a
// nominal radius of 50.
struct PromTest : ProcControlsTest {
    MainWindow& ready(int channels = 1)
    {
        MainWindow& win = make_window();
        install(flat_disc(160, 80, 80, 50, channels));
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns a reference.
        EXPECT_TRUE(win.work._disc);
        return win;
    }
};

// Follows a layer from fixing to use: the current stack is kept as the source, and the next stack
// with a disc gets it aligned, ticked and sent to processing without any further action.
TEST_F(PromTest, FixThenStack_AlignedQuietlyAndTicked)
{
    MainWindow& win = ready();
    win.proc.sp_pdx->setValue(3.0);
    // Changing the offset starts the alignment timer. It is stopped here so that the later check
    // shows whether fixing itself started it again.
    win.proc._prom_align_timer->stop();
    const int v0 = win.work._params_ver;
    win.proc._prom_fix_current();
    EXPECT_FALSE(win.work._prom_src.empty());
    // The source must own its pixels, or a later change to the stack would alter the layer as
    // well.
    EXPECT_NE(win.work._prom_src.data, win.work.stack.data);
    // _prom_src holds the layer as it was fixed and _prom the version aligned to the current
    // stack, which does not exist until another stack arrives.
    EXPECT_TRUE(win.work._prom.empty());
    EXPECT_EQ(win.proc.sp_pdx->value(), 0.0);
    EXPECT_FALSE(win.proc.chk_prom->isEnabled());
    EXPECT_FALSE(win.proc.chk_prom->isChecked());
    EXPECT_TRUE(win.proc.prom_layer_box->expanded());
    EXPECT_EQ(win.work._params_ver, v0 + 1);
    // Fixing sets the 3.0 offset back to zero, and that change must not be taken for a fine
    // adjustment by the user.
    EXPECT_FALSE(win.proc._prom_align_timer->isActive());

    // Both the centre and the radius differ from the fixed layer, so the alignment has to move and
    // scale it.
    install(flat_disc(160, 84, 76, 48));
    ASSERT_FALSE(win.work._prom.empty());
    EXPECT_EQ(win.work._prom.size(), win.work.stack.size());
    EXPECT_TRUE(win.proc.chk_prom->isEnabled());
    EXPECT_TRUE(win.proc.chk_prom->isChecked());
    EXPECT_TRUE(win.proc.lbl_prom->text().startsWith(QStringLiteral("Capa alineada con el disco (radio ")));
    // Processing runs as a job, so events are pumped until it ends before the last recorded call
    // is examined.
    ASSERT_TRUE(pump_until([&] { return !win.proc._job_running && pipe->count() > 0; }));
    EXPECT_FALSE(pipe->call(pipe->count() - 1).params.prom.empty());
}

// The remove button follows the source layer and not the aligned one: it is already enabled right
// after fixing, while nothing has been aligned yet.
TEST_F(PromTest, ClearButton_OnlyWithALayer)
{
    MainWindow& win = ready();
    ASSERT_NE(win.proc.btn_prom_clear, nullptr);
    EXPECT_FALSE(win.proc.btn_prom_clear->isEnabled());
    win.proc._prom_fix_current();
    EXPECT_TRUE(win.proc.btn_prom_clear->isEnabled());
    win.proc.btn_prom_clear->click();
    EXPECT_TRUE(win.work._prom_src.empty());
    EXPECT_FALSE(win.proc.btn_prom_clear->isEnabled());
    // The status no longer speaks of the layer just removed.
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Sin capa de protuberancias."));
}

// Opening a session that stores only a stack must clear the layer of the previous work along with
// its controls and text.
TEST_F(PromTest, SessionWithoutALayer_LeavesNoLayerControlOn)
{
    MainWindow& win = ready();
    win.proc._prom_fix_current();
    install(flat_disc(160, 84, 76, 48));
    ASSERT_TRUE(win.proc.chk_prom->isChecked());
    ASSERT_TRUE(win.proc.btn_prom_clear->isEnabled());
    win.work._saved_ver = win.work._params_ver;  // nothing to ask about

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sin_capa.qelvor"));
    // The session is written with a default snapshot and a single image, the stack, so nothing in
    // it can bring a layer back.
    sources::write_session_file(path.toStdString(), mainwindow::session_meta_json(mainwindow::SessionSnapshot{}),
                                {{"stack", flat_disc(160, 80, 80, 50)}});
    win.open_work_session(path);
    // The text after << is evaluated only when the check fails, so taking the first box of the
    // list is fine even though the list is normally empty.
    ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    EXPECT_TRUE(win.work._prom_src.empty());
    EXPECT_FALSE(win.proc.btn_prom_clear->isEnabled());
    EXPECT_FALSE(win.proc.chk_prom->isEnabled());
    EXPECT_FALSE(win.proc.chk_prom->isChecked());
    EXPECT_EQ(win.proc.lbl_prom->text(), QStringLiteral("Sin capa de protuberancias."));
}

TEST_F(PromTest, Radii_RoundedInTheText)
{
    MainWindow& win = make_window();
    // The fit at the 0.75 level lands 1.5 px inside this ramp: a layer radius of 912.4.
    win.work._prom_src = flat_disc(1900, 950, 950, 913.9);
    // Confirms the radius the test is built on, so a change in the fit shows up here and not as a
    // puzzling text below.
    ASSERT_NEAR(geometry::fit_disc_circle(win.work._prom_src, 0.75)->R, 912.4, 0.05);
    install(cv::Mat::zeros(120, 120, CV_32F));
    // The stack is black and its disc is set by hand. The pair 912.4 and 904.6 rounds once down
    // and once up, to 912 and 905; cutting off the decimals would give 904.
    win.work._disc = geometry::Disc{60, 60, 904.6};
    win.proc._prom_realign(true);
    EXPECT_EQ(win.proc.lbl_prom->text(), QStringLiteral("Capa alineada con el disco (radio 912 → 905 px)."));
}

// With the argument true the realignment is quiet, yet a layer whose disc cannot be found is still
// reported, since it can never be combined.
TEST_F(PromTest, LayerWithoutDisc_MessageEvenQuiet)
{
    MainWindow& win = ready();
    win.work._prom_src = cv::Mat::zeros(50, 50, CV_32F);
    win.proc._prom_realign(true);
    EXPECT_EQ(win.proc.lbl_prom->text(),
              QStringLiteral("No se ha podido detectar el disco en la capa de protuberancias."));
    EXPECT_TRUE(win.work._prom.empty());
}

// The opposite case: the layer is fine but there is no stack. A quiet call leaves the text as it
// was, and only a loud one says what is needed.
TEST_F(PromTest, NoDiscStack_OnlyLoudRealignSays)
{
    MainWindow& win = make_window();
    win.work._prom_src = flat_disc(160, 80, 80, 50);
    win.proc._prom_realign(true);
    EXPECT_EQ(win.proc.lbl_prom->text(), QStringLiteral("Sin capa de protuberancias."));
    win.proc._prom_realign(false);
    EXPECT_EQ(win.proc.lbl_prom->text(), QStringLiteral("Capa cargada. Falta un apilado de disco para combinarla."));
}

TEST_F(PromTest, ThreeSpinChanges_OneRealignment)
{
    MainWindow& win = ready();
    win.work._prom_src = flat_disc(160, 80, 80, 50);
    win.proc._prom_realign(true);
    // Waits for the processing caused by the first alignment, so the version read next stands
    // still until the offsets change.
    ASSERT_TRUE(pump_until([&] { return !win.proc._job_running && !win.proc._proc_timer->isActive(); }));
    const int v0 = win.work._params_ver;
    win.proc.sp_pdx->setValue(1.0);
    win.proc.sp_pdx->setValue(1.25);
    // The three changes fall within one timer interval, so they must end in a single realignment
    // and a single request.
    win.proc.sp_pdy->setValue(-2.0);
    EXPECT_TRUE(win.proc._prom_align_timer->isActive());
    EXPECT_EQ(win.proc._prom_align_timer->interval(), 200);
    // Twice the timer's 200 ms, enough for it to fire and for a second, unwanted realignment to
    // show.
    pump_for(400ms);
    EXPECT_EQ(win.work._params_ver, v0 + 1);
}

// A layer with one channel must be spread evenly over the three of the stack, so that it adds no
// colour of its own.
TEST_F(PromTest, GreyLayerOnColourStack_EqualChannels)
{
    MainWindow& win = ready(3);
    win.work._prom_src = flat_disc(160, 80, 80, 50);
    win.proc._prom_realign(true);
    ASSERT_EQ(win.work._prom.channels(), 3);
    std::vector<cv::Mat> ch;
    cv::split(win.work._prom, ch);
    EXPECT_EQ(cv::norm(ch[0], ch[1], cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(ch[0], ch[2], cv::NORM_INF), 0.0);
    // Equal channels could also mean an empty layer, so the first one must hold real brightness.
    EXPECT_GT(cv::norm(ch[0], cv::NORM_INF), 0.5);
}

// After a layer in use is fixed anew, a result computed with the old one must not be handed out as
// the current picture.
TEST_F(PromTest, FixingWhileInUse_SavedImageHasNoOldLayer)
{
    MainWindow& win = ready();
    win.work._prom_src = flat_disc(160, 80, 80, 50);
    win.proc._prom_realign(false);
    ASSERT_TRUE(win.proc.chk_prom->isChecked());
    // The finished result has to match the latest version first. Otherwise the new call below
    // could simply be work still pending and not a result of fixing.
    ASSERT_TRUE(pump_until([&] {
        return !win.proc._job_running && !win.proc._proc_timer->isActive() &&
               win.work._processed_ver == win.work._params_ver;
    }));
    ASSERT_FALSE(pipe->call(pipe->count() - 1).params.prom.empty());
    win.proc._prom_fix_current();
    const std::size_t n = pipe->count();
    const cv::Mat out = win.get_processed_sync();
    ASSERT_FALSE(out.empty());
    // A grown count proves that the picture was computed again and not taken from the earlier
    // result.
    ASSERT_GT(pipe->count(), n);
    EXPECT_TRUE(pipe->call(pipe->count() - 1).params.prom.empty());
}

// When the new source has no disc, the aligned layer of the old one must go too, and processing
// must run again so that the picture loses it.
TEST_F(PromTest, LoudRealignDroppingTheLayer_RequestsProcessing)
{
    MainWindow& win = ready();
    win.work._prom_src = flat_disc(160, 80, 80, 50);
    win.proc._prom_realign(true);
    ASSERT_FALSE(win.work._prom.empty());
    win.work._prom_src = cv::Mat::zeros(60, 60, CV_32F);
    const int v0 = win.work._params_ver;
    win.proc._prom_realign(false);
    EXPECT_TRUE(win.work._prom.empty());
    EXPECT_EQ(win.work._params_ver, v0 + 1);
    EXPECT_TRUE(win.proc.chk_prom->isChecked()) << "the tick stays";
}

// Removing the layer puts the fine alignment back to neutral, which is 100 for the scale, and
// costs one request. The choice to show only the layer is kept.
TEST_F(PromTest, Clear_NeutralSpinsNoTimerOneRequest)
{
    MainWindow& win = ready();
    win.work._prom_src = flat_disc(160, 80, 80, 50);
    win.proc._prom_realign(true);
    win.proc.chk_prom_only->setChecked(true);
    {
        // Blocked so that the new scale does not start the alignment timer; an active timer at the
        // end could then only come from the removal.
        const QSignalBlocker b(win.proc.sp_psc);
        win.proc.sp_psc->setValue(103.0);
    }
    const int v0 = win.work._params_ver;
    win.proc._prom_clear();
    EXPECT_TRUE(win.work._prom_src.empty());
    EXPECT_TRUE(win.work._prom.empty());
    EXPECT_EQ(win.proc.sp_psc->value(), 100.0);
    EXPECT_FALSE(win.proc._prom_align_timer->isActive());
    EXPECT_FALSE(win.proc.chk_prom->isEnabled());
    EXPECT_FALSE(win.proc.chk_prom->isChecked());
    EXPECT_TRUE(win.proc.chk_prom_only->isChecked());
    EXPECT_EQ(win.proc.lbl_prom->text(), QStringLiteral("Sin capa de protuberancias."));
    EXPECT_EQ(win.work._params_ver, v0 + 1);
}

// A file that is not an image gives one error box and leaves the layer in use untouched.
TEST_F(PromTest, LoadUnreadableFile_ErrorKeepsLayer)
{
    MainWindow& win = ready();
    QTemporaryDir dir;
    const QString bad = dir.filePath(QStringLiteral("capa.png"));
    {
        // The inner block closes the file, so its contents are on disk before the load reads them.
        QFile f(bad);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("no soy una imagen");
    }
    win.work._prom_src = flat_disc(160, 80, 80, 50);
    win.proc._prom_realign(true);
    const cv::Mat kept = win.work._prom;
    // Queues the path that the file dialog will answer with.
    answers->open_files.push_back(bad);
    win.proc._prom_load_file();
    const auto boxes = calls("critical");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Error"));
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("No se ha podido leer la imagen: ")));
    // The same buffer address shows that the layer was neither replaced nor aligned again.
    EXPECT_EQ(win.work._prom.data, kept.data);
}

TEST_F(PromTest, LoadFileButton_LayerAlignedTickedAndProcessed)
{
    MainWindow& win = ready();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("capa_raw.png"));
    cv::Mat u16;
    // Stored as 16-bit whole numbers, so the brightness from 0 to 1 is stretched to 0 to 65535
    // before writing.
    flat_disc(150, 70, 78, 52).convertTo(u16, CV_16U, 65535.0);
    ASSERT_TRUE(cv::imwrite(path.toStdString(), u16));
    answers->open_files.push_back(path);
    const int v0 = win.work._params_ver;
    button(QStringLiteral("Cargar un archivo…"))->click();
    ASSERT_EQ(calls("open").size(), 1u);
    EXPECT_EQ(calls("open")[0].title, QStringLiteral("Apilado de protuberancias"));
    EXPECT_TRUE(calls("critical").empty());
    EXPECT_EQ(win.work._prom_src.size(), cv::Size(150, 150));
    ASSERT_EQ(win.work._prom.size(), win.work.stack.size());
    // The layer's disc now lies on the stack's disc.
    const auto moved = geometry::fit_disc_circle(win.work._prom, 0.75);
    ASSERT_TRUE(moved);
    EXPECT_NEAR(moved->cx, win.work._disc->cx, 0.3);
    EXPECT_NEAR(moved->cy, win.work._disc->cy, 0.3);
    EXPECT_NEAR(moved->R, win.work._disc->R, 0.3);
    EXPECT_TRUE(win.proc.chk_prom->isEnabled());
    EXPECT_TRUE(win.proc.chk_prom->isChecked());
    // The expected radius comes from the same fit: about a quarter pixel inside 52, which rounds
    // to 52. The stack's own radius, just inside 50, likewise appears as 50.
    const long layer_r = std::lround(geometry::fit_disc_circle(flat_disc(150, 70, 78, 52), 0.75)->R);
    EXPECT_EQ(win.proc.lbl_prom->text(), QStringLiteral("Capa alineada con el disco (radio ") +
                                             QString::number(layer_r) + QStringLiteral(" → 50 px)."));
    EXPECT_EQ(win.work._params_ver, v0 + 1);
    ASSERT_TRUE(pump_until([&] { return !win.proc._job_running && win.work._processed_ver == win.work._params_ver; }));
    // The job receives the layer's buffer itself and not a copy, hence the comparison of
    // addresses.
    EXPECT_EQ(pipe->call(pipe->count() - 1).params.prom.data, win.work._prom.data);
}

TEST_F(PromTest, ResetAlignmentButton_ZeroesTheSpinsAndRealigns)
{
    MainWindow& win = ready();
    win.work._prom_src = flat_disc(160, 84, 76, 48);
    win.proc._prom_realign(true);
    // A deep copy of the layer as aligned without offsets, to compare with after the reset.
    const cv::Mat automatic = win.work._prom.clone();
    for (auto [sp, v] : {std::pair{win.proc.sp_pdx, 5.0}, {win.proc.sp_pdy, -3.0}, {win.proc.sp_psc, 104.0}}) {
        const QSignalBlocker b(sp);
        sp->setValue(v);
    }
    win.proc._prom_realign(true);
    // Proves that the offsets really moved the layer; without that, the reset could pass by doing
    // nothing.
    ASSERT_GT(cv::norm(win.work._prom, automatic, cv::NORM_INF), 0.1);
    const int v0 = win.work._params_ver;
    button(QStringLiteral("Reiniciar la alineación"))->click();
    EXPECT_EQ(win.proc.sp_pdx->value(), 0.0);
    EXPECT_EQ(win.proc.sp_pdy->value(), 0.0);
    EXPECT_EQ(win.proc.sp_psc->value(), 100.0);
    EXPECT_FALSE(win.proc._prom_align_timer->isActive());
    // Neutral offsets on the same source and stack must give the very same pixels, so no tolerance
    // is allowed.
    EXPECT_EQ(cv::norm(win.work._prom, automatic, cv::NORM_INF), 0.0);
    EXPECT_EQ(win.work._params_ver, v0 + 1);
}

TEST_F(PromTest, OnlyTheLayerToggled_EachPreviewCarriesTheChoice)
{
    MainWindow& win = ready();
    win.work._prom_src = flat_disc(160, 80, 80, 50);
    win.proc._prom_realign(false);
    ASSERT_TRUE(pump_until([&] { return !win.proc._job_running && win.work._processed_ver == win.work._params_ver; }));
    // Both directions are tried, and each click must make one request whose parameters carry the
    // new choice while the layer itself stays in them.
    for (bool only : {true, false}) {
        const int v0 = win.work._params_ver;
        win.proc.chk_prom_only->click();
        EXPECT_EQ(win.proc.chk_prom_only->isChecked(), only);
        EXPECT_EQ(win.work._params_ver, v0 + 1);
        EXPECT_EQ(win.proc._proc_timer->interval(), 120);
        ASSERT_TRUE(
            pump_until([&] { return !win.proc._job_running && win.work._processed_ver == win.work._params_ver; }));
        const auto call = pipe->call(pipe->count() - 1);
        EXPECT_EQ(call.params.prom_only, only);
        EXPECT_FALSE(call.params.prom.empty());
    }
}

// The file dialog opens in the folder last used for sources, and the layer-only box is enabled
// only while a layer is there and ticked for use.
TEST_F(PromTest, LoadFile_StartsInTheSourcesFolder_LayerOnlyToggleFollowsTheLayer)
{
    MainWindow& win = ready();
    EXPECT_FALSE(win.proc.chk_prom_only->isEnabled());  // no layer yet
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("capa.png"));
    cv::Mat u16;
    cv::Mat(flat_disc(160, 80, 80, 50) * 65535.0).convertTo(u16, CV_16U);
    ASSERT_TRUE(cv::imwrite(file.toStdString(), u16));
    window_settings().setValue("last_dir", dir.path());
    answers->open_files.push_back(file);
    win.proc._prom_load_file();
    ASSERT_FALSE(answers->open_dirs.empty());
    EXPECT_EQ(answers->open_dirs.back(), dir.path());
    ASSERT_FALSE(win.work._prom.empty());
    EXPECT_TRUE(win.proc.chk_prom_only->isEnabled());
    win.proc.chk_prom->setChecked(false);  // a layer not in use: nothing for «Solo la capa» to show
    EXPECT_FALSE(win.proc.chk_prom_only->isEnabled());
    win.proc.chk_prom->setChecked(true);
    EXPECT_TRUE(win.proc.chk_prom_only->isEnabled());
    win.proc._prom_clear();
    EXPECT_FALSE(win.proc.chk_prom_only->isEnabled());
}

}  // namespace
