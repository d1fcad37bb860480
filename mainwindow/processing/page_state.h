#pragma once
// The fields of the processing page ("3 Procesado") and of the palette
// state behind it, in one place. Widgets are null until the slice that
// builds them exists; every reader checks, so presets, reset and the
// parameter snapshot skip a control that is not there (its default holds).
#include "core/json.h"
#include "geometry/types.h"
#include "mainwindow/processing/sliders.h"
#include "processing/palettes.h"

#include <opencv2/core.hpp>

#include <QString>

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
class QSettings;
class QTabWidget;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace brennic::widgets {
class CollapsibleBox;
class HistogramWidget;
class ParamSlider;
}

namespace brennic::mainwindow {

class MainWindow;

// The crop rectangle as written in "crop/rect": four numbers joined by ",";
// anything else (empty, three numbers, letters) is no rectangle.
std::optional<std::array<double, 4>> parse_crop_rect(const QString& text);
// The output orientation and crop as stored in the settings.
geometry::OrientSpec read_orient(QSettings& settings);
geometry::CropSpec read_crop(QSettings& settings);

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
    // The window the page belongs to; set once by its constructor.
    explicit ProcessingPage(MainWindow& window) : w(window) {}
    MainWindow& w;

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
    QPushButton* btn_prom_clear = nullptr;  // «Quitar la capa»: only with a layer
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

    // ---- helpers of this page only; the rest of the window through `w` ----
    void _prom_realign(bool quiet = false);
    void _update_hist();
    void _preset_chosen(int idx);

    // The preset box names the preset the settings equal, else the neutral entry.
    void _sync_preset_box();
    void reset_processing();
    void _sync_color_btn();

    // Orientation and crop of the output (the stack is never changed).
    void _orient_rot(int dk);
    void _orient_flip(const std::string& key);
    void _orient_angle(double v);
    void _orient_reset();
    void _orient_changed();
    void _crop_mode_chosen(int idx);
    void _crop_margin(double v);
    void _crop_reset();
    void _crop_changed(bool save = true);
    void _crop_sync_ui();
    void _crop_draw_toggled(bool on);

    // The prominence layer.
    void _prom_info(const QString& text);
    void _prom_fix_current();
    void _prom_load_file();
    void _prom_align_reset();
    void _prom_clear();

    // The layer, its alignment and its boxes dropped, without a new preview.
    void _prom_forget();

    // Palettes, custom and reference colours, saved colours, neutralisation.
    void _palette_changed();
    void _palette_activated(int idx);
    void pick_color();
    void pick_ref();
    void reset_color();

    // The stored saved colours; an empty object when the setting is absent,
    // malformed or not an object.
    Json _color_presets();
    void _color_presets_refresh(const QString& select = QString());
    void color_preset_save();
    void _color_preset_chosen(int idx);
    void _color_preset_follow();
    void color_preset_delete();
    void _hdr_neutralize(bool quiet = false);

    // The automatic corrections proposal and its one-step undo.
    void auto_corrections_run();
    void auto_corrections_undo();
    QWidget* _page_process();

    // The slider factories: the slider of `key` (range, start and scale from
    // the parameter table), registered, asking for a preview on change
    // (SH: the slow one) and added to `into`.
    widgets::ParamSlider* S(QVBoxLayout* into, const char* key, const QString& text,
                            const QString& fmt = QStringLiteral("{:+.0f}"), const QString& tip = QString());
    widgets::ParamSlider* SH(QVBoxLayout* into, const char* key, const QString& text,
                             const QString& fmt = QStringLiteral("{:+.0f}"), const QString& tip = QString());
    widgets::ParamSlider* _make_slider(QVBoxLayout* into, const char* key, const QString& text, const QString& fmt,
                                       const QString& tip, bool heavy);
    QWidget* _proc_page_frame();
    void _proc_tab_image(QVBoxLayout* col);
    void _proc_tab_orient_crop(QVBoxLayout* col);
    void _proc_tab_prominences(QVBoxLayout* col);
    void _proc_tab_hdr(QVBoxLayout* col);
    void _proc_tab_colour(QVBoxLayout* col);
    void _proc_tab_corrections(QVBoxLayout* col);
};

}  // namespace brennic::mainwindow
