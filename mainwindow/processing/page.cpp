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

widgets::ParamSlider* MainWindow::_make_slider(QVBoxLayout* into, const char* key, const QString& text,
                                               const QString& fmt, const QString& tip, bool heavy)
{
    const processing::ParamSpec* spec = processing::find_param(key);
    if (!spec)
        throw std::logic_error(std::string("slider sin parámetro: ") + key);
    auto* s = new widgets::ParamSlider(QString::fromLatin1(key), text, spec->lo, spec->hi, spec->init, fmt,
                                       spec->scale, tip);
    if (heavy)
        connect(s, &widgets::ParamSlider::changed, this, _slot([this] { schedule_process_heavy(); }));
    else
        connect(s, &widgets::ParamSlider::changed, this, _slot([this] { schedule_process(); }));
    proc.sliders.insert(key, s);
    into->addWidget(s);
    return s;
}

widgets::ParamSlider* MainWindow::S(QVBoxLayout* into, const char* key, const QString& text, const QString& fmt,
                                    const QString& tip)
{
    return _make_slider(into, key, text, fmt, tip, false);
}

widgets::ParamSlider* MainWindow::SH(QVBoxLayout* into, const char* key, const QString& text, const QString& fmt,
                                     const QString& tip)
{
    return _make_slider(into, key, text, fmt, tip, true);
}

QWidget* MainWindow::_page_process()
{
    QWidget* page = _proc_page_frame();
    // Tab contents, top to bottom; each tab's column then closes with a stretch.
    _proc_tab_image(proc.tab_cols[0]);
    _proc_tab_orient_crop(proc.tab_cols[0]);
    _proc_tab_prominences(proc.tab_cols[1]);
    _proc_tab_hdr(proc.tab_cols[2]);
    _proc_tab_colour(proc.tab_cols[3]);
    _proc_tab_corrections(proc.tab_cols[4]);
    for (QVBoxLayout* col : proc.tab_cols)
        col->addStretch(1);
    // The batch settings read the page through this; a control not built
    // yet gives its start value.
    _processing_snapshot = [this] {
        ProcessingSnapshot snap;
        snap.illum_index = proc.cb_illum ? proc.cb_illum->currentIndex() : 1;
        snap.show_corr = proc.chk_show_corr && proc.chk_show_corr->isChecked();
        snap.lut = _lut();
        return snap;
    };
    return page;
}

QWidget* MainWindow::_proc_page_frame()
{
    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    l->addWidget(widgets::title_label(QStringLiteral("Procesado")));
    l->addWidget(widgets::hint_label(QStringLiteral("Mantén el espacio sobre la imagen para ver el antes.")));

    auto* bar = new QHBoxLayout;
    proc.preset_cb = new QComboBox;
    proc.preset_cb->addItem(QStringLiteral("Preajustes…"));
    for (const auto& p : processing::PRESETS)
        proc.preset_cb->addItem(QString::fromStdString(p.name));
    connect(proc.preset_cb, &QComboBox::activated, this, [this](int i) { _guard([&] { _preset_chosen(i); }); });
    bar->addWidget(proc.preset_cb, 1);
    auto* reset = widgets::ghost(new QPushButton(QStringLiteral("Reiniciar")));
    reset->setToolTip(QStringLiteral("Devuelve todos los ajustes al valor inicial"));
    connect(reset, &QPushButton::clicked, this, _slot([this] { reset_processing(); }));
    bar->addWidget(reset);
    l->addLayout(bar);

    // The open state is read before the toggled connections exist, so the
    // build writes no setting.
    proc.hist_box = new widgets::CollapsibleBox(QStringLiteral("Histograma"),
                                                settings.value(QStringLiteral("hist_open"), true).toBool());
    proc.hist = new widgets::HistogramWidget;
    proc.hist_box->body_lay->addWidget(proc.hist);
    connect(proc.hist_box->btn, &QPushButton::toggled, this, [this](bool open) {
        _guard([&] {
            settings.setValue(QStringLiteral("hist_open"), open);
            if (open)
                _update_hist();
        });
    });
    l->addWidget(proc.hist_box);

    proc.proc_tabs = new QTabWidget;
    // Every caption stays in view: narrower tabs instead of scroll arrows;
    // should they still not fit, the panel widens for them.
    proc.proc_tabs->setProperty("compact", true);
    proc.proc_tabs->setUsesScrollButtons(false);
    proc.proc_tabs->setElideMode(Qt::ElideNone);
    l->addWidget(proc.proc_tabs, 1);
    for (std::size_t i = 0; i < PROC_TAB_CAPTIONS.size(); ++i) {
        auto* tab = new QWidget;
        proc.tab_cols[i] = new QVBoxLayout(tab);
        proc.proc_tabs->addTab(widgets::scrollable(tab), QString::fromUtf8(PROC_TAB_CAPTIONS[i]));
    }
    return page;
}

void MainWindow::_proc_tab_image(QVBoxLayout* col)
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
    for (const Tone& t : tones)
        S(tl, t.key, QString::fromUtf8(t.text), QStringLiteral("{:+.0f}"), QString::fromUtf8(t.tip));
    S(tl, "limb_flat", QStringLiteral("Aplanar el limbo"), pct,
      QStringLiteral("Iguala la luminosidad del disco del centro al borde para que los detalles del limbo tengan "
                     "el mismo contraste. 0 = desactivado. Solo actúa dentro del disco; no toca las "
                     "protuberancias."));
    col->addWidget(g_tones);

    proc.box_limb = new widgets::CollapsibleBox(QStringLiteral("Limbo del Sol"), false);
    proc.lbl_limb = widgets::hint_label(QString());
    proc.box_limb->body_lay->addWidget(proc.lbl_limb);
    proc.btn_limb = new QPushButton(QStringLiteral("Revisar o marcar el limbo…"));
    proc.btn_limb->setCheckable(true);
    proc.btn_limb->setToolTip(QStringLiteral(
        "Muestra el borde del disco que ha encontrado el programa (círculo azul). Si no es correcto, o no lo ha "
        "encontrado, haz clic en 3 o más puntos del borde. Lo usan las protuberancias, los filamentos, el aplanado "
        "del limbo, la iluminación y el recorte al disco."));
    connect(proc.btn_limb, &QPushButton::toggled, this, [this](bool on) { _guard([&] { _limb_toggled(on); }); });
    proc.box_limb->body_lay->addWidget(proc.btn_limb);
    auto* row = new QHBoxLayout;
    proc.btn_limb_apply = widgets::primary(new QPushButton(QStringLiteral("Aplicar")));
    proc.btn_limb_undo = new QPushButton(QStringLiteral("Quitar punto"));
    proc.btn_limb_auto = new QPushButton(QStringLiteral("Automático"));
    proc.btn_limb_auto->setToolTip(
        QStringLiteral("Vuelve a buscar el limbo automáticamente y descarta el marcado a mano."));
    connect(proc.btn_limb_apply, &QPushButton::clicked, this, _slot([this] { _limb_apply(); }));
    connect(proc.btn_limb_undo, &QPushButton::clicked, this, _slot([this] { _limb_undo(); }));
    connect(proc.btn_limb_auto, &QPushButton::clicked, this, _slot([this] { _limb_auto(); }));
    row->addWidget(proc.btn_limb_apply);
    row->addWidget(proc.btn_limb_undo);
    row->addWidget(proc.btn_limb_auto);
    proc.box_limb->body_lay->addLayout(row);
    col->addWidget(proc.box_limb);
}

}  // namespace brennic::mainwindow
