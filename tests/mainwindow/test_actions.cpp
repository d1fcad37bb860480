/*
 * Drives the batch, mosaic, community and SFTP actions of a main window and checks what the user
 * is shown and what state the work is left in. Tests write straight into win.work to reach a
 * starting state without analysing or stacking, call the action, then read the window back. Dialog
 * calls land in a log shared with the window and read through calls(), while dlg->on_exec plays
 * the user inside a dialog. The log keeps growing, so a test with several steps clears it before
 * counting again. Mosaic tests write real panel images into a temporary folder, because the build
 * reads them from disc.
 */
#include "actions_fixture.h"

#include "annotation/annotator_page.h"
#include "core/errors.h"
#include "batch/batch_dialog.h"
#include "batch/batch_engine.h"
#include "mainwindow/action_helpers.h"
#include "mainwindow/mosaic_dialog.h"
#include "publishing/community_dialog.h"
#include "publishing/sftp_client.h"
#include "publishing/sftp_dialog.h"
#include "sources/session_file.h"
#include "tests/support/mosaic_fixture.h"
#include "widgets/elided_label.h"
#include "widgets/image_view.h"
#include "widgets/param_slider.h"
#include "widgets/bridge.h"

#include <opencv2/imgcodecs.hpp>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include <functional>
#include <random>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;
using mainwindow::MosaicDialog;

namespace {

// Adds the state the batch and video-panel actions ask for: source, grades and stack together.
// They are assigned directly, so no analysis or stacking job runs and the window is not busy
// afterwards.
struct ActionsTest : ActionFixture {
    // A window with an open source at `path`, graded and stacked.
    MainWindow& with_template(const std::string& path)
    {
        MainWindow& win = make_actions();
        auto src = std::make_shared<FakeSource>(10);
        src->path = path;
        win.work.ser = src;
        // Ten grades, to go with the 10 the source was made with.
        win.work.quality = std::vector<double>(10, 1.0);
        win.work.stack = cv::Mat(24, 32, CV_32F, cv::Scalar(0.5));
        return win;
    }
};

// ---- batch ----

TEST_F(ActionsTest, OpenBatch_RefusesWhileBusyOrWithoutTemplate)
{
    // The template is complete here, so the held job is the only thing left that can cause the
    // refusal.
    MainWindow& win = with_template("/tmp/obs/video.ser");
    hold_job(win);
    win.open_batch();
    ASSERT_EQ(calls("information").size(), 1u);
    EXPECT_EQ(calls("information")[0].title, QStringLiteral("Ocupado"));
    EXPECT_TRUE(calls("exec").empty());
    // Released before the next part, so that the refusals below can only come from the missing
    // piece.
    end_job(win);

    // Missing any of source, grades and stack: after a work session there
    // is a stack but no source.
    for (int missing = 0; missing < 3; ++missing) {
        // Every round starts from a complete template and takes away exactly one piece, which
        // shows that each of the three is required by itself. The log is cleared so that the count
        // of one message belongs to this round alone.
        MainWindow& w2 = with_template("/tmp/obs/video.ser");
        log->clear();
        if (missing == 0)
            w2.work.ser.reset();
        else if (missing == 1)
            w2.work.quality.reset();
        else
            w2.work.stack = cv::Mat();
        w2.open_batch();
        ASSERT_EQ(calls("information").size(), 1u) << missing;
        EXPECT_EQ(calls("information")[0].title, QStringLiteral("Falta la plantilla"));
        EXPECT_TRUE(calls("exec").empty());
    }
}

TEST_F(ActionsTest, OpenBatch_InputFolderAndSnapshot)
{
    QTemporaryDir root;
    // Only the frames folder really exists. The recording is just a path on a fake source and is
    // never written.
    QDir(root.path()).mkpath(QStringLiteral("obs/frames"));
    const QString obs = root.path() + QStringLiteral("/obs");
    struct Case {
        QString source;
        QString in_dir;
    };
    // The input folder is the parent of the source, whether that is a file or a folder of frames.
    // A trailing slash must not count as a level: "obs/frames/" gives "obs", not "obs/frames". In
    // the root the parent is "/" itself.
    for (const Case& k : {Case{obs + QStringLiteral("/video_0012.ser"), obs},
                          Case{obs + QStringLiteral("/frames"), obs}, Case{obs + QStringLiteral("/frames/"), obs},
                          // A path without a folder part gives no folder, not ".".
                          Case{QStringLiteral("video.ser"), QString()}, Case{QStringLiteral("frames/"), QString()},
                          Case{QStringLiteral("/video.ser"), QStringLiteral("/")}}) {
        MainWindow& win = with_template(k.source.toStdString());
        QString seen_in;
        std::string tmpl;
        bool adopts = false;
        // The values are copied out while the dialog is running, since it belongs to open_batch
        // and is not reachable afterwards. The callback captures this round's locals by reference,
        // so it has to be set anew in each round before open_batch.
        dlg->on_exec = [&](QDialog& d) {
            auto* b = dynamic_cast<batch::BatchDialog*>(&d);
            // ASSERT_* returns without a value and cannot be used in a lambda that returns a
            // dialog code, hence EXPECT_NE followed by a plain null test.
            EXPECT_NE(b, nullptr);
            if (b) {
                seen_in = b->ed_in->text();
                tmpl = b->cfg->template_name;
                adopts = static_cast<bool>(b->adopt_worker);
            }
            return QDialog::Rejected;
        };
        win.open_batch();
        EXPECT_EQ(seen_in, k.in_dir) << k.source.toStdString();
        // The dialog has to be given the same template name that a snapshot of the window yields
        // now.
        EXPECT_EQ(tmpl, win.snapshot_batch_config().template_name);
        EXPECT_TRUE(adopts);
    }
}

// ---- mosaic dialog ----

TEST_F(ActionsTest, MosaicDialog_ListRules)
{
    prepare();
    RecordingDialogs rec(log);
    MosaicDialog d(nullptr, rec, QString(), true);
    d.sync();
    EXPECT_EQ(d.lst->count(), 0);
    // A mosaic needs two panels: the button stays off with none and with one, comes on with the
    // second, and goes off again further down when removal leaves one.
    EXPECT_FALSE(d.b_go->isEnabled());
    d.add({QStringLiteral("/p/a.tif")}, QStringLiteral("image"));
    EXPECT_FALSE(d.b_go->isEnabled());
    // Duplicates within a selection and across selections, empty paths, and a
    // known image offered again as a video: all ignored.
    d.add({QStringLiteral("/p/b.ser"), QStringLiteral("/p/b.ser"), QString(), QStringLiteral("/p/a.tif")},
          QStringLiteral("video"));
    // Four entries were offered and one was new, so the list goes from one row to two.
    ASSERT_EQ(d.lst->count(), 2);
    EXPECT_TRUE(d.b_go->isEnabled());
    // The kind given first wins: offering a.tif again among videos must not turn it into one.
    EXPECT_EQ(d.kinds.at(QStringLiteral("/p/a.tif")), QStringLiteral("image"));
    EXPECT_EQ(d.kinds.at(QStringLiteral("/p/b.ser")), QStringLiteral("video"));
    EXPECT_EQ(d.lst->item(0)->text(), QStringLiteral("🖼  a.tif"));
    EXPECT_EQ(d.lst->item(1)->text(), QStringLiteral("🎞  b.ser"));
    EXPECT_EQ(d.lst->item(1)->toolTip(), QStringLiteral("/p/b.ser"));
    EXPECT_EQ(d.paths(), (QStringList{QStringLiteral("/p/a.tif"), QStringLiteral("/p/b.ser")}));

    // "Quitar" with nothing selected changes nothing.
    d.lst->clearSelection();
    d.remove();
    EXPECT_EQ(d.lst->count(), 2);
    d.add({QStringLiteral("/p/c.png")}, QStringLiteral("image"));
    d.lst->item(0)->setSelected(true);
    // Rows 0 and 2 are chosen because they are not adjacent. Taking out row 0 moves c.png from row
    // 2 to row 1, so a removal by stale row numbers would drop the wrong panel or miss one.
    d.lst->item(2)->setSelected(true);
    d.remove();
    ASSERT_EQ(d.lst->count(), 1);
    EXPECT_FALSE(d.b_go->isEnabled());
    // The kinds follow the list: an entry left behind for a removed path would make this 3 instead
    // of 1.
    EXPECT_EQ(d.kinds.size(), 1u);
    EXPECT_EQ(d.kinds.count(QStringLiteral("/p/b.ser")), 1u);
    // Removed and added again: at the end.
    d.add({QStringLiteral("/p/a.tif")}, QStringLiteral("image"));
    EXPECT_EQ(d.paths(), (QStringList{QStringLiteral("/p/b.ser"), QStringLiteral("/p/a.tif")}));
}

TEST_F(ActionsTest, MosaicDialog_FileDialogsAndVideoAvailability)
{
    for (const bool ready : {false, true}) {
        MainWindow& win = make_actions();
        if (ready) {
            win.work.ser = std::make_shared<FakeSource>(10);
            win.work.quality = std::vector<double>(10, 1.0);
            win.work.stack = cv::Mat(24, 32, CV_32F, cv::Scalar(0.5));
        }
        // Answers for two openings of the file dialog: first two files, then an empty list, which
        // stands for cancelling.
        dlg->open_many = {{QStringLiteral("/p/a.tif"), QStringLiteral("/p/b.tif")}, {}};
        // Guards against a silent pass: if open_mosaic never ran the dialog, none of the checks in
        // the callback would have been made.
        bool checked = false;
        dlg->on_exec = [&](QDialog& d) {
            auto* m = dynamic_cast<MosaicDialog*>(&d);
            EXPECT_NE(m, nullptr);
            if (!m)
                return QDialog::Rejected;
            checked = true;
            EXPECT_EQ(m->windowTitle(), QStringLiteral("Crear un mosaico"));
            EXPECT_EQ(m->b_vid->isEnabled(), ready);
            EXPECT_TRUE(m->b_vid->toolTip().startsWith(ready ? QStringLiteral("Cada vídeo se apila")
                                                             : QStringLiteral("Para añadir vídeos, primero")));
            // The hint has no member of its own to look at, so the labels are searched for its
            // exact text. It must be there only while videos cannot be added.
            bool hint = false;
            for (QLabel* l : m->findChildren<QLabel*>())
                hint |= l->text() == QStringLiteral("Para usar vídeos directamente, antes analiza y apila uno de "
                                                    "los paneles.");
            EXPECT_EQ(hint, !ready);
            EXPECT_FALSE(m->b_go->isEnabled());
            m->b_img->click();
            EXPECT_EQ(m->lst->count(), 2);
            EXPECT_TRUE(m->b_go->isEnabled());
            m->b_img->click();  // cancelled
            EXPECT_EQ(m->lst->count(), 2);
            return QDialog::Rejected;
        };
        win.open_mosaic();
        EXPECT_TRUE(checked);
        // One call for each click on the image button, the cancelled one included.
        ASSERT_EQ(calls("open_many").size(), 2u);
        EXPECT_EQ(calls("open_many")[0].title, QStringLiteral("Paneles: imágenes apiladas"));
        // Cancelled: the window is untouched.
        EXPECT_EQ(win.work._stack_tag, QString());
        log->clear();
    }
}

TEST_F(ActionsTest, MosaicDialog_VideoTest)
{
    // The map holds a video for both calls. Only the paths asked about count, so a leftover kind
    // for an unlisted path must not make the mosaic one with videos.
    const std::map<QString, QString> kinds = {{QStringLiteral("a"), QStringLiteral("image")},
                                              {QStringLiteral("v"), QStringLiteral("video")}};
    EXPECT_FALSE(mainwindow::mosaic_has_video({QStringLiteral("a")}, kinds));
    EXPECT_TRUE(mainwindow::mosaic_has_video({QStringLiteral("a"), QStringLiteral("v")}, kinds));
}

// ---- mosaic progress ----

TEST_F(ActionsTest, MosaicProgress_Slices)
{
    struct Case {
        int k, nv;
        double f;
        int i;
        const char* text;
    };
    // The panels share the first 600 of 1000 steps equally: i = 600 * (k + f) / nv. Panel 2 of 3
    // at half way gives 600 * 1.5 / 3 = 300, and the last panel at 1.0 ends on 600. Panel 2 of 2
    // at half way would be 450 exactly; the expected 449 pins a floating-point value just below it
    // that is cut, not rounded.
    for (const Case& c : {Case{0, 2, 0.5, 150, "Panel 1/2 · leyendo"}, Case{1, 2, 0.5, 449, "Panel 2/2 · leyendo"},
                          Case{1, 3, 0.5, 300, "Panel 2/3 · leyendo"}, Case{2, 3, 1.0, 600, "Panel 3/3 · leyendo"}}) {
        mainwindow::HeavyProgress prog(1000);
        mainwindow::mosaic_panel_progress(prog, c.k, c.nv)(c.f, "leyendo");
        EXPECT_EQ(prog.i(), c.i) << c.k << "/" << c.nv;
        EXPECT_EQ(prog.text(), QString::fromUtf8(c.text));
        EXPECT_EQ(prog.n(), 1000);
    }
    mainwindow::HeavyProgress prog(1000);
    const ProgressFn pr2 = mainwindow::mosaic_stitch_progress(prog);
    // The stitching takes over where the panels end and fills the other 400 steps: 600 + 400 * 0.5
    // = 800. The text passes through without a panel number.
    for (const auto& [f, i] : {std::pair{0.0, 600}, std::pair{0.5, 800}, std::pair{1.0, 1000}}) {
        pr2(f, "Fusionando");
        EXPECT_EQ(prog.i(), i) << f;
        EXPECT_EQ(prog.text(), QStringLiteral("Fusionando"));
    }
}

// ---- mosaic build ----

// Panels written as images in a folder of their own, with their kinds.
struct PanelFiles {
    // Names count from 1, and the test of the window's texts expects "panel_1, panel_2" from them.
    explicit PanelFiles(const std::vector<cv::Mat>& panels)
    {
        for (std::size_t k = 0; k < panels.size(); ++k) {
            const QString p = dir.path() + QStringLiteral("/panel_%1.tif").arg(k + 1);
            // ASSERT_* cannot be used in a constructor, so a failed write is recorded here and the
            // test goes on.
            EXPECT_TRUE(cv::imwrite(p.toStdString(), panels[k]));
            paths << p;
            kinds[p] = QStringLiteral("image");
        }
    }
    // Deletes the folder when the struct goes out of scope, so a PanelFiles has to outlive every
    // use of its paths.
    QTemporaryDir dir;
    QStringList paths;
    std::map<QString, QString> kinds;
};

const batch::testing::MosaicFixture& two_panels()
{
    // Built on first use and then shared by the tests of this program, which saves making the
    // panels again. Callers get a const reference and must leave the pixels alone, as copies of a
    // cv::Mat share them.
    static const batch::testing::MosaicFixture fx =
        batch::testing::grid_mosaic(2, 1, cv::Size(360, 300), 0.4, false);
    return fx;
}

TEST_F(ActionsTest, MosaicBuild_InstallsTheMosaic)
{
    const PanelFiles files(two_panels().panels);
    MainWindow& win = make_actions();
    win.work._session_stem = QStringLiteral("sesion_vieja");
    win.work._stack_tag = QStringLiteral("ap64");
    // A timed recording still open: it names nothing of the mosaic.
    auto rec = std::make_shared<FakeSource>();
    rec->date_utc = "2021-06-21 10:30:00 UTC";
    rec->path = "/x/grabacion.ser";
    win.work.ser = rec;
    // Makes sure that the open recording does name the report before the build. Without this the
    // later check that the name is gone could pass for nothing.
    ASSERT_EQ(win._report_stem(), QStringLiteral("informe_210621_1030"));
    int snapshots = 0;
    // Counts how often the window's processing settings are captured. Panels that are all images
    // need no stacking, so the count has to stay at zero.
    win._processing_snapshot = [&] {
        ++snapshots;
        return MainWindow::ProcessingSnapshot{};
    };
    win._build_mosaic(files.paths, files.kinds);
    ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    EXPECT_EQ(snapshots, 0);
    ASSERT_FALSE(win.work.stack.empty());
    EXPECT_EQ(win.work._stack_tag, QStringLiteral("mosaico"));
    // Its coverage goes with the processing, for the filament step.
    ASSERT_EQ(win.work._stack_cover.size(), win.work.stack.size());
    // Comparing the data pointers shows that the parameters refer to the very same coverage
    // buffer, not merely to one with equal values.
    EXPECT_EQ(win._proc_params().cover.data, win.work._stack_cover.data);
    EXPECT_TRUE(win.work._session_stem.isEmpty());
    EXPECT_FALSE(win.work._stack_origin.from_source);
    EXPECT_TRUE(win.work._stack_origin.path.isEmpty());
    EXPECT_FALSE(win.annotation._pending_annot.has_value());
    // It exists nowhere on disc: unsaved work until written.
    EXPECT_NE(win.work._saved_ver, win.work._params_ver);
    // Only the processed picture counts as unsaved. The annotations start clean on the new stack.
    EXPECT_FALSE(win.annotation.annot->is_dirty());
    const QString size = QStringLiteral("%1×%2").arg(win.work.stack.cols).arg(win.work.stack.rows);
    EXPECT_TRUE(win.windowTitle().startsWith(QStringLiteral("Mosaico de 2 paneles — ")));
    EXPECT_FALSE(win._report_stem().startsWith(QStringLiteral("informe_210621"))) << win._report_stem().toStdString();
    EXPECT_EQ(win.video.info_lbl->text(),
              QStringLiteral("Mosaico de 2 paneles  ·  ") + size + QStringLiteral("\npanel_1, panel_2"));
    const QString status = win.frame.status_lbl->text();
    EXPECT_TRUE(status.startsWith(QStringLiteral("Mosaico de 2 paneles creado (") + size +
                                  QStringLiteral(" px, referencia: panel_")))
        << status.toStdString();
    // Whether this small mosaic shows a whole disc is not fixed by the test. What matters is that
    // the sentence appears exactly when the work is marked as having no disc.
    EXPECT_EQ(status.contains(QStringLiteral(" No se ve el disco entero: se procesa como una zona.")),
              win.work._nodisc);
    // The folder of the panels becomes the starting folder for later file dialogs.
    EXPECT_EQ(win.settings.value(QStringLiteral("last_dir")).toString(), QDir(files.dir.path()).absolutePath());
    // Its session names no recording as where it came from.
    const QString session = files.dir.path() + QStringLiteral("/mosaico.qelvor");
    win.save_work_session(session);
    ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    const sources::SessionData d = sources::read_session_file(session.toStdString());
    // The fake recording is still open at this point, so an empty source proves that the session
    // follows the stack's origin and not win.work.ser.
    EXPECT_EQ(d.meta["source"].get<std::string>(), "");
    EXPECT_EQ(d.meta["source_info"].get<std::string>(), win.video.info_lbl->text().toStdString());
}

TEST_F(ActionsTest, MosaicBuild_DropsWhatBelongsToAnotherStack)
{
    const PanelFiles files(two_panels().panels);
    MainWindow& win = make_actions();
    // These controls are pointers that are used without further tests below, so the test stops
    // here if one is missing.
    ASSERT_TRUE(win.proc.sp_pdx && win.proc.sp_pdy && win.proc.sp_psc && win.proc.chk_prom);
    // The previous work: a prominence layer fixed from another stack,
    // aligned by hand and in use, and a limb marked by hand.
    win.work.stack = cv::Mat(300, 300, CV_32F, cv::Scalar(0.4));
    win.work._prom_src = cv::Mat(300, 300, CV_32F, cv::Scalar(0.7));
    win.work._prom = win.work._prom_src.clone();
    win.proc.sp_pdx->setValue(3.0);
    win.proc.sp_pdy->setValue(-2.0);
    win.proc.sp_psc->setValue(104.0);
    win.proc.chk_prom->setEnabled(true);
    win.proc.chk_prom->setChecked(true);
    win.work._disc = geometry::Disc{150, 150, 120};
    win.work._disc_manual = true;
    ASSERT_FALSE(win.proc.sliders.empty());
    widgets::ParamSlider* kept = win.proc.sliders.begin()->second;
    // Picks an end of the range that differs from the present value: the maximum, or the minimum
    // if the slider is already there. A reset to the starting value would then be noticed at the
    // end.
    const int level = kept->sl->value() == kept->sl->maximum() ? kept->sl->minimum() : kept->sl->maximum();
    kept->sl->setValue(level);

    win.work._saved_ver = win.work._params_ver;  // the work before is saved: no question
    win._build_mosaic(files.paths, files.kinds);
    ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    ASSERT_EQ(win.work._stack_tag, QStringLiteral("mosaico"));
    EXPECT_TRUE(win.work._prom_src.empty());
    EXPECT_TRUE(win.work._prom.empty());
    // The alignment belongs to the dropped layer, so it returns to neutral: offsets of 0 and a
    // scale of 100. Left at 3, -2 and 104 it would displace the next layer.
    EXPECT_EQ(win.proc.sp_pdx->value(), 0.0);
    EXPECT_EQ(win.proc.sp_pdy->value(), 0.0);
    EXPECT_EQ(win.proc.sp_psc->value(), 100.0);
    EXPECT_FALSE(win.proc.chk_prom->isChecked());
    EXPECT_FALSE(win.proc.chk_prom->isEnabled());
    EXPECT_FALSE(win.work._disc_manual);
    EXPECT_FALSE(win.frame.view->limb_tool);
    // The processing settings stay, as they do for a new source.
    EXPECT_EQ(kept->sl->value(), level);
}

// Four staggered, turned panels over part of a disc of radius LIMB_R: with
// no shift the limb crosses the upper left, and the disc runs into ground
// that no panel covers, whose outline is no limb; shifted by (300, 250) no
// limb is in view.
constexpr double LIMB_R = 700;
const cv::Point2d NO_LIMB_SHIFT{300, 250};

// The disc stays at (900, 850) and the cuts move. The first cut position, (300, 260), is about 841
// from the centre and so outside the radius of 700; shifted by (300, 250) it is about 453 away,
// well inside.
std::vector<cv::Mat> staggered_panels(cv::Point2d shift)
{
    batch::testing::SourceSpec scene;
    // The scene grows by the shift, so the moved cuts keep the same room on the right and at the
    // bottom.
    scene.size = cv::Size(1100 + int(shift.x), 900 + int(shift.y));
    scene.centre = cv::Point2d(900, 850);
    scene.R = LIMB_R;
    const cv::Mat source = batch::testing::make_source(scene);
    std::vector<cv::Mat> panels;
    const cv::Point2d at[4] = {{300, 260}, {573, 300}, {330, 494}, {603, 534}};
    const double angle[4] = {3, -2, 4, -3};
    for (int k = 0; k < 4; ++k) {
        batch::testing::PanelCut cut;
        cut.size = cv::Size(420, 360);
        cut.at = at[k] + shift;
        cut.angle_deg = angle[k];
        cut.seed = unsigned(k + 1);
        panels.push_back(batch::testing::cut_panel(source, cut, false));
    }
    return panels;
}

TEST_F(ActionsTest, MosaicBuild_PartialDiscFromItsVisibleLimb)
{
    struct Case {
        cv::Point2d shift;  // of the whole set of panels
        bool limb;
    };
    for (const Case& c : {Case{{0, 0}, true}, Case{NO_LIMB_SHIFT, false}}) {
        const PanelFiles files(staggered_panels(c.shift));
        MainWindow& win = make_actions();
        win._build_mosaic(files.paths, files.kinds);
        ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
        ASSERT_FALSE(win.work.stack.empty());
        const QString status = win.frame.status_lbl->text();
        if (c.limb) {
            ASSERT_TRUE(win.work._disc.has_value());
            // One per cent is 7 px. The radius comes from an arc only, so it is not expected to
            // match exactly.
            EXPECT_NEAR(win.work._disc->R, LIMB_R, 0.01 * LIMB_R);
            EXPECT_FALSE(win.work._nodisc);
            // The automatic limb button finds the same disc.
            const geometry::Disc first = *win.work._disc;
            win.quality._limb_auto();
            ASSERT_TRUE(win.work._disc.has_value());
            EXPECT_DOUBLE_EQ(win.work._disc->R, first.R);
        } else {
            EXPECT_FALSE(win.work._disc.has_value());
            EXPECT_TRUE(win.work._nodisc);
            EXPECT_TRUE(status.endsWith(QStringLiteral("Ningún tramo del limbo encaja con un círculo, así que las "
                                                       "protuberancias y las herramientas del limbo quedan "
                                                       "desactivadas.")))
                << status.toStdString();
        }
    }
}

TEST_F(ActionsTest, MosaicBuild_NoLimbInView_MeasuresByTheZonesRule)
{
    // Built as a zone, its placeholder grid is no scale; a visible limb is.
    for (const bool limb : {false, true}) {
        SCOPED_TRACE(limb ? "limb in view" : "no limb in view");
        const PanelFiles files(staggered_panels(limb ? cv::Point2d{0, 0} : NO_LIMB_SHIFT));
        MainWindow& win = make_actions();
        win._build_mosaic(files.paths, files.kinds);
        ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
        // The rest of the round depends on the build having classed the mosaic as expected, so a
        // wrong class ends the test here.
        ASSERT_EQ(win.work._nodisc, !limb);
        // The annotator must have taken over the new stack before its scale and tools say anything
        // about it.
        ASSERT_TRUE(win.annotation._sync_annot_base());
        annotation::AnnotatorPage& page = *win.annotation.annot;
        page.btn_grid->setChecked(true);
        ASSERT_TRUE(page.scene->grid);
        // The grid is shown in both rounds, yet it yields a scale in kilometres only when a limb
        // was found.
        EXPECT_EQ(page.scene->km_per_unit().has_value(), limb);
        QWidget* const tools[] = {page.btn_line, page.btn_area, page.cb_area, page.btn_earth};
        for (QWidget* tool : tools) {
            EXPECT_EQ(tool->isEnabled(), limb);
            EXPECT_EQ(tool->toolTip() == QString::fromUtf8(annotation::ZONE_NO_SCALE_TEXT), !limb);
        }
        if (limb)
            continue;
        // Called directly, since a disabled button does not react to clicks. The methods have to
        // refuse by themselves, add nothing and give the reason in the status line.
        page.add_line_measure();
        page.add_area_measure();
        page.add_earth();
        EXPECT_TRUE(page.scene->measures.empty());
        EXPECT_TRUE(page.scene->earths.empty());
        EXPECT_EQ(win.frame.status_lbl->text(), QString::fromUtf8(annotation::ZONE_NO_SCALE_TEXT));
    }
}

// Answers the unsaved-work question with the button of a given caption.
class ClickingDialogs : public ActionDialogs {
public:
    using ActionDialogs::ActionDialogs;
    QAbstractButton* ask(QMessageBox& box) override
    {
        // The base class runs first so that the question reaches the log, which the tests count
        // through calls("ask"). Its own answer is ignored.
        ActionDialogs::ask(box);
        for (QAbstractButton* b : box.buttons())
            if (b->text() == click)
                return b;
        // No button carries the caption, as when the box is closed without pressing one.
        return nullptr;
    }
    QString click;
};

TEST_F(ActionsTest, MosaicBuild_OverUnsavedWork_AsksFirstAndCancelKeepsIt)
{
    const PanelFiles files(two_panels().panels);
    // Built by hand because this test needs dialogs that press a button. The raw pointers are
    // taken before the move; the window owns the object from then on, so they are valid only while
    // the window lives.
    auto d = std::make_unique<ClickingDialogs>(log);
    ClickingDialogs* clicking = d.get();
    dlg = d.get();
    w = std::make_unique<MainWindow>(std::move(d));
    MainWindow& win = *w;
    // The panels are chosen once; a later showing only reports what it holds.
    std::vector<QStringList> shown;
    dlg->on_exec = [&](QDialog& box) {
        auto* m = dynamic_cast<MosaicDialog*>(&box);
        if (!m)
            return QDialog::Rejected;
        shown.push_back(m->paths());
        // Cancelling the question brings the dialog back. Accepting it a second time would raise
        // the question again and again, so the second showing is rejected to end the round.
        if (shown.size() > 1)
            return QDialog::Rejected;
        m->add(files.paths, QStringLiteral("image"));
        return QDialog::Accepted;
    };
    const cv::Mat before(24, 32, CV_32F, cv::Scalar(0.25));
    win._set_stack(before);
    win.work._stack_tag = QStringLiteral("ap64");
    ++win.work._params_ver;  // processed with settings not yet saved
    // Without unsaved work there would be no question, and the steps below would test nothing.
    ASSERT_FALSE(win._dirty_items().isEmpty());

    log->clear();
    clicking->click = QStringLiteral("Cancelar");
    win.open_mosaic();
    ASSERT_EQ(calls("ask").size(), 1u);
    EXPECT_EQ(calls("ask")[0].title, QStringLiteral("Cambios sin guardar"));
    // The same data pointer means that the stack was not replaced, not even by an equal copy.
    EXPECT_EQ(win.work.stack.data, before.data);
    EXPECT_EQ(win.work._stack_tag, QStringLiteral("ap64"));
    EXPECT_FALSE(win._dirty_items().isEmpty());
    // The dialog came back with the panels chosen.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0].isEmpty());
    EXPECT_EQ(shown[1], files.paths);

    log->clear();
    // Emptying this list also rearms the callback: the next showing counts as the first again and
    // picks the panels.
    shown.clear();
    clicking->click = QStringLiteral("Abrir sin guardar");
    win.open_mosaic();
    EXPECT_EQ(shown.size(), 1u);
    ASSERT_EQ(calls("ask").size(), 1u);
    ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    EXPECT_EQ(win.work._stack_tag, QStringLiteral("mosaico"));
    EXPECT_NE(win.work.stack.data, before.data);

    // The mosaic just built is unsaved work itself.
    const cv::Mat mosaic = win.work.stack;
    log->clear();
    shown.clear();
    clicking->click = QStringLiteral("Cancelar");
    win.open_mosaic();
    EXPECT_EQ(calls("ask").size(), 1u);
    EXPECT_EQ(win.work.stack.data, mosaic.data);

    // Written, nothing is asked.
    ASSERT_FALSE(win.save_processed(files.dir.path() + QStringLiteral("/mosaico.png")).isEmpty());
    log->clear();
    shown.clear();
    win.open_mosaic();
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_TRUE(calls("ask").empty());
    EXPECT_EQ(win.work._stack_tag, QStringLiteral("mosaico"));
    EXPECT_NE(win.work.stack.data, mosaic.data);
}

TEST_F(ActionsTest, MosaicBuild_JustBuilt_StackOpenerAndClosingAsk)
{
    const PanelFiles files(two_panels().panels);
    auto d = std::make_unique<ClickingDialogs>(log);
    d->click = QStringLiteral("Cancelar");
    dlg = d.get();
    w = std::make_unique<MainWindow>(std::move(d));
    MainWindow& win = *w;
    // A graded recording is open, so «Apilar» has something to stack.
    win.work.ser = std::make_shared<FakeSource>(10);
    win.work.quality = std::vector<double>(10, 1.0);
    win._build_mosaic(files.paths, files.kinds);
    ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    ASSERT_EQ(win.work._stack_tag, QStringLiteral("mosaico"));
    // Exactly one entry: the picture is unsaved, while nothing else, such as the annotations, is
    // reported.
    EXPECT_EQ(win._dirty_items(),
              QStringList{QStringLiteral("La imagen procesada no se ha guardado con los ajustes actuales.")});
    const cv::Mat mosaic = win.work.stack;
    const QString png = files.dir.path() + QStringLiteral("/otra.png");
    // A real, readable picture, so that the question is what stops the opener and not a failed
    // read.
    ASSERT_TRUE(cv::imwrite(png.toStdString(), cv::Mat(30, 40, CV_8U, cv::Scalar(128))));
    // Three ways of losing the mosaic. They can run one after another on the same window because
    // each is cancelled and must leave everything as it was.
    const std::pair<const char*, std::function<void()>> ways[] = {
        {"Apilar", [&] { win.start_stack(); }},
        {"opener", [&] { win.open_image(png); }},
        {"closing",
         [&] {
             // sendEvent delivers the event at once, so its answer can be read on the next line.
             // An event that is not accepted means the window stays open.
             QCloseEvent e;
             QApplication::sendEvent(&win, &e);
             EXPECT_FALSE(e.isAccepted());
         }},
    };
    for (const auto& [what, way] : ways) {
        SCOPED_TRACE(what);
        log->clear();
        way();
        ASSERT_EQ(calls("ask").size(), 1u);
        EXPECT_EQ(calls("ask")[0].title, QStringLiteral("Cambios sin guardar"));
        EXPECT_EQ(win.work.stack.data, mosaic.data);
        EXPECT_EQ(win.work._stack_tag, QStringLiteral("mosaico"));
        // The question comes before any job starts, so a cancelled action leaves no job running.
        EXPECT_FALSE(win.frame._ui_busy);
    }
}

TEST_F(ActionsTest, MosaicBuild_FailureKeepsThePreviousStack)
{
    QTemporaryDir dir;
    QStringList paths;
    std::map<QString, QString> kinds;
    std::mt19937 rng(3);
    for (int k = 0; k < 2; ++k) {
        // Unrelated noise: nothing to register.
        cv::Mat p(200, 240, CV_32F);
        cv::randu(p, 0.0, 1.0);
        // cv::randu draws from this generator. Setting its state after the first panel starts the
        // second from an unrelated point.
        cv::theRNG().state = rng();
        const QString path = dir.path() + QStringLiteral("/n%1.tif").arg(k);
        ASSERT_TRUE(cv::imwrite(path.toStdString(), p));
        paths << path;
        kinds[path] = QStringLiteral("image");
    }
    MainWindow& win = make_actions();
    const cv::Mat before(24, 32, CV_32F, cv::Scalar(0.25));
    win.work.stack = before;
    win.work._stack_tag = QStringLiteral("ap64");
    win.work._saved_ver = win.work._params_ver;  // the work before is saved: no question
    win._build_mosaic(paths, kinds);
    ASSERT_EQ(calls("critical").size(), 1u);
    EXPECT_EQ(calls("critical")[0].title, QStringLiteral("Mosaico"));
    EXPECT_FALSE(calls("critical")[0].text.isEmpty());
    // The build installs its result only on success: after the error box the stack is still the
    // same buffer, under its old tag.
    EXPECT_EQ(win.work.stack.data, before.data);
    EXPECT_EQ(win.work._stack_tag, QStringLiteral("ap64"));
}

TEST_F(ActionsTest, MosaicBuild_VideosShareOneSnapshot)
{
    MainWindow& win = with_template("/tmp/obs/video.ser");
    int snapshots = 0;
    win._processing_snapshot = [&] {
        ++snapshots;
        return MainWindow::ProcessingSnapshot{};
    };
    // None of these files exists, so the build is bound to fail; what counts is what happens up to
    // that point.
    const QStringList paths = {QStringLiteral("/nonexistent/a.ser"), QStringLiteral("/nonexistent/b.tif"),
                               QStringLiteral("/nonexistent/c.ser")};
    const std::map<QString, QString> kinds = {{paths[0], QStringLiteral("video")},
                                              {paths[1], QStringLiteral("image")},
                                              {paths[2], QStringLiteral("video")}};
    win.work._saved_ver = win.work._params_ver;  // the work before is saved: no question
    win._build_mosaic(paths, kinds);
    // One capture serves the whole build although two of the panels are videos, so that they are
    // stacked with the same settings.
    EXPECT_EQ(snapshots, 1);
    // The first panel cannot be opened: the whole build stops there.
    ASSERT_EQ(calls("critical").size(), 1u);
    EXPECT_EQ(calls("critical")[0].title, QStringLiteral("Mosaico"));
    EXPECT_NE(win.work._stack_tag, QStringLiteral("mosaico"));
}

// ---- community ----

TEST_F(ActionsTest, OpenCommunity_BusyEmptyAndOpen)
{
    MainWindow& win = make_actions();
    // There is no stack yet either, but the message has to be the one about the running job: that
    // test comes first.
    hold_job(win);
    win.open_community();
    ASSERT_EQ(calls("information").size(), 1u);
    EXPECT_EQ(calls("information")[0].title, QStringLiteral("Ocupado"));
    end_job(win);
    log->clear();
    win.open_community();
    ASSERT_EQ(calls("information").size(), 1u);
    EXPECT_EQ(calls("information")[0].title, QStringLiteral("Nada que publicar"));
    EXPECT_TRUE(calls("exec").empty());
    log->clear();
    // A stack is enough for publishing; no source or grades are set here.
    win.work.stack = cv::Mat(24, 32, CV_32F, cv::Scalar(0.5));
    bool seen = false;
    dlg->on_exec = [&](QDialog& d) {
        seen = dynamic_cast<publishing::CommunityDialog*>(&d) != nullptr;
        return QDialog::Rejected;
    };
    win.open_community();
    EXPECT_TRUE(seen);
    // Compares addresses: the accessor must hand out the window's own session, not a copy of it.
    EXPECT_EQ(&win.community_session(), &win._community_session);
    EXPECT_TRUE(win.community_has_stack());
}

// ---- SFTP block ----

TEST_F(ActionsTest, SftpBlock_SettingsSummaryAndReadiness)
{
    MainWindow& win = make_actions();
    const publishing::SftpConfig c = win._sftp_cfg();
    // With nothing stored, the settings read back as a default-constructed configuration.
    EXPECT_EQ(c, publishing::SftpConfig{});
    EXPECT_EQ(c.port, 22);
    EXPECT_EQ(c.auth, "password");
    EXPECT_EQ(win.save.sftp_info->text(), QStringLiteral("SFTP sin configurar."));

    struct Case {
        const char* user;
        const char* dir;
        const char* hostkey;
        const char* info;
        bool ready;
    };
    // Each row leaves out one value. Without a host key or without a user the upload stays off,
    // though the summary is still shown. The folder is optional: left empty, it appears as "~" and
    // the block is ready.
    for (const Case& k : {Case{"ana", "/www/sol", "", "ana@h.example:/www/sol", false},
                          Case{"", "/www", "SHA256:x", "@h.example:/www", false},
                          Case{"ana", "", "SHA256:x", "ana@h.example:~", true}}) {
        win.settings.setValue(QStringLiteral("sftp_host"), QStringLiteral("h.example"));
        win.settings.setValue(QStringLiteral("sftp_user"), QString::fromUtf8(k.user));
        win.settings.setValue(QStringLiteral("sftp_dir"), QString::fromUtf8(k.dir));
        win.settings.setValue(QStringLiteral("sftp_hostkey"), QString::fromUtf8(k.hostkey));
        // Writing the settings does not refresh the block by itself, so the update is called after
        // each change.
        win._update_sftp_ui();
        EXPECT_EQ(win.save.sftp_info->text(), QString::fromUtf8(k.info));
        EXPECT_EQ(win.save.btn_sftp->isEnabled(), k.ready) << k.info;
        EXPECT_EQ(win.save.btn_log_dl->isEnabled(), k.ready) << k.info;
    }
    // The last row above left the settings complete, so the running transfer is the only thing
    // that can switch the button off.
    win._sftp_busy = true;
    win._update_sftp_ui();
    EXPECT_FALSE(win.save.btn_sftp->isEnabled());

    // The settings dialog refreshes the block however it closes.
    win._sftp_busy = false;
    dlg->on_exec = [&](QDialog& d) {
        EXPECT_NE(dynamic_cast<publishing::SftpDialog*>(&d), nullptr);
        win.settings.setValue(QStringLiteral("sftp_host"), QStringLiteral("otro.example"));
        return QDialog::Rejected;
    };
    win.sftp_configure();
    // Only the host was changed in the dialog. The user "ana" and the empty folder are still those
    // of the last row above, so the order of these parts matters.
    EXPECT_EQ(win.save.sftp_info->text(), QStringLiteral("ana@otro.example:~"));
}

TEST_F(ActionsTest, SftpRemoteNameAndSize)
{
    struct Case {
        const char* typed;
        bool jpeg;
        const char* name;
    };
    // The suffix typed is replaced by that of the format, and only the last one: "sol.2024.jpg"
    // becomes "sol.2024.png". Characters outside the plain set go, with " (" shrinking to one
    // underscore and none left at the end. If nothing usable remains the name is "solar", but an
    // empty field takes the report's name. A leading dot is dropped and does not start a suffix.
    for (const Case& k : {Case{"  Mi Sol (Hα).png ", true, "Mi_Sol_H.jpg"}, Case{"sol.2024.jpg", false, "sol.2024.png"},
                          Case{"¡¿…!?", true, "solar.jpg"}, Case{"", true, "informe_010524_1030.jpg"},
                          Case{".oculto", false, "oculto.png"}}) {
        EXPECT_EQ(mainwindow::sftp_remote_name(QString::fromUtf8(k.typed), QStringLiteral("informe_010524_1030"),
                                               k.jpeg),
                  QString::fromUtf8(k.name))
            << k.typed;
    }
    // The size comes in KB. From 1024 on it is shown in MB with two decimals; below that it is
    // rounded to whole KB, so 3.6 gives 4.
    EXPECT_EQ(mainwindow::sftp_size_text(1024.0), QStringLiteral("1.00 MB"));
    EXPECT_EQ(mainwindow::sftp_size_text(1023.4), QStringLiteral("1023 KB"));
    EXPECT_EQ(mainwindow::sftp_size_text(3.6), QStringLiteral("4 KB"));
}

TEST_F(ActionsTest, LinkButtons)
{
    MainWindow& win = make_actions();
    // Known texts are put in the clipboard and the status line first, so that "nothing happened"
    // without a link can be told from an empty result.
    QApplication::clipboard()->setText(QStringLiteral("antes"));
    win._status(QStringLiteral("nada"));
    win._copy_link();
    win._open_link();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("antes"));
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("nada"));
    EXPECT_TRUE(dlg->opened.empty());
    win.save.sftp_link->setText(QStringLiteral("https://sol.example/a.jpg"));
    win._copy_link();
    win._open_link();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("https://sol.example/a.jpg"));
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Enlace copiado al portapapeles."));
    // The link goes out through the dialogs object, where the test can see it, so no browser is
    // started.
    ASSERT_EQ(dlg->opened.size(), 1u);
    EXPECT_EQ(dlg->opened[0], QUrl(QStringLiteral("https://sol.example/a.jpg")));
}

TEST_F(ActionsTest, SftpError_EmptyMessageStillNamed)
{
    // A message is passed on as it is. An empty one is replaced by a text with the type's name,
    // and even a thrown int, which has no what(), must give some text, so an error box is never
    // blank.
    EXPECT_EQ(mainwindow::failure_message(std::make_exception_ptr(UserError("x"))), QStringLiteral("x"));
    EXPECT_TRUE(mainwindow::failure_message(std::make_exception_ptr(UserError(""))).contains(QStringLiteral("UserError")));
    EXPECT_FALSE(mainwindow::failure_message(std::make_exception_ptr(42)).isEmpty());
}

}  // namespace
