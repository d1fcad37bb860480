// The calibration box of the quality page and its refresh.
#include "mainwindow/main_window.h"

#include "sources/calibration.h"
#include "sources/formats.h"
#include "sources/frame_source.h"
#include "widgets/collapsible_box.h"
#include "widgets/elided_label.h"
#include "widgets/helpers.h"

#include <QAction>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace brennic::mainwindow {

namespace {

// Shared base of the box's title: the refresh appends "·  activa" to it or puts it back alone, so
// the suffix never piles up.
const QString kCalTitle = QStringLiteral("Calibración (darks y flats)");

// Kinds other than "dark" and "flat" fall through to the last text, so a kind added to CAL_KINDS
// would show that one until it gets its own branch.
QString cal_tooltip(const std::string& kind)
{
    if (kind == "dark")
        return QStringLiteral("Mismo tiempo de exposición y ganancia que el vídeo, con el telescopio tapado.");
    if (kind == "flat")
        return QStringLiteral(
            "Mismo enfoque, filtro, sintonía y posición de la cámara que el vídeo: centro del disco "
            "desenfocado o un difusor delante, con el histograma al 50–70 %.");
    return QStringLiteral("Opcional: un dark con la exposición y la ganancia del flat.");
}

}  // namespace

// Builds one row per kind, then the on/off tick, the two buttons and the summary label. The slots
// run later, on user action; the only refresh during the build is the one at the end, once the
// widgets it reads exist.
QWidget* QualityPage::_calibration_box()
{
    box_cal = new widgets::CollapsibleBox(kCalTitle, false);
    QVBoxLayout* body = box_cal->body_lay;
    body->addWidget(widgets::hint_label(QStringLiteral(
        "Se aplica a cada fotograma antes de medir la calidad y apilar. El flat quita el polvo, el "
        "viñeteo y los anillos de Newton; el dark, los píxeles calientes y el fondo de la cámara.")));

    auto* grid = new QGridLayout;
    grid->setColumnStretch(1, 1);
    // Emptied first, so a second build cannot leave pointers to the widgets of an earlier box.
    _cal_lbls.clear();
    _cal_controls.clear();
    int r = 0;
    for (const std::string& kind : sources::CAL_KINDS) {
        const QString tip = cal_tooltip(kind);
        const QString name = QString::fromStdString(sources::CAL_NAMES.at(kind));
        auto* name_lbl = new QLabel(name + QStringLiteral(":"));
        name_lbl->setToolTip(tip);
        // Shows file names: elided, never widening the panel.
        auto* state = new widgets::ElidedLabel(QStringLiteral("—"));
        state->setToolTip(tip);
        state->setStyleSheet(QStringLiteral("color: #a9adb8"));
        _cal_lbls[kind] = state;

        auto* pick = new QToolButton;
        pick->setText(QStringLiteral("Elegir…"));
        pick->setToolTip(tip);
        pick->setPopupMode(QToolButton::InstantPopup);
        // QToolButton::setMenu does not take ownership, so the button is made the menu's parent
        // and deletes it.
        auto* menu = new QMenu(pick);
        // The visible text, in UTF-8 for its accents and ellipsis, and the plain code that
        // _cal_pick receives to tell the three origins apart.
        const std::pair<const char*, const char*> entries[] = {
            {"Vídeo (SER, AVI…)…", "video"},
            {"Carpeta de imágenes…", "folder"},
            {"Master ya guardado (TIFF/FITS)…", "master"},
        };
        for (const auto& [text, how] : entries) {
            QAction* a = menu->addAction(QString::fromUtf8(text));
            const QString h = QString::fromLatin1(how);
            // kind and h are captured by value, since the slot runs long after the loop has ended.
            // With w as context the connection ends with the window.
            QObject::connect(a, &QAction::triggered, &w, w._slot([this, kind, h] { _cal_pick(kind, h); }));
        }
        pick->setMenu(menu);

        auto* remove = widgets::ghost(new QPushButton(QStringLiteral("✕")));
        remove->setFixedWidth(30);
        remove->setToolTip(QStringLiteral("Quitar"));
        QObject::connect(remove, &QPushButton::clicked, &w, w._slot([this, kind] {
            // Disabled while a job runs; checked again for a click queued before.
            if (w._busy())
                return;
            // An empty matrix stands for "no master": the refresh tests empty() to show the dash.
            _cal_set(kind, cv::Mat(), QString());
        }));
        grid->addWidget(name_lbl, r, 0);
        grid->addWidget(state, r, 1);
        grid->addWidget(pick, r, 2);
        grid->addWidget(remove, r, 3);
        // The widgets that change the calibration go in this list, which the refresh disables as a
        // whole while the window is busy. A new control of that sort has to be added here too.
        _cal_controls.push_back(pick);
        _cal_controls.push_back(remove);
        ++r;
    }
    body->addLayout(grid);

    chk_cal = new QCheckBox(QStringLiteral("Aplicar la calibración"));
    // Ticked before the connection is made, so the initial state does not run _apply_calibration
    // on a half-built box.
    chk_cal->setChecked(true);
    chk_cal->setToolTip(QStringLiteral("Desmárcalo para comparar el fotograma con y sin calibrar."));
    QObject::connect(chk_cal, &QCheckBox::toggled, &w, w._slot([this] { _apply_calibration(); }));
    body->addWidget(chk_cal);
    _cal_controls.push_back(chk_cal);

    auto* row = new QHBoxLayout;
    btn_cal_view = new QPushButton(QStringLiteral("Ver el flat"));
    btn_cal_view->setToolTip(
        QStringLiteral("Muestra el flat con el contraste exagerado: se ven el polvo, el viñeteo y los anillos."));
    btn_cal_save = new QPushButton(QStringLiteral("Guardar masters…"));
    btn_cal_save->setToolTip(QStringLiteral(
        "Guarda los masters como TIFF de 32 bits para usarlos otro día sin volver a calcularlos."));
    QObject::connect(btn_cal_view, &QPushButton::clicked, &w, w._slot([this] { _cal_view_flat(); }));
    QObject::connect(btn_cal_save, &QPushButton::clicked, &w, w._slot([this] { _cal_save(); }));
    row->addWidget(btn_cal_view);
    row->addWidget(btn_cal_save);
    body->addLayout(row);

    lbl_cal = widgets::hint_label(QString());
    // Plain text, because Qt would otherwise guess the format and could read a description or an
    // error message as markup.
    lbl_cal->setTextFormat(Qt::PlainText);
    body->addWidget(lbl_cal);
    _cal_sync_ui();
    return box_cal;
}

// Brings the box in line with the loaded masters, the tick, the busy state and the calibration the
// open source carries. It only reads the work and writes to widgets, so it can be called again
// after any of them changes.
void QualityPage::_cal_sync_ui()
{
    // lbl_cal is the last widget the build creates, so once it is set the others used below exist
    // as well.
    if (!lbl_cal)
        return;
    bool any = false;
    for (const std::string& kind : sources::CAL_KINDS) {
        // at() throws on a missing key: the map needs an entry for each kind, with an empty matrix
        // where no master is loaded.
        const cv::Mat& m = w.work._cal.at(kind);
        // The cast holds because the build stores nothing but ElidedLabel objects in this map.
        auto* lbl = static_cast<widgets::ElidedLabel*>(_cal_lbls.at(kind));
        if (m.empty()) {
            lbl->set_full_text(QStringLiteral("—"));
            lbl->setToolTip(cal_tooltip(kind));
        } else {
            any = true;
            // Columns come first, so a master 1936 wide and 1216 high ends in "(1936×1216)". Both
            // arg() calls act on the size literal alone, before the join, so a "%1" inside a file
            // name stays as it is.
            lbl->set_full_text(w.work._cal_label.at(kind) + QStringLiteral("  (%1×%2)").arg(m.cols).arg(m.rows));
        }
    }
    // Saving needs one master of whichever kind, viewing needs the flat itself. Neither button is
    // in _cal_controls, so a running job does not disable them.
    btn_cal_save->setEnabled(any);
    btn_cal_view->setEnabled(!w.work._cal.at("flat").empty());
    // A running job keeps the calibration it started with: nothing that
    // changes it is usable until the job has ended.
    for (QWidget* c : _cal_controls)
        c->setEnabled(!w.frame._ui_busy);

    // Null without an open source, and also when the source has no calibration in use, whatever
    // masters are loaded.
    const std::shared_ptr<const sources::Calibration> c = w.work.ser ? w.work.ser->calib() : nullptr;
    QString summary;
    // The first case that fits wins. With a flat loaded, the tick on and no source open, the text
    // says it will be applied later; the last branch is reached only when an open source has no
    // calibration despite masters and tick, and there a stored reason goes before the general
    // text.
    if (!any)
        summary = QStringLiteral("Sin calibración.");
    else if (!chk_cal->isChecked())
        summary = QStringLiteral("Calibración desactivada.");
    else if (!w.work.ser)
        summary = QStringLiteral("Se aplicará al abrir un vídeo.");
    else if (c)
        summary = QStringLiteral("✓ Aplicando ") + QString::fromStdString(c->describe()) +
                  QStringLiteral(" a cada fotograma.");
    else
        summary = _cal_err.isEmpty() ? QStringLiteral("No se puede aplicar a este vídeo.") : _cal_err;
    lbl_cal->setText(summary);
    // The title follows the source's own calibration, not the tick or the loaded masters.
    box_cal->set_title(c ? kCalTitle + QStringLiteral("  ·  activa") : kCalTitle);
}

}  // namespace brennic::mainwindow
