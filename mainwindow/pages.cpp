// The pages of steps 1 and 2: opening the work, and grading and choosing
// the frames (with the calibration box and the stacking section built by
// their own slices into the same column).
#include "mainwindow/main_window.h"

#include "widgets/collapsible_box.h"
#include "widgets/helpers.h"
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

QWidget* MainWindow::_page_video()
{
    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    l->addWidget(widgets::title_label(QStringLiteral("Abrir el vídeo")));
    l->addWidget(widgets::hint_label(QStringLiteral(
        "Empieza eligiendo la grabación del Sol (.SER o .AVI), o una carpeta de imágenes (PNG, TIFF, JPEG, FITS o "
        "RAW de cámara: NEF, CR2, ARW, DNG…) que se apilarán igual que los fotogramas de un vídeo. También puedes "
        "arrastrar el archivo, la carpeta o varias imágenes a la ventana.")));

    // Every button calls its opener with no path, so each asks with its dialog.
    auto* b_ser = widgets::primary(new QPushButton(QStringLiteral("Abrir un vídeo SER o AVI…")));
    connect(b_ser, &QPushButton::clicked, this, [this] { open_ser(); });
    l->addWidget(b_ser);

    auto* row = new QHBoxLayout;
    auto* b_folder = new QPushButton(QStringLiteral("Abrir una carpeta de imágenes…"));
    b_folder->setToolTip(QStringLiteral(
        "Cada imagen de la carpeta (PNG, TIFF, JPEG, BMP, FITS o una foto RAW de cámara, como NEF), por orden de "
        "nombre, se trata como un fotograma de un vídeo: el análisis de calidad, la selección de los mejores y el "
        "apilado funcionan igual que con un vídeo."));
    connect(b_folder, &QPushButton::clicked, this, [this] { open_folder(); });
    auto* b_files = new QPushButton(QStringLiteral("Elegir imágenes…"));
    b_files->setToolTip(QStringLiteral("Como la carpeta, pero solo con las imágenes que selecciones."));
    connect(b_files, &QPushButton::clicked, this, [this] { open_image_files(); });
    row->addWidget(b_folder, 1);
    row->addWidget(b_files);
    l->addLayout(row);

    l->addSpacing(14);
    l->addWidget(widgets::hint_label(QStringLiteral("¿Ya tienes trabajo hecho?")));
    auto* b_image = new QPushButton(QStringLiteral("Ya tengo una imagen apilada: abrirla…"));
    b_image->setToolTip(QStringLiteral("Abre una imagen ya apilada (TIFF, PNG, FITS, RAW…) para procesarla y anotarla."));
    connect(b_image, &QPushButton::clicked, this, [this] { open_image(); });
    l->addWidget(b_image);
    l->addSpacing(6);
    auto* b_mosaic = new QPushButton(QStringLiteral("Crear un mosaico…"));
    b_mosaic->setToolTip(QStringLiteral("Une varios paneles del Sol (imágenes apiladas o vídeos) en una sola imagen."));
    connect(b_mosaic, &QPushButton::clicked, this, _slot([this] { open_mosaic(); }));
    l->addWidget(b_mosaic);
    l->addSpacing(6);
    auto* b_session = new QPushButton(QStringLiteral("Continuar una sesión guardada…"));
    b_session->setToolTip(QStringLiteral(
        "Abre un archivo de sesión de trabajo (.qelvor) y recupera el apilado, todos los ajustes y las anotaciones "
        "tal como los dejaste (Ctrl+Alt+O). No hace falta el vídeo del que salió el apilado."));
    connect(b_session, &QPushButton::clicked, this, [this] { open_work_session(); });
    l->addWidget(b_session);

    // Source descriptions hold file names and header fields written by
    // other programs: plain text, wrapped and copied whole, and the panel's
    // width is never the label's business (a name too long for it is cut
    // at the edge, not elided).
    video.info_lbl = new QLabel;
    video.info_lbl->setTextFormat(Qt::PlainText);
    video.info_lbl->setWordWrap(true);
    video.info_lbl->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QSizePolicy wrap(QSizePolicy::Ignored, QSizePolicy::Preferred);
    wrap.setHeightForWidth(true);
    video.info_lbl->setSizePolicy(wrap);
    l->addSpacing(8);
    l->addWidget(video.info_lbl);
    l->addStretch(1);
    return page;
}

QWidget* MainWindow::_page_quality()
{
    auto* page = new QWidget;
    auto* l = new QVBoxLayout(page);
    l->addWidget(widgets::title_label(QStringLiteral("Calidad y apilado")));
    l->addWidget(widgets::hint_label(QStringLiteral(
        "Primero medimos la nitidez de cada fotograma; después eliges cuántos apilas y los apilas, todo desde aquí.")));
    l->addWidget(_calibration_box());

    auto [g_an, gl_an] = widgets::make_group(QStringLiteral("Análisis"));
    quality.btn_quality = widgets::primary(new QPushButton(QStringLiteral("Analizar la calidad")));
    connect(quality.btn_quality, &QPushButton::clicked, this, _slot([this] { start_quality(); }));
    gl_an->addWidget(quality.btn_quality);
    quality.opt_quality = new widgets::CollapsibleBox(QStringLiteral("Opciones de análisis"), false);
    auto* r1 = new QHBoxLayout;
    r1->addWidget(new QLabel(QStringLiteral("Métrica:")));
    quality.method_cb = new QComboBox;
    quality.method_cb->addItems({QStringLiteral("Laplaciana"), QStringLiteral("Gradiente (Sobel)")});
    r1->addWidget(quality.method_cb, 1);
    quality.opt_quality->body_lay->addLayout(r1);
    auto* r2 = new QHBoxLayout;
    quality.btn_roi = new QPushButton(QStringLiteral("Dibujar una zona de análisis"));
    quality.btn_roi->setCheckable(true);
    quality.btn_roi->setToolTip(QStringLiteral(
        "Arrastra sobre el fotograma para limitar la medida de calidad a una zona (p. ej. una región activa)."));
    connect(quality.btn_roi, &QPushButton::toggled, this, [this](bool on) { _guard([&] { _toggle_roi_tool(on); }); });
    quality.btn_roi_clear = widgets::ghost(new QPushButton(QStringLiteral("Limpiar")));
    quality.btn_roi_clear->setToolTip(QStringLiteral("Quita la zona de análisis y vuelve a medir todo el fotograma."));
    quality.btn_roi_clear->setEnabled(false);
    connect(quality.btn_roi_clear, &QPushButton::clicked, this, _slot([this] { clear_roi(); }));
    r2->addWidget(quality.btn_roi, 1);
    r2->addWidget(quality.btn_roi_clear);
    quality.opt_quality->body_lay->addLayout(r2);
    gl_an->addWidget(quality.opt_quality);
    l->addWidget(g_an);

    auto [g_sel, gl_sel] = widgets::make_group(QStringLiteral("¿Cuántos fotogramas apilamos?"));
    quality.sel_pct = new QSpinBox;
    quality.sel_pct->setRange(1, 100);
    quality.sel_pct->setValue(20);
    quality.sel_pct->setSuffix(QStringLiteral(" %"));
    quality.sel_cnt = new QSpinBox;
    quality.sel_cnt->setRange(1, 1);
    auto* r3 = new QHBoxLayout;
    r3->addWidget(new QLabel(QStringLiteral("Los mejores:")));
    r3->addWidget(quality.sel_pct);
    r3->addWidget(new QLabel(QStringLiteral("o exactamente")));
    r3->addWidget(quality.sel_cnt);
    r3->addStretch(1);
    gl_sel->addLayout(r3);
    quality.sel_lbl = widgets::hint_label(QString());
    quality.sel_lbl->setTextFormat(Qt::PlainText);
    gl_sel->addWidget(quality.sel_lbl);
    quality.chk_auto_bad = new QCheckBox(QStringLiteral("Descartar fotogramas anómalos (errores de transmisión)"));
    quality.chk_auto_bad->setChecked(true);
    quality.chk_auto_bad->setToolTip(QStringLiteral(
        "Detecta los fotogramas cuya nitidez o ruido están absurdamente por encima del resto (bandas, filas "
        "desplazadas, ruido) y no los usa nunca, ni siquiera como referencia del apilado. Puedes descartar más a "
        "mano con «Descartar»."));
    connect(quality.chk_auto_bad, &QCheckBox::toggled, this, [this](bool on) { _guard([&] { _auto_bad_toggled(on); }); });
    gl_sel->addWidget(quality.chk_auto_bad);
    // Connected only now that both boxes hold their first values.
    connect(quality.sel_pct, &QSpinBox::valueChanged, this, [this](int v) { _guard([&] { _pct_changed(v); }); });
    connect(quality.sel_cnt, &QSpinBox::valueChanged, this, [this](int k) { _guard([&] { _cnt_changed(k); }); });
    l->addWidget(g_sel);

    l->addWidget(new QLabel(QStringLiteral("Calidad por fotograma (clic = ir a él)")));
    quality.plot_time = new widgets::QualityPlot(QStringLiteral("time"));
    l->addWidget(quality.plot_time);
    l->addWidget(new QLabel(QStringLiteral("Calidad ordenada (línea roja = corte)")));
    quality.plot_sorted = new widgets::QualityPlot(QStringLiteral("sorted"));
    l->addWidget(quality.plot_sorted);

    _stack_section(l);
    l->addStretch(1);
    return widgets::scrollable(page);
}

}  // namespace brennic::mainwindow
