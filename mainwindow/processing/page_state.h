#pragma once
// The fields of the processing page ("3 Procesado") and of the palette
// state behind it, in one place. Widgets are null until the slice that
// builds them exists; every reader checks, so presets, reset and the
// parameter snapshot skip a control that is not there (its default holds).
#include "geometry/types.h"
#include "mainwindow/processing/sliders.h"
#include "processing/palettes.h"

#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTimer;
class QVBoxLayout;

namespace brennic::widgets {
class CollapsibleBox;
class HistogramWidget;
}

namespace brennic::mainwindow {

// Captions of the page's tabs, in order; the zone handling finds the
// prominence tab by its caption.
inline constexpr std::array<const char*, 5> PROC_TAB_CAPTIONS = {"Imagen", "Protuberancias", "HDR", "Color",
                                                                 "Correcciones"};

// One palette table of the cache: the palette, the custom colour for the
// custom palette, the whole point list for the reference palette.
struct LutKey {
    std::string name;
    std::optional<processing::Rgb> custom;
    std::optional<processing::PalettePoints> ref;
    bool operator==(const LutKey&) const = default;
};

struct ProcessingPage {
    SliderRegistry sliders;  // filled while the page is built, in creation order
    std::array<int, 3> custom_rgb{255, 160, 40};

    // The preview road: its timer, the jobs under way and what they showed.
    QTimer* _proc_timer = nullptr;
    bool _job_running = false;  // a processing preview is being computed
    bool _job_dirty = false;
    std::set<int> _preview_tokens;
    bool _processed_preview = false;
    bool _preview_told = false;
    bool _crop_draw = false;
    QTimer* _prom_align_timer = nullptr;

    // Frame of the page.
    QComboBox* preset_cb = nullptr;
    QTabWidget* proc_tabs = nullptr;
    widgets::CollapsibleBox* hist_box = nullptr;
    widgets::HistogramWidget* hist = nullptr;
    // The column of each tab, where its groups go (the closing stretch
    // follows them).
    std::array<QVBoxLayout*, 5> tab_cols{};

    // The limb box of the Image tab (the limb tool runs it).
    widgets::CollapsibleBox* box_limb = nullptr;
    QLabel* lbl_limb = nullptr;
    QPushButton* btn_limb = nullptr;
    QPushButton* btn_limb_apply = nullptr;
    QPushButton* btn_limb_undo = nullptr;
    QPushButton* btn_limb_auto = nullptr;

    // Controls of the other tabs, read and set by the processing control.
    QComboBox* cb_illum = nullptr;
    QComboBox* palette_cb = nullptr;
    QPushButton* btn_color = nullptr;
    QPushButton* btn_ref = nullptr;
    QComboBox* color_preset_cb = nullptr;
    QCheckBox* chk_show_corr = nullptr;
    QCheckBox* chk_prom = nullptr;
    QCheckBox* chk_prom_only = nullptr;
    // «Solo la capa» is greyed out unless a layer is in use, where it acts.
    void sync_prom_only() const;
    QLabel* lbl_auto = nullptr;
    QPushButton* btn_auto_undo = nullptr;

    // Palette state: reference points (none or empty = no reference yet)
    // and every table built so far. Tables are shared with running jobs and
    // never changed; a stored empty table (grey) is served like any other.
    std::optional<processing::PalettePoints> ref_pts;
    std::vector<std::pair<LutKey, cv::Mat>> _lut_cache;

    // Token of the preview job under way (while `_job_running`).
    int _job_token = -1;

    // Orientation and crop boxes of the Image tab.
    QDoubleSpinBox* sp_orient_angle = nullptr;
    QComboBox* cb_crop = nullptr;
    QDoubleSpinBox* sp_crop_margin = nullptr;
    QPushButton* btn_crop_draw = nullptr;
    QLabel* lbl_crop = nullptr;

    // The prominence-layer box.
    widgets::CollapsibleBox* prom_layer_box = nullptr;
    QLabel* lbl_prom = nullptr;
    QDoubleSpinBox* sp_pdx = nullptr;
    QDoubleSpinBox* sp_pdy = nullptr;
    QDoubleSpinBox* sp_psc = nullptr;
    // The disc last fitted on the layer source, with that source held: the
    // source is replaced whole, never changed, so while it is the same array
    // the fit is the same and a fine-alignment burst only warps.
    cv::Mat _prom_fit_src;
    std::optional<geometry::Disc> _prom_fit_disc;

    // Corrections tab. The undo record: slider values (slider units) and the
    // illumination model index from just before the last proposal.
    QPushButton* btn_auto = nullptr;
    struct AutoPrev {
        std::vector<std::pair<std::string, double>> values;
        int illum_index = 1;
    };
    std::optional<AutoPrev> _auto_prev;

    // The two analyses the page runs, replaceable by tests; null = the real
    // ones. neutral_job: gains (B, G, R) of a colour stack for a sky amount
    // (runs on the heavy call's thread); auto_job: the corrections proposal
    // (GUI thread).
    std::function<std::array<double, 3>(const cv::Mat&, double)> neutral_job;
    std::function<std::pair<std::map<std::string, double>, std::vector<std::string>>(
        const cv::Mat&, const std::optional<geometry::Disc>&)>
        auto_job;
};

}  // namespace brennic::mainwindow
