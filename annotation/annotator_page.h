#pragma once
// The side panel of the annotation step: owns the annotation scene, keeps
// the undo history of its states, the session data (date, observer, seeing,
// notes, caption language), the annotation session file, the region CSV and
// the observation-log row. The view belongs to the main window. GUI thread
// only; the disc fit of a new background runs on a thread of its own.
#include "annotation/scene.h"
#include "core/json.h"
#include "geometry/ephemeris.h"
#include "geometry/types.h"
#include "publishing/observation_log.h"

#include <opencv2/core.hpp>

#include <QHash>
#include <QImage>
#include <QSize>
#include <QStringList>
#include <QWidget>

#include <array>
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QSettings;
class QTimeEdit;
class QTimer;

namespace brennic::sources {
class FrameSource;
}

namespace brennic::widgets {
class Dialogs;
}

namespace brennic::annotation {

class AnnotView;

inline constexpr int HIST_MAX = 40;

// Why the measure tools are held back: the status line and their tooltip.
inline constexpr const char* NO_SCALE_TEXT =
    "Para medir hace falta la malla, un disco solar entero o una zona con escala.";
// The same on a zone without its whole disc, where no grid helps.
inline constexpr const char* ZONE_NO_SCALE_TEXT =
    "Para medir en una zona hace falta que se vea el disco entero: sin su radio, la malla no da escala.";

// Background, border and text colour of the highlighted seeing button, grades 1 to 5.
inline constexpr std::array<std::array<const char*, 3>, 5> SEEING_STYLES{{
    {"#4a1515", "#c0392b", "#e74c3c"},
    {"#4a3015", "#d68910", "#f39c12"},
    {"#1a3a1a", "#27ae60", "#2ecc71"},
    {"#152a4a", "#2980b9", "#3498db"},
    {"#2a1545", "#8e44ad", "#9b59b6"},
}};

// What the page needs of a zone stack: the whole disc's radius on the
// frames (none when it was not seen whole) and the stack's enlargement.
struct ZoneScale {
    std::optional<double> R_full;
    double scale = 1.0;
};

// The disc the work already uses for a background, in that background's
// pixels; `disc` none when the work has no disc (a mosaic without limb in
// view). One disc per work: the page then never searches the image itself.
struct WorkDisc {
    std::optional<geometry::Disc> disc;
};

// The text of a CSV field in double quotes, quotes doubled; a text that a
// spreadsheet would take for a formula gets a leading apostrophe.
std::string csv_quoted(const std::string& value);
// The region table of the CSV export, without the byte-order mark.
std::string region_csv(const AnnotScene& scene);

// Refuses (UserError) an annotation session document that could not be
// applied whole: estat, sessio, seeing and imatge are checked.
void check_session(const Json& d);
// The same checks without the version: estat, sessio, seeing and imatge.
void check_document(const Json& d);
// The seeing grade of a checked document's sessio; 0 outside 1 to 5.
int session_seeing(const Json& sessio);
// Reads an annotation session file: UTF-8 JSON without a byte-order mark
// and without non-finite numbers, checked whole. Raises on any fault.
Json read_session_file(const QString& path);
// Writes `data` through a temporary name, checked on the disc; raises
// std::system_error with the system's error number (io_failure_cause).
void write_file_atomic(const QString& path, const QByteArray& data);

class AnnotatorPage : public QWidget {
    Q_OBJECT
public:
    // `dialogs` answers the file dialogs and boxes (the real ones when none);
    // both it and the settings outlive the page.
    explicit AnnotatorPage(QSettings* settings, widgets::Dialogs* dialogs = nullptr);
    ~AnnotatorPage() override;

    // Entry points of the main window.
    void set_view(AnnotView* view);
    bool eventFilter(QObject* watched, QEvent* event) override;
    // `img` is kept by reference and only read (the disc fit reads it on
    // another thread): the caller must not write into its pixels. Without
    // `work` the page fits the disc of `img` itself.
    void set_base(const QImage& qimg, const cv::Mat& img, std::optional<WorkDisc> work = std::nullopt);
    // Whether a background of this size would start a new annotation.
    bool starts_new(QSize size) const;
    void set_zone(std::optional<ZoneScale> zone);
    void reset();
    QImage render_overlay(int w, int h);
    void mark_saved();
    bool is_dirty() const;
    std::string _state_sig() const;
    bool _ready();

    // Undo history and control state.
    void commit();
    void _restore(int i);
    void undo();
    void redo();
    void _update_ui();
    void _update_measure_buttons();

    // Tools tab.
    QWidget* _tab_tools();
    void _toggle_scale(bool on);
    void _scale_mode(int i);
    void _toggle_stamp(bool on);

    // Session-data tab and the stamp lines.
    QWidget* _tab_data();
    void _fields_changed();
    void _set_seeing(int v);
    void _paint_seeing();
    void _lang_changed();
    QStringList _stamp_lines() const;

    // Grid placement.
    void _toggle_grid(bool on);
    std::tuple<double, double, double, bool> _disc_in_design();
    void _auto_fit();
    void _toggle_adjust(bool on);
    void _fix_grid();
    // `from`: the field whose valueChanged this is.
    void _spin_changed(QDoubleSpinBox* from = nullptr);
    void _sync_grid_spins();
    // Where the next new item goes (scene units): the last click on the
    // image, else a step on from the previous new item, always inside the
    // part of the image in view.
    QPointF _new_item_pos();
    // The disc of the current background: the work's when it was given,
    // else fitted once per background.
    std::optional<geometry::Disc> _base_disc();

    // Solar angles and scale.
    void _calc_pbl();
    void _apply_pbl_to_grid();
    std::optional<ScaleInfo> _scale_info();
    bool _need_scale();
    std::optional<geometry::Instant> _calc_instant() const;
    // The date field and the calculator at the current UTC minute, no angles:
    // the state of a run before any recording gave its time.
    void _time_to_now();
    // A stored date in the date field ("YYYY-MM-DD HH:MM…") sets the
    // calculator and computes the angles from it, as a recording's time
    // does; the angle field keeps its text. Any other text leaves both alone.
    void _calc_from_date_field();

    // Items and the region list.
    void add_region();
    void add_line_measure();
    void add_area_measure();
    void add_earth();
    void delete_selected();
    void edit_annotation(Annotation* ann);
    void _refresh_list();
    void _sel_changed();
    void _list_selected();
    void _list_edit(QListWidgetItem* item);
    Annotation* _ann_by_id(const std::string& ident) const;

    // Files.
    void export_csv();
    Json session_dict() const;
    void save_session();
    void load_session();
    QString _dir() const;
    QString _path(bool save, const QString& title, const QString& def, const QString& flt);

    // Session fields and SER information.
    void apply_ser_info(const sources::FrameSource& ser);
    void apply_ser_info(const std::string& path, const std::string& date_utc, const std::string& observer);
    void apply_session_fields(const Json& d);
    QString apply_session_state(const Json& d);

    publishing::ObservationLogRow log_row(const std::string& stem, const std::string& fname) const;

    QSettings* settings;
    widgets::Dialogs* dialogs;
    AnnotScene* scene;
    AnnotView* view = nullptr;
    std::optional<QPointF> _click;     // last click on the image, not yet used for a new item
    std::optional<QPointF> _last_new;  // where the previous new item went
    cv::Mat base_float;
    std::optional<ZoneScale> zone;
    QString base_name = QStringLiteral("solar");
    int seeing = 0;
    std::optional<std::string> _saved_sig;
    std::vector<std::string> _hist;
    int _hi = -1;
    bool _sync = false;
    QDoubleSpinBox* _typed_in = nullptr;  // the grid field being typed into, until it is left
    QTimer* _timer;
    // (height, width) of the image searched, and the radius found in design units.
    std::optional<std::pair<std::pair<int, int>, std::optional<double>>> _disc_cache;
    bool _stale_disc = false;
    std::optional<geometry::SolarAngles> pbl;

    QLabel* wolf_lbl = nullptr;
    // Tools tab.
    QPushButton* btn_grid = nullptr;
    QWidget* grid_tools = nullptr;
    QPushButton* btn_adjust = nullptr;
    QPushButton* btn_fit = nullptr;
    QDoubleSpinBox* sp_rad = nullptr;
    QDoubleSpinBox* sp_rot = nullptr;
    QDoubleSpinBox* sp_b0 = nullptr;
    QPushButton* btn_region = nullptr;
    QPushButton* btn_line = nullptr;
    QPushButton* btn_area = nullptr;
    QComboBox* cb_area = nullptr;
    QPushButton* btn_earth = nullptr;
    QPushButton* btn_del = nullptr;
    QPushButton* btn_undo = nullptr;
    QPushButton* btn_redo = nullptr;
    QCheckBox* chk_scale = nullptr;
    QComboBox* cb_scale = nullptr;
    QListWidget* lst = nullptr;
    // Session-data tab.
    QLineEdit* ed_date = nullptr;
    QLineEdit* ed_obs = nullptr;
    QLineEdit* ed_loc = nullptr;
    QLineEdit* ed_eq = nullptr;
    QLineEdit* ed_pos = nullptr;
    QDateEdit* de_calc = nullptr;
    QTimeEdit* te_calc = nullptr;
    std::vector<QPushButton*> seeing_btns;
    QPlainTextEdit* ed_notes = nullptr;
    QComboBox* cb_lang = nullptr;
    QCheckBox* chk_stamp = nullptr;

    // Disc fits of the current background (one per background) and of
    // earlier ones still running; all are waited for when the page goes.
    std::shared_future<std::optional<geometry::Disc>> _fit;
    std::vector<std::shared_future<std::optional<geometry::Disc>>> _old_fits;
    // Number of fits started, for the benchmark and the tests.
    int _fits_started = 0;
    // The own help of the tools that need a scale, shown while they can be used.
    QHash<QWidget*, QString> _tool_tips;

signals:
    void status(const QString& text);

private:
    void _build();
    void _start_fit();
};

}  // namespace brennic::annotation
