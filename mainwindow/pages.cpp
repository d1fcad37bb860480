// The pages of steps 1 and 2: opening the work, and grading and choosing
// the frames (with the calibration box and the stacking section built by
// their own slices into the same column).
#include "mainwindow/main_window.h"

#include "widgets/collapsible_box.h"
#include "widgets/helpers.h"
#include "widgets/number_fields.h"
#include "widgets/quality_plot.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

namespace brennic::mainwindow {

// Builds the widget trees of two pages and ties their signals to the window and page methods that
// do the work. Each builder fills a vertical layout from top to bottom and keeps in members the
// widgets that are used after it returns, so those members hold this page's widgets only once the
// builder has run. Starting values are set before the signals that watch them are connected, so
// building a page does not run its change handlers. Handlers that need the signal's argument call
// _guard inside a lambda, while _slot wraps a callable that needs none.
QWidget* VideoPage::_page_video()
{
    // Created without a parent, so the caller takes ownership. Widgets and rows added to its
    // layout become its children, including those put in a row before addLayout attaches that row;
    // deleting the page therefore frees them.
    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    l->addWidget(widgets::title_label(QStringLiteral("Abrir el vídeo")));
    l->addWidget(widgets::hint_label(QStringLiteral(
        "Empieza eligiendo la grabación del Sol (.SER o .AVI), o una carpeta de imágenes (PNG, TIFF, JPEG, FITS o "
        "RAW de cámara: NEF, CR2, ARW, DNG…) que se apilarán igual que los fotogramas de un vídeo. También puedes "
        "arrastrar el archivo, la carpeta o varias imágenes a la ventana.")));

    // Every button calls its opener with no path, so each asks with its dialog.
    auto* b_ser = widgets::primary(new QPushButton(QStringLiteral("Abrir un vídeo SER o AVI…")));
    // With &w as context the connection ends when the window is destroyed, but the lambda captures
    // this page object, which must still exist whenever the button is clicked. The lambda takes no
    // parameter, so the checked flag that clicked carries is dropped and never reaches the opener.
    QObject::connect(b_ser, &QPushButton::clicked, &w, [this] { w.open_ser(); });
    l->addWidget(b_ser);

    auto* row = new QHBoxLayout;
    auto* b_folder = new QPushButton(QStringLiteral("Abrir una carpeta de imágenes…"));
    b_folder->setToolTip(QStringLiteral(
        "Cada imagen de la carpeta (PNG, TIFF, JPEG, BMP, FITS o una foto RAW de cámara, como NEF), por orden de "
        "nombre, se trata como un fotograma de un vídeo: el análisis de calidad, la selección de los mejores y el "
        "apilado funcionan igual que con un vídeo."));
    QObject::connect(b_folder, &QPushButton::clicked, &w, [this] { w.open_folder(); });
    auto* b_files = new QPushButton(QStringLiteral("Elegir imágenes…"));
    b_files->setToolTip(QStringLiteral("Como la carpeta, pero solo con las imágenes que selecciones."));
    QObject::connect(b_files, &QPushButton::clicked, &w, [this] { w.open_image_files(); });
    // Stretch 1 gives the spare width to the folder button; the other one stays at its preferred
    // width.
    row->addWidget(b_folder, 1);
    row->addWidget(b_files);
    l->addLayout(row);

    l->addSpacing(14);
    l->addWidget(widgets::hint_label(QStringLiteral("¿Ya tienes trabajo hecho?")));
    auto* b_image = new QPushButton(QStringLiteral("Ya tengo una imagen apilada: abrirla…"));
    b_image->setToolTip(QStringLiteral("Abre una imagen ya apilada (TIFF, PNG, FITS, RAW…) para procesarla y anotarla."));
    QObject::connect(b_image, &QPushButton::clicked, &w, [this] { w.open_image(); });
    l->addWidget(b_image);
    l->addSpacing(6);
    auto* b_mosaic = new QPushButton(QStringLiteral("Crear un mosaico…"));
    b_mosaic->setToolTip(QStringLiteral("Une varios paneles del Sol (imágenes apiladas o vídeos) en una sola imagen."));
    QObject::connect(b_mosaic, &QPushButton::clicked, &w, w._slot([this] { w.open_mosaic(); }));
    l->addWidget(b_mosaic);
    l->addSpacing(6);
    auto* b_session = new QPushButton(QStringLiteral("Continuar una sesión guardada…"));
    b_session->setToolTip(QStringLiteral(
        "Abre un archivo de sesión de trabajo (.qelvor) y recupera el apilado, todos los ajustes y las anotaciones "
        "tal como los dejaste (Ctrl+Alt+O). No hace falta el vídeo del que salió el apilado."));
    QObject::connect(b_session, &QPushButton::clicked, &w, [this] { w.open_work_session(); });
    l->addWidget(b_session);

    // Source descriptions hold file names and header fields written by
    // other programs: plain text, wrapped and copied whole, and the panel's
    // width is never the label's business (a name too long for it is cut
    // at the edge, not elided).
    info_lbl = new QLabel;
    // QLabel's default format guesses whether a text is markup, so a file called "<b>sun</b>.ser"
    // would lose its tags and show in bold.
    info_lbl->setTextFormat(Qt::PlainText);
    info_lbl->setWordWrap(true);
    info_lbl->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Ignored drops the label's width hint, so a long name cannot widen the panel. A new
    // QSizePolicy starts with height-for-width off and setSizePolicy replaces the whole policy, so
    // the flag has to be set again here; it lets the layout ask how tall the wrapped text is at
    // the width it gets.
    QSizePolicy wrap(QSizePolicy::Ignored, QSizePolicy::Preferred);
    wrap.setHeightForWidth(true);
    info_lbl->setSizePolicy(wrap);
    l->addSpacing(8);
    l->addWidget(info_lbl);
    l->addStretch(1);
    return page;
}

// Fills one column from top to bottom: calibration, analysis, selection, plots and stacking.
// _calibration_box returns a widget to add, whereas _stack_section receives the layout and adds to
// it itself. The caller gets the result of scrollable, not the inner page.
QWidget* QualityPage::_page_quality()
{
    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    l->addWidget(widgets::title_label(QStringLiteral("Calidad y apilado")));
    l->addWidget(widgets::hint_label(QStringLiteral(
        "Primero medimos la nitidez de cada fotograma; después eliges cuántos apilas y los apilas, todo desde aquí.")));
    l->addWidget(_calibration_box());

    // make_group returns the group and its inner layout: controls go into the layout, and the
    // group itself still has to be added to the column once it is filled.
    auto [g_an, gl_an] = widgets::make_group(QStringLiteral("Análisis"));
    btn_quality = widgets::primary(new QPushButton(QStringLiteral("Analizar la calidad")));
    QObject::connect(btn_quality, &QPushButton::clicked, &w, w._slot([this] { w.start_quality(); }));
    gl_an->addWidget(btn_quality);
    opt_quality = new widgets::CollapsibleBox(QStringLiteral("Opciones de análisis"), false);
    auto* r1 = new QHBoxLayout;
    r1->addWidget(new QLabel(QStringLiteral("Métrica:")));
    method_cb = new QComboBox;
    method_cb->addItems({QStringLiteral("Laplaciana"), QStringLiteral("Gradiente (Sobel)")});
    r1->addWidget(method_cb, 1);
    opt_quality->body_lay->addLayout(r1);
    auto* r2 = new QHBoxLayout;
    btn_roi = new QPushButton(QStringLiteral("Dibujar una zona de análisis"));
    btn_roi->setCheckable(true);
    btn_roi->setToolTip(QStringLiteral(
        "Arrastra sobre el fotograma para limitar la medida de calidad a una zona (p. ej. una región activa)."));
    // toggled also fires when code changes the button's state, so a setChecked(false) from
    // elsewhere runs _toggle_roi_tool(false) just as a click does.
    QObject::connect(btn_roi, &QPushButton::toggled, &w, [this](bool on) { w._guard([&] { _toggle_roi_tool(on); }); });
    btn_roi_clear = widgets::ghost(new QPushButton(QStringLiteral("Limpiar")));
    btn_roi_clear->setToolTip(QStringLiteral("Quita la zona de análisis y vuelve a medir todo el fotograma."));
    btn_roi_clear->setEnabled(false);
    QObject::connect(btn_roi_clear, &QPushButton::clicked, &w, w._slot([this] { clear_roi(); }));
    r2->addWidget(btn_roi, 1);
    r2->addWidget(btn_roi_clear);
    opt_quality->body_lay->addLayout(r2);
    gl_an->addWidget(opt_quality);
    l->addWidget(g_an);

    auto [g_sel, gl_sel] = widgets::make_group(QStringLiteral("¿Cuántos fotogramas apilamos?"));
    sel_pct = new widgets::WholeSpinBox;
    // The range comes before the value because a spin box clamps what it is given to the range in
    // force. The lower limit of 1 keeps a request for 0 % from being entered.
    sel_pct->setRange(1, 100);
    sel_pct->setValue(20);
    sel_pct->setSuffix(QStringLiteral(" %"));
    sel_cnt = new widgets::WholeSpinBox;
    // Pins the count to 1 until other code widens the range to the frames available. A spin box
    // standing at 0 moves to 1 here and emits valueChanged, one reason why the connection is made
    // further down.
    sel_cnt->setRange(1, 1);
    auto* r3 = new QHBoxLayout;
    r3->addWidget(new QLabel(QStringLiteral("Los mejores:")));
    r3->addWidget(sel_pct);
    r3->addWidget(new QLabel(QStringLiteral("o exactamente")));
    r3->addWidget(sel_cnt);
    r3->addStretch(1);
    gl_sel->addLayout(r3);
    sel_lbl = widgets::hint_label(QString());
    sel_lbl->setTextFormat(Qt::PlainText);
    gl_sel->addWidget(sel_lbl);
    chk_auto_bad = new QCheckBox(QStringLiteral("Descartar fotogramas anómalos (errores de transmisión)"));
    // Ticked before toggled is connected, so the default does not run _auto_bad_toggled on a page
    // that is still being built.
    chk_auto_bad->setChecked(true);
    chk_auto_bad->setToolTip(QStringLiteral(
        "Detecta los fotogramas cuya nitidez o ruido están absurdamente por encima del resto (bandas, filas "
        "desplazadas, ruido) y no los usa nunca, ni siquiera como referencia del apilado. Puedes descartar más a "
        "mano con «Descartar»."));
    QObject::connect(chk_auto_bad, &QCheckBox::toggled, &w,
                     [this](bool on) { w._guard([&] { _auto_bad_toggled(on); }); });
    gl_sel->addWidget(chk_auto_bad);
    // Connected only now that both boxes hold their first values.
    QObject::connect(sel_pct, &QSpinBox::valueChanged, &w, [this](int v) { w._guard([&] { _pct_changed(v); }); });
    // A handler that writes to the other box sets off that box's handler too, unless signals are
    // blocked around the write; keep this in mind when changing how percentage and count follow
    // each other.
    QObject::connect(sel_cnt, &QSpinBox::valueChanged, &w, [this](int k) { w._guard([&] { _cnt_changed(k); }); });
    l->addWidget(g_sel);

    l->addWidget(new QLabel(QStringLiteral("Calidad por fotograma (clic = ir a él)")));
    plot_time = new widgets::QualityPlot(QStringLiteral("time"));
    l->addWidget(plot_time);
    l->addWidget(new QLabel(QStringLiteral("Calidad ordenada (línea roja = corte)")));
    plot_sorted = new widgets::QualityPlot(QStringLiteral("sorted"));
    l->addWidget(plot_sorted);

    // Must come before the stretch: the stacking controls are appended to this column, and the
    // stretch after them takes the spare height and keeps the sections together at the top.
    _stack_section(l);
    l->addStretch(1);
    return widgets::scrollable(page);
}

}  // namespace brennic::mainwindow
