// The Prominences tab and the prominence layer: a second stack, exposed for
// the faint prominences, aligned by its disc onto the current stack and
// combined outside the limb. The layer arrays are replaced whole, never
// written in place, so a running preview keeps the ones it was given.
#include "mainwindow/main_window.h"

#include "core/text.h"
#include "geometry/disc_fit.h"
#include "processing/prominence_layer.h"
#include "sources/formats.h"
#include "sources/image_io.h"
#include "widgets/collapsible_box.h"
#include "widgets/helpers.h"
#include "widgets/number_fields.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <thread>

namespace brennic::mainwindow {

namespace {

// Each change restarts the timer, so changes at 0, 100 and 150 ms lead to a timeout at 350 ms, not
// to three realignments.
constexpr int kAlignDelayMs = 200;

// The range is set before the value, because a spin box clamps what it is given: with Qt's default
// maximum of 99.99 a start value of 100 would be cut. The box has no parent until a layout takes
// it in.
QDoubleSpinBox* align_spin(double lo, double hi, double step, const QString& suffix, double value,
                           const QString& tip)
{
    auto* sp = new widgets::DecimalSpinBox;
    sp->setRange(lo, hi);
    sp->setDecimals(2);
    sp->setSingleStep(step);
    sp->setSuffix(suffix);
    sp->setValue(value);
    sp->setToolTip(tip);
    return sp;
}

}  // namespace

// Builds the tab from top to bottom: the prominence sliders, the filament sliders, then the
// two-stack box with its fine-alignment box inside. Controls that other methods need are kept in
// members. The connections use the window as their context object, so they end when it is
// destroyed.
void ProcessingPage::_proc_tab_prominences(QVBoxLayout* col)
{
    auto [g_prom, pl] = widgets::make_group(QStringLiteral("Protuberancias (fuera del limbo)"));
    S(pl, "prom_boost", QStringLiteral("Realzar"), QStringLiteral("{:.0f}"),
      QStringLiteral("Ilumina la señal débil de la franja exterior al disco sin quemar el disco."));
    S(pl, "prom_detail", QStringLiteral("Detalle"), QStringLiteral("{:.0f}"),
      QStringLiteral("Añade contraste local a las protuberancias para marcar su estructura."));
    S(pl, "prom_halo", QStringLiteral("Quitar halo"), QStringLiteral("{:.0f} %"),
      QStringLiteral("Elimina la luz difusa del cielo alrededor del disco: el halo y los anillos que dejan algunos "
                     "filtros al realzar las protuberancias. Las protuberancias se conservan."));
    S(pl, "prom_gap", QStringLiteral("Inicio desde el limbo"), QStringLiteral("{:.2f} %"),
      QStringLiteral("Dónde empieza el realce, en % del radio desde el limbo. 0 = justo en el limbo (círculo "
                     "ajustado al disco, igual en todo el perímetro). Si queda una franja sin realzar, bájalo; si "
                     "aparece un anillo brillante alrededor del limbo, súbelo."));
    col->addWidget(g_prom);

    auto [g_fil, fl] = widgets::make_group(QStringLiteral("Filamentos (dentro del disco)"));
    S(fl, "fil_boost", QStringLiteral("Realzar"), QStringLiteral("{:.0f}"),
      QStringLiteral("Oscurece y da contraste a los filamentos (Hα) respecto a la cromosfera vecina, sin tocar el "
                     "limbo ni las protuberancias. Funciona con un solo apilado."));
    S(fl, "fil_detail", QStringLiteral("Detalle"), QStringLiteral("{:.0f}"),
      QStringLiteral("Añade contraste local solo cerca de los filamentos para marcar su estructura fina."));
    col->addWidget(g_fil);

    auto* box = new widgets::CollapsibleBox(QStringLiteral("Dos apilados: disco + protuberancias"), false);
    prom_layer_box = box;
    QVBoxLayout* bl = box->body_lay;
    bl->addWidget(widgets::hint_label(
        QStringLiteral("1. Fija el apilado expuesto para las protuberancias (o cárgalo de un archivo). 2. Apila el "
                       "vídeo del disco: se combinan solos.")));
    auto* row1 = new QHBoxLayout;
    auto* fix = new QPushButton(QStringLiteral("Fijar el apilado actual"));
    fix->setToolTip(QStringLiteral(
        "Guarda el apilado actual como capa de protuberancias. Después abre y apila el otro vídeo."));
    QObject::connect(fix, &QPushButton::clicked, &w, w._slot([this] { _prom_fix_current(); }));
    auto* load = new QPushButton(QStringLiteral("Cargar un archivo…"));
    load->setToolTip(
        QStringLiteral("Carga un apilado guardado (TIFF/PNG), por ejemplo un _raw.tif de otra sesión."));
    QObject::connect(load, &QPushButton::clicked, &w, w._slot([this] { _prom_load_file(); }));
    row1->addWidget(fix);
    row1->addWidget(load);
    bl->addLayout(row1);

    auto* row2 = new QHBoxLayout;
    // Starts disabled and is enabled by _prom_realign once an aligned layer exists.
    chk_prom = new QCheckBox(QStringLiteral("Usar la capa"));
    chk_prom->setEnabled(false);
    // Runs for a click by the user; the methods below tick and untick this box under a blocker and
    // call sync_prom_only themselves.
    QObject::connect(chk_prom, &QCheckBox::toggled, &w, w._slot([this] {
        sync_prom_only();
        w.schedule_process();
    }));
    chk_prom_only = new QCheckBox(QStringLiteral("Solo la capa"));
    chk_prom_only->setEnabled(false);
    chk_prom_only->setToolTip(QStringLiteral("Muestra solo la capa de protuberancias, para comprobar la alineación."));
    QObject::connect(chk_prom_only, &QCheckBox::toggled, &w, w._slot([this] { w.schedule_process(); }));
    auto* clear = widgets::ghost(new QPushButton(QStringLiteral("Quitar la capa")), true);
    // Enabled by sync_prom_only as soon as a layer source is held, even if it has not been aligned
    // yet.
    clear->setEnabled(false);
    btn_prom_clear = clear;
    QObject::connect(clear, &QPushButton::clicked, &w, w._slot([this] { _prom_clear(); }));
    row2->addWidget(chk_prom);
    row2->addWidget(chk_prom_only);
    row2->addStretch(1);
    row2->addWidget(clear);
    bl->addLayout(row2);

    lbl_prom = widgets::hint_label(QStringLiteral("Sin capa de protuberancias."));
    bl->addWidget(lbl_prom);
    S(bl, "prom_gain", QStringLiteral("Intensidad"), QStringLiteral("{:.0f} %"),
      QStringLiteral("Multiplica la luz de la capa de protuberancias antes de combinarla."));
    S(bl, "prom_trans", QStringLiteral("Transición al limbo"), QStringLiteral("{:.0f} px"),
      QStringLiteral("Anchura de la mezcla entre el disco y las protuberancias alrededor del limbo."));

    auto* abox = new widgets::CollapsibleBox(QStringLiteral("Alineación de la capa (ajuste fino)"), false);
    abox->body_lay->addWidget(widgets::hint_label(
        QStringLiteral("Si ves el limbo doblado o una rendija, mira «Solo la capa» y corrígelo aquí.")));
    auto* form = new QFormLayout;
    sp_pdx = align_spin(-80, 80, 0.25, QStringLiteral(" px"), 0.0,
                        QStringLiteral("Desplaza la capa hacia la derecha (+) o la izquierda (−)."));
    sp_pdy = align_spin(-80, 80, 0.25, QStringLiteral(" px"), 0.0,
                        QStringLiteral("Desplaza la capa hacia abajo (+) o arriba (−)."));
    // In percent, unlike the two shifts in pixels; _prom_realign divides it by 100, so 102.5
    // becomes a factor of 1.025.
    sp_psc = align_spin(90, 110, 0.1, QStringLiteral(" %"), 100.0,
                        QStringLiteral("Escala la capa respecto al centro del disco."));
    form->addRow(QStringLiteral("Desplazamiento X:"), sp_pdx);
    form->addRow(QStringLiteral("Desplazamiento Y:"), sp_pdy);
    form->addRow(QStringLiteral("Escala:"), sp_psc);
    abox->body_lay->addLayout(form);
    // Connected after the start values are in, so building the page does not start the timer. The
    // timer must exist before a box can change.
    for (QDoubleSpinBox* sp : {sp_pdx, sp_pdy, sp_psc})
        QObject::connect(sp, &QDoubleSpinBox::valueChanged, &w, [this] { _prom_align_timer->start(kAlignDelayMs); });
    auto* areset = widgets::ghost(new QPushButton(QStringLiteral("Reiniciar la alineación")));
    areset->setToolTip(
        QStringLiteral("Vuelve a la alineación automática (pone las correcciones manuales a cero)."));
    QObject::connect(areset, &QPushButton::clicked, &w, w._slot([this] { _prom_align_reset(); }));
    abox->body_lay->addWidget(areset);
    bl->addWidget(abox);
    col->addWidget(box);
}

// Call this after each change to the layer source or to the state of the layer check box, since
// blocked signals will not do it. Disabling the layer-only box leaves its tick as it was.
void ProcessingPage::sync_prom_only() const
{
    if (chk_prom_only)
        chk_prom_only->setEnabled(chk_prom && chk_prom->isEnabled() && chk_prom->isChecked());
    if (btn_prom_clear)
        btn_prom_clear->setEnabled(!w.work._prom_src.empty());
}

void ProcessingPage::_prom_info(const QString& text)
{
    if (lbl_prom)
        lbl_prom->setText(text);
    // The wording steers the box: a text that begins with "Sin capa" leaves it as it is, and other
    // texts open it so that the message is seen. Keep that prefix when rewording the messages for
    // no layer.
    if (!text.startsWith(QLatin1String("Sin capa")) && prom_layer_box)
        prom_layer_box->set_expanded(true);
}

namespace {

// Sets the three fine-alignment boxes without starting the realignment timer.
void set_align(QDoubleSpinBox* dx, QDoubleSpinBox* dy, QDoubleSpinBox* sc)
{
    const std::pair<QDoubleSpinBox*, double> vals[] = {{dx, 0.0}, {dy, 0.0}, {sc, 100.0}};
    for (const auto& [sp, v] : vals)
        if (sp) {
            // Without the blocker each changed box would start the timer, and a realignment would
            // follow that the caller did not ask for.
            const QSignalBlocker block(sp);
            sp->setValue(v);
        }
}

}  // namespace

// Takes the current stack as the new layer source. It is not aligned here: the old aligned layer
// is dropped, and a later _prom_realign builds the new one against the disc stack.
void ProcessingPage::_prom_fix_current()
{
    if (w.work.stack.empty()) {
        w._status(QStringLiteral("Aún no hay ningún apilado que fijar."));
        return;
    }
    cv::Mat copy;
    w.work.stack.convertTo(copy, CV_32F);
    // The layer must own its pixels; should the conversion hand back the stack's own buffer, it is
    // cloned.
    if (copy.data == w.work.stack.data)
        copy = copy.clone();
    w.work._prom_src = copy;
    // Aligned from the previous source, so it must not outlive it.
    w.work._prom = cv::Mat();
    set_align(sp_pdx, sp_pdy, sp_psc);
    _prom_info(QStringLiteral("Capa fijada. Abre y apila ahora el vídeo del disco; se combinará automáticamente."));
    if (chk_prom) {
        // Blocked so that unticking does not request processing on its own; the single request
        // comes at the end.
        const QSignalBlocker block(chk_prom);
        chk_prom->setChecked(false);
        chk_prom->setEnabled(false);
    }
    sync_prom_only();
    w._status(QStringLiteral("Apilado fijado como capa de protuberancias. Ahora apila el otro vídeo."));
    // A result made with the old layer must not stay current (and be saved).
    w.schedule_process();
}

void ProcessingPage::_prom_load_file()
{
    const QString path = w.dialogs->getOpenFileName(&w, QStringLiteral("Apilado de protuberancias"), w._last_dir(),
                                                    QString::fromStdString(sources::IMG_FILTER));
    // A cancelled dialog, like a failed read below, returns before the layer is touched, so the
    // previous one stays in use.
    if (path.isEmpty())
        return;
    cv::Mat img;
    try {
        img = sources::read_image_float(path.toStdString());
    } catch (const std::exception& e) {
        w.dialogs->critical(&w, QStringLiteral("Error"), QString::fromUtf8(e.what()));
        return;
    }
    // Assigned only after a successful read. The fine-alignment values are kept and apply to the
    // new source as well.
    w.work._prom_src = img;
    sync_prom_only();
    _prom_realign(false);
}

// The boxes are set silently, so the timer does not start and the realignment has to be called
// here.
void ProcessingPage::_prom_align_reset()
{
    set_align(sp_pdx, sp_pdy, sp_psc);
    _prom_realign(false);
}

// Builds the aligned layer from its source: finds the source's disc, warps it onto the current
// stack's disc with the manual corrections, then ticks the layer box. With `quiet` the message
// about a missing disc stack is left out and the processing request is left to the caller; the
// label still reports a failed disc fit or a finished alignment.
void ProcessingPage::_prom_realign(bool quiet)
{
    if (w.work._prom_src.empty())
        return;
    const bool had = !w.work._prom.empty();
    // Dropping a layer that the current result holds needs a new result.
    auto dropped = [&] {
        w.work._prom = cv::Mat();
        if (!quiet && had)
            w.schedule_process();
    };
    // The source is kept, so a later call can align it once a stack with a disc is there.
    if (w.work.stack.empty() || !w.work._disc) {
        if (!quiet)
            _prom_info(QStringLiteral("Capa cargada. Falta un apilado de disco para combinarla."));
        dropped();
        return;
    }
    // Same buffer, size and type mean the same source. Comparing addresses works because
    // _prom_fit_src holds the old array: its memory cannot be freed and reused for a new image
    // while it is remembered here.
    if (_prom_fit_src.data != w.work._prom_src.data || _prom_fit_src.size != w.work._prom_src.size ||
        _prom_fit_src.type() != w.work._prom_src.type()) {
        std::optional<geometry::Disc> fit;
        try {
            fit = geometry::fit_disc_circle(w.work._prom_src, 0.75);
        } catch (...) {
            // An exception counts as no disc found. That outcome is remembered too, so the same
            // source is not fitted again on every call.
            fit.reset();
        }
        _prom_fit_src = w.work._prom_src;
        _prom_fit_disc = fit;
    }
    const std::optional<geometry::Disc> layer = _prom_fit_disc;
    if (!layer) {
        _prom_info(QStringLiteral("No se ha podido detectar el disco en la capa de protuberancias."));
        dropped();
        return;
    }
    const double dx = sp_pdx ? sp_pdx->value() : 0.0;
    const double dy = sp_pdy ? sp_pdy->value() : 0.0;
    const double sc = sp_psc ? sp_psc->value() : 100.0;
    // The warp of the whole layer runs here, on the interface thread, after
    // every burst of fine-alignment changes: in row strips on a few threads.
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, and 2 threads are used then; 16
    // hardware threads are cut to 8.
    const int threads = static_cast<int>(std::clamp(hw == 0 ? 2u : hw, 1u, 8u));
    // The result takes the rows, columns and channels of the current stack, so it has to be built
    // again when the stack changes.
    w.work._prom = processing::align_layer(w.work._prom_src, w.work.stack.rows, w.work.stack.cols,
                                           w.work.stack.channels(), *layer, *w.work._disc, dx, dy, sc / 100.0, threads);
    if (chk_prom) {
        chk_prom->setEnabled(true);
        // Each successful alignment ticks the box, even if the user had unticked it. The blocker
        // keeps this from requesting processing, which matters for a quiet call.
        const QSignalBlocker block(chk_prom);
        chk_prom->setChecked(true);
    }
    sync_prom_only();
    _prom_info(QStringLiteral("Capa alineada con el disco (radio ") + QString::fromStdString(fmt_fixed(layer->R, 0)) +
               QStringLiteral(" → ") + QString::fromStdString(fmt_fixed(w.work._disc->R, 0)) + QStringLiteral(" px)."));
    if (!quiet)
        w.schedule_process();
}

// The user's way to drop the layer: _prom_forget does the work, and this adds the status text and
// the processing request.
void ProcessingPage::_prom_clear()
{
    _prom_forget();
    // Whatever the status said of the layer no longer holds.
    w._status(QStringLiteral("Sin capa de protuberancias."));
    w.schedule_process();
}

// Clears the source, the remembered fit, the aligned layer and the controls together, so no part
// of the old layer is left to be reused. The caller decides whether a new result is needed.
void ProcessingPage::_prom_forget()
{
    w.work._prom_src = cv::Mat();
    // This reference would otherwise keep the pixels of the dropped source in memory.
    _prom_fit_src = cv::Mat();
    _prom_fit_disc.reset();
    w.work._prom = cv::Mat();
    set_align(sp_pdx, sp_pdy, sp_psc);
    if (chk_prom) {
        const QSignalBlocker block(chk_prom);
        chk_prom->setChecked(false);
        chk_prom->setEnabled(false);
    }
    // Comes after the source is emptied and the box unticked, because it reads both to disable the
    // layer-only box and the clear button.
    sync_prom_only();
    _prom_info(QStringLiteral("Sin capa de protuberancias."));
}

}  // namespace brennic::mainwindow
