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

const QString kCalTitle = QStringLiteral("Calibración (darks y flats)");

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

QWidget* MainWindow::_calibration_box()
{
    quality.box_cal = new widgets::CollapsibleBox(kCalTitle, false);
    QVBoxLayout* body = quality.box_cal->body_lay;
    body->addWidget(widgets::hint_label(QStringLiteral(
        "Se aplica a cada fotograma antes de medir la calidad y apilar. El flat quita el polvo, el "
        "viñeteo y los anillos de Newton; el dark, los píxeles calientes y el fondo de la cámara.")));

    auto* grid = new QGridLayout;
    grid->setColumnStretch(1, 1);
    quality._cal_lbls.clear();
    quality._cal_controls.clear();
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
        quality._cal_lbls[kind] = state;

        auto* pick = new QToolButton;
        pick->setText(QStringLiteral("Elegir…"));
        pick->setToolTip(tip);
        pick->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(pick);
        const std::pair<const char*, const char*> entries[] = {
            {"Vídeo (SER, AVI…)…", "video"},
            {"Carpeta de imágenes…", "folder"},
            {"Master ya guardado (TIFF/FITS)…", "master"},
        };
        for (const auto& [text, how] : entries) {
            QAction* a = menu->addAction(QString::fromUtf8(text));
            const QString h = QString::fromLatin1(how);
            connect(a, &QAction::triggered, this, _slot([this, kind, h] { _cal_pick(kind, h); }));
        }
        pick->setMenu(menu);

        auto* remove = widgets::ghost(new QPushButton(QStringLiteral("✕")));
        remove->setFixedWidth(30);
        remove->setToolTip(QStringLiteral("Quitar"));
        connect(remove, &QPushButton::clicked, this, _slot([this, kind] {
                    // Disabled while a job runs; checked again for a click queued before.
                    if (_busy())
                        return;
                    _cal_set(kind, cv::Mat(), QString());
                }));
        grid->addWidget(name_lbl, r, 0);
        grid->addWidget(state, r, 1);
        grid->addWidget(pick, r, 2);
        grid->addWidget(remove, r, 3);
        quality._cal_controls.push_back(pick);
        quality._cal_controls.push_back(remove);
        ++r;
    }
    body->addLayout(grid);

    quality.chk_cal = new QCheckBox(QStringLiteral("Aplicar la calibración"));
    quality.chk_cal->setChecked(true);
    quality.chk_cal->setToolTip(QStringLiteral("Desmárcalo para comparar el fotograma con y sin calibrar."));
    connect(quality.chk_cal, &QCheckBox::toggled, this, _slot([this] { _apply_calibration(); }));
    body->addWidget(quality.chk_cal);
    quality._cal_controls.push_back(quality.chk_cal);

    auto* row = new QHBoxLayout;
    quality.btn_cal_view = new QPushButton(QStringLiteral("Ver el flat"));
    quality.btn_cal_view->setToolTip(
        QStringLiteral("Muestra el flat con el contraste exagerado: se ven el polvo, el viñeteo y los anillos."));
    quality.btn_cal_save = new QPushButton(QStringLiteral("Guardar masters…"));
    quality.btn_cal_save->setToolTip(QStringLiteral(
        "Guarda los masters como TIFF de 32 bits para usarlos otro día sin volver a calcularlos."));
    connect(quality.btn_cal_view, &QPushButton::clicked, this, _slot([this] { _cal_view_flat(); }));
    connect(quality.btn_cal_save, &QPushButton::clicked, this, _slot([this] { _cal_save(); }));
    row->addWidget(quality.btn_cal_view);
    row->addWidget(quality.btn_cal_save);
    body->addLayout(row);

    quality.lbl_cal = widgets::hint_label(QString());
    quality.lbl_cal->setTextFormat(Qt::PlainText);
    body->addWidget(quality.lbl_cal);
    _cal_sync_ui();
    return quality.box_cal;
}

void MainWindow::_cal_sync_ui()
{
    if (!quality.lbl_cal)
        return;
    bool any = false;
    for (const std::string& kind : sources::CAL_KINDS) {
        const cv::Mat& m = work._cal.at(kind);
        auto* lbl = static_cast<widgets::ElidedLabel*>(quality._cal_lbls.at(kind));
        if (m.empty()) {
            lbl->set_full_text(QStringLiteral("—"));
            lbl->setToolTip(cal_tooltip(kind));
        } else {
            any = true;
            lbl->set_full_text(work._cal_label.at(kind) + QStringLiteral("  (%1×%2)").arg(m.cols).arg(m.rows));
        }
    }
    quality.btn_cal_save->setEnabled(any);
    quality.btn_cal_view->setEnabled(!work._cal.at("flat").empty());
    // A running job keeps the calibration it started with: nothing that
    // changes it is usable until the job has ended.
    for (QWidget* c : quality._cal_controls)
        c->setEnabled(!frame._ui_busy);

    const std::shared_ptr<const sources::Calibration> c = work.ser ? work.ser->calib() : nullptr;
    QString summary;
    if (!any)
        summary = QStringLiteral("Sin calibración.");
    else if (!quality.chk_cal->isChecked())
        summary = QStringLiteral("Calibración desactivada.");
    else if (!work.ser)
        summary = QStringLiteral("Se aplicará al abrir un vídeo.");
    else if (c)
        summary = QStringLiteral("✓ Aplicando ") + QString::fromStdString(c->describe()) +
                  QStringLiteral(" a cada fotograma.");
    else
        summary = quality._cal_err.isEmpty() ? QStringLiteral("No se puede aplicar a este vídeo.") : quality._cal_err;
    quality.lbl_cal->setText(summary);
    quality.box_cal->set_title(c ? kCalTitle + QStringLiteral("  ·  activa") : kCalTitle);
}

}  // namespace brennic::mainwindow
