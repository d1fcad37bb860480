// The Corrections tab: the automatic proposal and its one-step undo, the
// illumination gradient and the Richardson-Lucy deconvolution.
#include "mainwindow/main_window.h"

#include "processing/auto_corrections.h"
#include "processing/presets.h"
#include "widgets/bridge.h"
#include "widgets/helpers.h"
#include "widgets/param_slider.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace brennic::mainwindow {

// Fills the tab's column with three groups. The illumination controls ask for an ordinary preview
// through schedule_process, while the deconvolution sliders are made by SH and ask for the heavy
// one. The two buttons of the first group lead to auto_corrections_run and auto_corrections_undo,
// which share the _auto_prev snapshot.
void ProcessingPage::_proc_tab_corrections(QVBoxLayout* col)
{
    auto [g_auto, al] = widgets::make_group(QStringLiteral("Ajuste automático"));
    auto* row = new QHBoxLayout;
    btn_auto = widgets::primary(new QPushButton(QStringLiteral("Proponer ajustes")));
    btn_auto->setToolTip(QStringLiteral("Analiza el apilado y propone valores para el gradiente de iluminación y "
                                        "el desenfoque del limbo. Después puedes retocarlos o deshacerlos."));
    btn_auto_undo = widgets::ghost(new QPushButton(QStringLiteral("Deshacer")));
    btn_auto_undo->setToolTip(QStringLiteral("Devuelve las correcciones a los valores de antes de la propuesta."));
    // The button follows _auto_prev: there is nothing to restore until a run has stored a
    // snapshot, and the undo disables it again once the snapshot is used.
    btn_auto_undo->setEnabled(false);
    QObject::connect(btn_auto, &QPushButton::clicked, &w, w._slot([this] { auto_corrections_run(); }));
    QObject::connect(btn_auto_undo, &QPushButton::clicked, &w, w._slot([this] { auto_corrections_undo(); }));
    row->addWidget(btn_auto, 1);
    row->addWidget(btn_auto_undo);
    al->addLayout(row);
    lbl_auto = widgets::hint_label(QString());
    al->addWidget(lbl_auto);
    col->addWidget(g_auto);

    auto [g_ill, il] = widgets::make_group(QStringLiteral("Gradiente de iluminación"));
    auto* mrow = new QHBoxLayout;
    mrow->addWidget(new QLabel(QStringLiteral("Modelo")));
    cb_illum = new QComboBox;
    cb_illum->addItems({QStringLiteral("Inclinación (lineal)"), QStringLiteral("Estándar (2º orden)"),
                        QStringLiteral("Fino (3er orden)")});
    // Index 1 is the start model, and the same 1 serves as the fallback wherever the page reads
    // this box while it is null. It is set before the connection below, so building the tab asks
    // for no preview.
    cb_illum->setCurrentIndex(1);
    cb_illum->setToolTip(QStringLiteral("Inclinación: solo un lado más brillante que el otro. Estándar: también "
                                        "curvatura suave. Fino: gradientes más complejos (puede absorber regiones "
                                        "activas grandes)."));
    QObject::connect(cb_illum, &QComboBox::currentIndexChanged, &w, w._slot([this] { w.schedule_process(); }));
    mrow->addWidget(cb_illum, 1);
    il->addLayout(mrow);
    S(il, "illum", QStringLiteral("Corrección"), QStringLiteral("{:.0f} %"),
      QStringLiteral("Corrige que un lado del Sol sea más brillante que el otro (humedad, condensación, tubo no "
                     "centrado…). 0 = desactivado, 100 = uniformiza del todo. Ignora manchas, filamentos y fáculas; "
                     "el oscurecimiento normal del limbo no se toca."));
    chk_show_corr = new QCheckBox(QStringLiteral("Mostrar lo que se corrige (gris medio = sin cambio)"));
    chk_show_corr->setToolTip(QStringLiteral("Muestra el mapa de ganancia del gradiente en lugar de la imagen."));
    QObject::connect(chk_show_corr, &QCheckBox::toggled, &w, w._slot([this] { w.schedule_process(); }));
    il->addWidget(chk_show_corr);
    col->addWidget(g_ill);

    auto [g_rl, rl] = widgets::make_group(QStringLiteral("Deconvolución (Richardson-Lucy)"));
    SH(rl, "rl_amount", QStringLiteral("Cantidad"), QStringLiteral("{:.0f} %"),
       QStringLiteral("Recupera nitidez deshaciendo un desenfoque conocido («Proponer ajustes» lo estima del limbo). "
                      "Mezcla de la imagen deconvolucionada con la original. 0 = desactivado."));
    SH(rl, "rl_sigma", QStringLiteral("Desenfoque"), QStringLiteral("{:.1f} px"),
       QStringLiteral("σ de la gaussiana que se intenta deshacer."));
    SH(rl, "rl_iter", QStringLiteral("Iteraciones"), QStringLiteral("{:.0f}"),
       QStringLiteral("Más iteraciones = más nitidez, pero también más ruido y anillos."));
    col->addWidget(g_rl);
}

// Gets a set of slider values from the stack and its disc, stores the current ones for the undo,
// applies the new ones and asks for a single preview at the end. Every early return comes before
// the snapshot is taken, so a failed run leaves the sliders and an earlier undo step as they were.
void ProcessingPage::auto_corrections_run()
{
    if (w.work.stack.empty()) {
        w._status(QStringLiteral("Primero hace falta un apilado."));
        return;
    }
    std::map<std::string, double> vals;
    std::vector<std::string> info;
    {
        // Qt keeps override cursors on a stack, so this call needs exactly one restore on each way
        // out: one in the catch block, one after it.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        try {
            // A job set in auto_job takes the place of the built-in analysis. Both get the same
            // stack and disc and fill the same pair: values by slider key and lines of text for
            // the label.
            if (auto_job) {
                std::tie(vals, info) = auto_job(w.work.stack, w.work._disc);
            } else {
                processing::AutoProposal p = processing::auto_corrections(w.work.stack, w.work._disc);
                vals = std::move(p.vals);
                info = std::move(p.info);
            }
        } catch (...) {
            // The cursor is back before the error box: the window's own
            // failure, shown like that of a background job.
            QApplication::restoreOverrideCursor();
            emit w.bridge->error(QString::fromStdString(failure_report(WorkKind::Action, std::current_exception())));
            return;
        }
        QApplication::restoreOverrideCursor();
    }
    // An empty map means there is no proposal to apply. Only the label changes here.
    if (vals.empty()) {
        if (lbl_auto)
            lbl_auto->setText(QStringLiteral("No se ha podido analizar la imagen."));
        return;
    }
    // The snapshot must be read before any slider moves. It covers the keys in CORR_KEYS that have
    // a slider, plus the model index, so a key the proposal sets must be listed there for the undo
    // to bring it back.
    ProcessingPage::AutoPrev prev;
    for (std::string_view k : processing::CORR_KEYS)
        if (widgets::ParamSlider* s = sliders.get(k))
            prev.values.emplace_back(std::string(k), s->value());
    prev.illum_index = cb_illum ? cb_illum->currentIndex() : 1;
    // There is one step of undo: a second run overwrites the first snapshot. If a slider goes from
    // 10 to 40 in the first run and to 55 in the second, undo gives 40, not 10.
    _auto_prev = std::move(prev);
    for (const auto& [k, v] : vals)
        if (widgets::ParamSlider* s = sliders.get(k))
            s->set_silent(v);
    if (cb_illum) {
        // Without the blocker the index change would reach the slot connected in the tab and
        // schedule an ordinary preview in the middle of the update. The proposal goes with the
        // standard model, whatever was selected before.
        const QSignalBlocker block(cb_illum);
        cb_illum->setCurrentIndex(1);
    }
    if (btn_auto_undo)
        btn_auto_undo->setEnabled(true);
    QStringList lines;
    for (const std::string& line : info)
        lines << QStringLiteral("• ") + QString::fromStdString(line);
    if (lbl_auto)
        lbl_auto->setText(lines.join(QLatin1Char('\n')));
    // From these two modes the view moves to the comparison, so that the effect of the proposal
    // can be seen. Any other mode is kept.
    if (w.frame._mode == QLatin1String("frame") || w.frame._mode == QLatin1String("before"))
        w.set_mode(QStringLiteral("compare"));
    w.schedule_process_heavy();
}

// Puts back the values stored by auto_corrections_run. Sliders retouched by hand since the
// proposal return to the older values too, because the snapshot overwrites whatever they hold now.
void ProcessingPage::auto_corrections_undo()
{
    if (!_auto_prev)
        return;
    for (const auto& [k, v] : _auto_prev->values)
        if (widgets::ParamSlider* s = sliders.get(k))
            s->set_silent(v);
    if (cb_illum) {
        const QSignalBlocker block(cb_illum);
        cb_illum->setCurrentIndex(_auto_prev->illum_index);
    }
    // Dropping the snapshot makes a second call return at the check above. It has to come after
    // the last read of illum_index.
    _auto_prev.reset();
    if (btn_auto_undo)
        btn_auto_undo->setEnabled(false);
    if (lbl_auto)
        lbl_auto->clear();
    w.schedule_process();
}

}  // namespace brennic::mainwindow
