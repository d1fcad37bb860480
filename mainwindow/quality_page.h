#pragma once
// The fields of the quality and stacking page ("2 Calidad y apilado"): the
// quality run and the frame selection, the calibration box, the stacking
// section with its zones, and the limb tool's state (its box is the
// processing page's).
#include "mainwindow/zone_plan.h"
#include "stacking/types.h"
#include "widgets/image_view.h"

#include <opencv2/core.hpp>

#include <QImage>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QVBoxLayout;
class QWidget;

namespace brennic::sources {
class Calibration;
class FrameSource;
}  // namespace brennic::sources
namespace brennic::stacking {
class RegionSer;
}
namespace brennic::widgets {
class CollapsibleBox;
class QualityPlot;
}  // namespace brennic::widgets

namespace brennic::mainwindow {

class MainWindow;

struct QualityPage {
    // The window the page belongs to; set once by its constructor.
    explicit QualityPage(MainWindow& window) : w(window) {}
    MainWindow& w;

    // The quality run and the selection; the plots are built before the frame bar.
    widgets::QualityPlot* plot_time = nullptr;
    widgets::QualityPlot* plot_sorted = nullptr;
    QPushButton* btn_quality = nullptr;
    widgets::CollapsibleBox* opt_quality = nullptr;
    QComboBox* method_cb = nullptr;
    QPushButton* btn_roi = nullptr;
    QPushButton* btn_roi_clear = nullptr;
    QSpinBox* sel_pct = nullptr;
    QSpinBox* sel_cnt = nullptr;
    QLabel* sel_lbl = nullptr;
    QCheckBox* chk_auto_bad = nullptr;
    QPushButton* btn_stack = nullptr;
    QWidget* stack_box = nullptr;
    QLabel* stack_hint = nullptr;

    // The calibration box.
    widgets::CollapsibleBox* box_cal = nullptr;
    std::map<std::string, QLabel*> _cal_lbls;  // by calibration kind
    QCheckBox* chk_cal = nullptr;
    QPushButton* btn_cal_view = nullptr;
    QPushButton* btn_cal_save = nullptr;
    QLabel* lbl_cal = nullptr;
    // The chooser and remove buttons of every kind; off while a long job runs.
    std::vector<QWidget*> _cal_controls;
    QString _cal_err;

    // The stacking section.
    QComboBox* stack_preset = nullptr;
    QPushButton* btn_stack_reset = nullptr;
    QGroupBox* adv = nullptr;
    QComboBox* ap_cb = nullptr;
    QDoubleSpinBox* shift_sp = nullptr;
    QComboBox* scale_cb = nullptr;
    QCheckBox* chk_norm = nullptr;
    QCheckBox* chk_weight = nullptr;
    QSpinBox* ref_k_sp = nullptr;
    QCheckBox* chk_dblref = nullptr;
    QCheckBox* chk_ap_show = nullptr;
    QLabel* ap_info = nullptr;
    QGroupBox* zone_box = nullptr;
    QPushButton* btn_zone_draw = nullptr;
    QPushButton* btn_zone_clear = nullptr;
    QComboBox* zone_scale_cb = nullptr;
    QLabel* zone_info = nullptr;
    QComboBox* after_stack_cb = nullptr;

    std::optional<ZonePlan> _pending_zone;  // of the stacking job under way
    QString _pending_tag;                   // stack tag of the job under way, taken at its start

    // The zone plan of a run about to start.
    struct ZoneRun {
        std::shared_ptr<const stacking::RegionSer> source;  // reads from the work's source, which must outlive it
        stacking::StackCrop crop;                           // the zone inside the box, unscaled pixels
        double scale = 1.0;
        ZonePlan plan;
    };
    struct ZoneDecision {
        bool refused = false;        // the user has been told why
        std::optional<ZoneRun> run;  // none and not refused: a whole-frame run
    };

    // The alignment-point grid last measured: it holds its source, so a
    // later source (even at the same address) never matches.
    struct ApCache {
        std::shared_ptr<sources::FrameSource> source;
        int ap = 0;
        int frame = 0;
        double shift = 0.0;
        std::vector<widgets::ApPoint> overlay;
        int grid = 0;  // rows x columns of the whole grid
    };
    std::optional<ApCache> _ap_cache;

    // The limb tool.
    bool _limb_mode = false;
    QImage _limb_qimg;

    // ---- helpers of this page only; the rest of the window through `w` ----
    void _update_ap_overlay();
    void _on_roi(const std::optional<widgets::RegionRect>& r);
    void _limb_click(double x, double y);
    void _recompute_quality();
    void _auto_bad_toggled(bool on);
    void _pct_changed(int v);
    void _cnt_changed(int k);
    void update_selection();
    void _update_plots();

    // Selected frames, best first; none before a quality run.
    std::optional<std::vector<int>> selected_best_first() const;

    // Calibration: choosing, building, applying, showing and saving masters.
    void _cal_sync_ui();
    void _cal_pick(const std::string& kind, const QString& how);
    void _cal_set(const std::string& kind, const cv::Mat& arr, const QString& label);
    void _remember_dir(const QString& path);
    void _cal_load(const std::string& kind, const QString& path, const QString& how);

    // The calibration for `source` (none when there is nothing to apply or
    // the masters do not fit) and the reason when they do not fit.
    std::pair<std::shared_ptr<const sources::Calibration>, QString>
    _make_calibration(const sources::FrameSource& source) const;
    QString _apply_calibration(bool quiet = false);
    void _cal_view_flat();
    void _cal_save();

    // Stacking parameters, the run and its result.
    void _apply_stack_preset(const QString& name);
    void reset_stack_params();
    ZoneDecision _zone_plan();
    std::optional<geometry::Disc> _frame_disc() const;
    std::optional<double> _full_disc_radius() const;

    // The quality region and the zone controls.
    void _toggle_roi_tool(bool on);
    void clear_roi();
    void _sync_zone_btn(bool on);
    void _zone_toggled(bool on);
    void _update_zone_ui();
    void _apply_zone_state();

    // The limb tool; points and circles in stack pixels.
    void _limb_toggled(bool on);
    void _limb_undo();
    void _limb_apply();
    void _limb_auto();
    void _limb_set_disc(const std::optional<geometry::Disc>& disc, bool manual);
    void _limb_sync_ui();
    QWidget* _page_quality();

    // Sections of the quality page, each built by its own slice.
    QWidget* _calibration_box();
    void _stack_section(QVBoxLayout* l);

    // Index of the best-graded frame, else the frame on view.
    int _best_frame_index() const;

    // Leaves the limb tool and unchecks its button without a second pass.
    void _limb_uncheck();
};

}  // namespace brennic::mainwindow
