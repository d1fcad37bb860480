// The processing page ("3 Procesado"): its frame (heading, presets, the
// histogram box and the five tabs), the slider factories and the upper half
// of the Image tab (sharpening, tones and the limb box). The page holds no
// processing logic: every control only asks for a new preview.
#include "mainwindow/main_window.h"

#include "processing/params.h"
#include "processing/presets.h"
#include "widgets/collapsible_box.h"
#include "widgets/helpers.h"
#include "widgets/histogram.h"
#include "widgets/param_slider.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include <stdexcept>

namespace brennic::mainwindow {

// Makes a slider whose range, start value and scale come from the parameter table, so the tabs
// supply just key, texts and number format. A key missing from the table is a programming error
// and throws while the page is being built, before any widget is created.
widgets::ParamSlider* ProcessingPage::_make_slider(QVBoxLayout* into, const char* key, const QString& text,
                                                   const QString& fmt, const QString& tip, bool heavy)
{
    const processing::ParamSpec* spec = processing::find_param(key);
    if (!spec)
        throw std::logic_error(std::string("slider sin parámetro: ") + key);
    auto* s = new widgets::ParamSlider(QString::fromLatin1(key), text, spec->lo, spec->hi, spec->init, fmt,
                                       spec->scale, tip);
    // The flag decides which preview a change requests. It is fixed when the slider is made, since
    // only one of the two connections is set up.
    if (heavy)
        QObject::connect(s, &widgets::ParamSlider::changed, &w, w._slot([this] { w.schedule_process_heavy(); }));
    else
        QObject::connect(s, &widgets::ParamSlider::changed, &w, w._slot([this] { w.schedule_process(); }));
    // Registering the slider under its key lets other code reach it with sliders.get, as the
    // automatic proposal and the colour neutralisation do.
    sliders.insert(key, s);
    into->addWidget(s);
    return s;
}

// Slider with the ordinary preview request; the usual choice in the tabs.
widgets::ParamSlider* ProcessingPage::S(QVBoxLayout* into, const char* key, const QString& text, const QString& fmt,
                                        const QString& tip)
{
    return _make_slider(into, key, text, fmt, tip, false);
}

// Same as S, but a change asks for the heavy preview. The deconvolution sliders use it.
widgets::ParamSlider* ProcessingPage::SH(QVBoxLayout* into, const char* key, const QString& text, const QString& fmt,
                                         const QString& tip)
{
    return _make_slider(into, key, text, fmt, tip, true);
}

// Builds the frame first, because that is what creates the tab columns, then lets each tab method
// fill its own. The image methods share column 0, so their call order is the order on screen. The
// stretch is added last; anything appended after it would sit at the bottom of the tab.
QWidget* ProcessingPage::_page_process()
{
    QWidget* page = _proc_page_frame();
    // Tab contents, top to bottom; each tab's column then closes with a stretch.
    _proc_tab_image(tab_cols[0]);
    _proc_tab_orient_crop(tab_cols[0]);
    _proc_tab_prominences(tab_cols[1]);
    _proc_tab_hdr(tab_cols[2]);
    _proc_tab_colour(tab_cols[3]);
    _proc_tab_corrections(tab_cols[4]);
    for (QVBoxLayout* col : tab_cols)
        col->addStretch(1);
    // The batch settings read the page through this; a control not built
    // yet gives its start value.
    w._processing_snapshot = [this] {
        // The function runs on each call and reads the controls as they are at that moment, not as
        // they were when the page was built. It holds a pointer to this page, so the page must
        // outlive its use.
        MainWindow::ProcessingSnapshot snap;
        snap.illum_index = cb_illum ? cb_illum->currentIndex() : 1;
        snap.show_corr = chk_show_corr && chk_show_corr->isChecked();
        snap.lut = w._lut();
        return snap;
    };
    return page;
}

// Lays out the fixed part of the page from top to bottom and creates one empty column per tab. It
// fills preset_cb, hist_box, hist, proc_tabs and tab_cols, on which the rest of the page depends.
QWidget* ProcessingPage::_proc_page_frame()
{
    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    l->addWidget(widgets::title_label(QStringLiteral("Procesado")));
    l->addWidget(widgets::hint_label(QStringLiteral("Mantén el espacio sobre la imagen para ver el antes.")));

    auto* bar = new QHBoxLayout;
    preset_cb = new QComboBox;
    // Entry 0 is a caption and not a preset, so the presets are shifted by one: PRESETS[0] is
    // combo entry 1.
    preset_cb->addItem(QStringLiteral("Preajustes…"));
    for (const auto& p : processing::PRESETS)
        preset_cb->addItem(QString::fromStdString(p.name));
    // activated fires on a choice by the user, also when the same entry is picked again, and not
    // on setCurrentIndex from code. A preset can therefore be applied twice in a row, and code can
    // move the box without applying one.
    QObject::connect(preset_cb, &QComboBox::activated, &w, [this](int i) { w._guard([&] { _preset_chosen(i); }); });
    bar->addWidget(preset_cb, 1);
    auto* reset = widgets::ghost(new QPushButton(QStringLiteral("Reiniciar")));
    reset->setToolTip(QStringLiteral("Devuelve todos los ajustes al valor inicial"));
    QObject::connect(reset, &QPushButton::clicked, &w, w._slot([this] { reset_processing(); }));
    bar->addWidget(reset);
    l->addLayout(bar);

    // The open state is read before the toggled connections exist, so the
    // build writes no setting.
    hist_box = new widgets::CollapsibleBox(QStringLiteral("Histograma"),
                                           w.settings.value(QStringLiteral("hist_open"), true).toBool());
    hist = new widgets::HistogramWidget;
    hist_box->body_lay->addWidget(hist);
    // Opening or closing the box is remembered in the settings. Opening also updates the histogram
    // at once, so it does not wait for the next preview.
    QObject::connect(hist_box->btn, &QPushButton::toggled, &w, [this](bool open) {
        w._guard([&] {
            w.settings.setValue(QStringLiteral("hist_open"), open);
            if (open)
                _update_hist();
        });
    });
    l->addWidget(hist_box);

    proc_tabs = new QTabWidget;
    // Every caption stays in view: narrower tabs instead of scroll arrows;
    // should they still not fit, the panel widens for them.
    proc_tabs->setProperty("compact", true);
    proc_tabs->setUsesScrollButtons(false);
    proc_tabs->setElideMode(Qt::ElideNone);
    l->addWidget(proc_tabs, 1);
    // The position in PROC_TAB_CAPTIONS is also the index into tab_cols. Reordering the captions
    // means changing the numbers in _page_process too, or a tab's controls appear under another
    // caption.
    for (std::size_t i = 0; i < PROC_TAB_CAPTIONS.size(); ++i) {
        auto* tab = new QWidget;
        tab_cols[i] = new QVBoxLayout(tab);
        // Each tab gets its own scroll area, so a long column scrolls while the heading, presets
        // and histogram above it stay in place.
        proc_tabs->addTab(widgets::scrollable(tab), QString::fromUtf8(PROC_TAB_CAPTIONS[i]));
    }
    return page;
}

// Builds the sharpening, tone and limb boxes in this order; _proc_tab_orient_crop then adds its
// boxes below them in the same column. The limb buttons live on this page, but their work is done
// by w.quality.
void ProcessingPage::_proc_tab_image(QVBoxLayout* col)
{
    const QString pct = QStringLiteral("{:.0f} %");
    auto [g_sharp, sl] = widgets::make_group(QStringLiteral("Afilado"));
    S(sl, "sharp_w1", QStringLiteral("Afilado fino"), pct,
      QStringLiteral("Fuerza del detalle más fino (~1 px) por wavelets. Es el ajuste principal de nitidez."));
    S(sl, "raw_blend", QStringLiteral("Mezcla con RAW"), pct,
      QStringLiteral("Mezcla la imagen afilada con el apilado original. Más mezcla = menos ruido y halos."));
    S(sl, "wden", QStringLiteral("Reducción de ruido"), pct,
      QStringLiteral(
          "Quita el ruido sin emborronar: mide el ruido de la imagen y promedia cada punto con los trozos "
          "parecidos de la imagen (medias no locales), así los filamentos y la granulación se conservan y el "
          "ruido aleatorio desaparece (no es un desenfoque). Se aplica antes de afilar, así que el afilado no "
          "hace salir ruido, y la mezcla con RAW usa la imagen ya limpia. Prueba 35-50 % (a partir de ~60 % la "
          "imagen empieza a verse «pintada»)."));
    col->addWidget(g_sharp);

    struct Tone {
        const char* key;
        const char* text;
        const char* tip;
    };
    // One row per slider, in screen order. The texts hold accented letters as UTF-8 bytes and so
    // must go through fromUtf8. Each key needs an entry in the parameter table, otherwise
    // _make_slider throws.
    static const Tone tones[] = {
        {"exposure", "Exposición", "Aclara u oscurece toda la imagen."},
        {"contrast", "Contraste", "Curva en S alrededor de los medios tonos."},
        {"highlights", "Luces altas", "Recupera o realza las zonas brillantes."},
        {"shadows", "Sombras", "Levanta u oscurece las zonas oscuras."},
        {"whites", "Blancos", "Mueve el punto blanco."},
        {"blacks", "Negros", "Mueve el punto negro (útil para limpiar el fondo)."},
        {"clarity", "Claridad", "Contraste local de escala grande."},
        {"texture", "Textura", "Contraste local de escala pequeña."},
    };
    auto [g_tones, tl] = widgets::make_group(QStringLiteral("Tonos"));
    // The plus in the format shows the sign of positive values as well, such as +12 or -12,
    // because these sliders are read as a shift in either direction.
    for (const Tone& t : tones)
        S(tl, t.key, QString::fromUtf8(t.text), QStringLiteral("{:+.0f}"), QString::fromUtf8(t.tip));
    S(tl, "limb_flat", QStringLiteral("Aplanar el limbo"), pct,
      QStringLiteral("Iguala la luminosidad del disco del centro al borde para que los detalles del limbo tengan "
                     "el mismo contraste. 0 = desactivado. Solo actúa dentro del disco; no toca las "
                     "protuberancias."));
    col->addWidget(g_tones);

    box_limb = new widgets::CollapsibleBox(QStringLiteral("Limbo del Sol"), false);
    lbl_limb = widgets::hint_label(QString());
    box_limb->body_lay->addWidget(lbl_limb);
    btn_limb = new QPushButton(QStringLiteral("Revisar o marcar el limbo…"));
    // The button stays down while the limb is being marked. Both edges go to _limb_toggled, which
    // receives the new state, so unchecking it from code ends the marking through the same
    // handler.
    btn_limb->setCheckable(true);
    btn_limb->setToolTip(QStringLiteral(
        "Muestra el borde del disco que ha encontrado el programa (círculo azul). Si no es correcto, o no lo ha "
        "encontrado, haz clic en 3 o más puntos del borde. Lo usan las protuberancias, los filamentos, el aplanado "
        "del limbo, la iluminación y el recorte al disco."));
    QObject::connect(btn_limb, &QPushButton::toggled, &w,
                     [this](bool on) { w._guard([&] { w.quality._limb_toggled(on); }); });
    box_limb->body_lay->addWidget(btn_limb);
    auto* row = new QHBoxLayout;
    btn_limb_apply = widgets::primary(new QPushButton(QStringLiteral("Aplicar")));
    btn_limb_undo = new QPushButton(QStringLiteral("Quitar punto"));
    btn_limb_auto = new QPushButton(QStringLiteral("Automático"));
    btn_limb_auto->setToolTip(QStringLiteral("Vuelve a buscar el limbo automáticamente y descarta el marcado a mano."));
    QObject::connect(btn_limb_apply, &QPushButton::clicked, &w, w._slot([this] { w.quality._limb_apply(); }));
    QObject::connect(btn_limb_undo, &QPushButton::clicked, &w, w._slot([this] { w.quality._limb_undo(); }));
    QObject::connect(btn_limb_auto, &QPushButton::clicked, &w, w._slot([this] { w.quality._limb_auto(); }));
    row->addWidget(btn_limb_apply);
    row->addWidget(btn_limb_undo);
    row->addWidget(btn_limb_auto);
    box_limb->body_lay->addLayout(row);
    col->addWidget(box_limb);
}

}  // namespace brennic::mainwindow
