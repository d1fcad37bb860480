// The Colour tab: the palette, the custom colour, the palette copied from a
// reference image, and the five colour sliders. Every handler ends in one
// processing request.
#include "mainwindow/main_window.h"

#include "core/errors.h"
#include "processing/palettes.h"
#include "processing/reference_palette.h"
#include "sources/image_io.h"
#include "widgets/helpers.h"
#include "widgets/param_slider.h"

#include <QColor>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brennic::mainwindow {

namespace {

QString qs(std::string_view s)
{
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

// Samples of any depth brought to 8 bits: floats as 0..1 clipped and
// truncated; wider integers from their full range, rounded; 8-bit unchanged.
cv::Mat to_8bit(const cv::Mat& img)
{
    const int depth = img.depth();
    if (depth == CV_8U)
        return img;
    cv::Mat f;
    img.convertTo(f, CV_64F);
    double top = 1.0;
    switch (depth) {
    case CV_8S: top = 127.0; break;
    case CV_16U: top = 65535.0; break;
    case CV_16S: top = 32767.0; break;
    case CV_32S: top = 2147483647.0; break;
    default: top = 1.0; break;
    }
    const bool floating = depth == CV_32F || depth == CV_64F || depth == CV_16F;
    cv::Mat out(img.size(), CV_MAKETYPE(CV_8U, img.channels()));
    const int n = img.cols * img.channels();
    for (int y = 0; y < img.rows; ++y) {
        const double* src = f.ptr<double>(y);
        std::uint8_t* dst = out.ptr<std::uint8_t>(y);
        for (int x = 0; x < n; ++x) {
            double v = src[x];
            if (std::isnan(v))
                v = 0.0;
            if (floating)
                v = std::clamp(v, 0.0, 1.0) * 255.0;
            else
                v = std::clamp(v / top * 255.0 + 0.5, 0.0, 255.0);
            dst[x] = static_cast<std::uint8_t>(std::trunc(v));
        }
    }
    return out;
}

}  // namespace

void MainWindow::_proc_tab_colour(QVBoxLayout* col)
{
    auto [g, gl] = widgets::make_group(QStringLiteral("Color"));
    auto* prow = new QHBoxLayout;
    proc.palette_cb = new QComboBox;
    for (const auto& e : processing::PALETTES)
        proc.palette_cb->addItem(QString::fromStdString(e.name));
    prow->addWidget(proc.palette_cb, 1);
    gl->addLayout(prow);
    proc.btn_color = widgets::ghost(new QPushButton(QStringLiteral("Cambiar el color…")));
    proc.btn_color->hide();
    gl->addWidget(proc.btn_color);
    proc.btn_ref = widgets::ghost(new QPushButton(QStringLiteral("Cargar la paleta de una imagen…")));
    proc.btn_ref->setToolTip(QStringLiteral("Elige una imagen solar que te guste (p. ej. una tuya) y copia su color."));
    proc.btn_ref->hide();
    gl->addWidget(proc.btn_ref);

    auto* srow = new QHBoxLayout;
    proc.color_preset_cb = new QComboBox;
    proc.color_preset_cb->setToolTip(
        QStringLiteral("Tus colores guardados: paleta + vibración, saturación y balances."));
    auto* save = widgets::ghost(new QPushButton(QStringLiteral("Guardar…")));
    save->setToolTip(QStringLiteral("Guarda la paleta y los ajustes de color actuales con un nombre."));
    auto* del = widgets::ghost(new QPushButton(QStringLiteral("Eliminar")), true);
    srow->addWidget(proc.color_preset_cb, 1);
    srow->addWidget(save);
    srow->addWidget(del);
    gl->addLayout(srow);
    _color_presets_refresh();

    connect(proc.palette_cb, &QComboBox::currentIndexChanged, this, _slot([this] { _palette_changed(); }));
    connect(proc.palette_cb, &QComboBox::activated, this, [this](int i) { _guard([&] { _palette_activated(i); }); });
    connect(proc.btn_color, &QPushButton::clicked, this, _slot([this] { pick_color(); }));
    connect(proc.btn_ref, &QPushButton::clicked, this, _slot([this] { pick_ref(); }));
    connect(proc.color_preset_cb, &QComboBox::activated, this,
            [this](int i) { _guard([&] { _color_preset_chosen(i); }); });
    connect(save, &QPushButton::clicked, this, _slot([this] { color_preset_save(); }));
    connect(del, &QPushButton::clicked, this, _slot([this] { color_preset_delete(); }));

    S(gl, "vib", QStringLiteral("Vibración"));
    S(gl, "sat", QStringLiteral("Saturación"));
    S(gl, "gain_r", QStringLiteral("Balance rojo"), QStringLiteral("{:.2f}"));
    S(gl, "gain_g", QStringLiteral("Balance verde"), QStringLiteral("{:.2f}"));
    S(gl, "gain_b", QStringLiteral("Balance azul"), QStringLiteral("{:.2f}"));
    for (const char* key : {"vib", "sat", "gain_r", "gain_g", "gain_b"})
        if (widgets::ParamSlider* s = proc.sliders.get(key))
            connect(s, &widgets::ParamSlider::changed, this, _slot([this] { _color_preset_follow(); }));

    auto* reset = widgets::ghost(new QPushButton(QStringLiteral("Reiniciar el color")), true);
    reset->setToolTip(QStringLiteral("Devuelve la paleta a «Ninguna (escala de grises)» y la vibración, saturación y "
                                     "balances al valor inicial. No toca los ajustes de tono ni de afilado."));
    connect(reset, &QPushButton::clicked, this, _slot([this] { reset_color(); }));
    gl->addWidget(reset);
    col->addWidget(g);
}

void MainWindow::_palette_changed()
{
    _color_preset_follow();
    _sync_color_btn();
    schedule_process();
}

void MainWindow::_palette_activated(int idx)
{
    if (!proc.palette_cb)
        return;
    const QString text = proc.palette_cb->itemText(idx);
    if (text == qs(processing::CUSTOM_PALETTE)) {
        pick_color();
        return;
    }
    if (text == qs(processing::REF_PALETTE) && (!proc.ref_pts || proc.ref_pts->empty()))
        pick_ref();
}

void MainWindow::pick_color()
{
    const QColor c = dialogs->getColor(this, QColor(proc.custom_rgb[0], proc.custom_rgb[1], proc.custom_rgb[2]),
                                       QStringLiteral("Color del Sol"));
    if (!c.isValid())
        return;
    proc.custom_rgb = {c.red(), c.green(), c.blue()};
    if (proc.palette_cb)
        proc.palette_cb->setCurrentText(qs(processing::CUSTOM_PALETTE));
    _color_preset_follow();
    schedule_process();
}

void MainWindow::pick_ref()
{
    const QString path =
        dialogs->getOpenFileName(this, QStringLiteral("Imagen de referencia para copiar su color"), _last_dir(),
                                 QStringLiteral("Imágenes (*.png *.jpg *.jpeg *.tif *.tiff *.bmp);;Todos (*.*)"));
    if (path.isEmpty())
        return;
    _remember(path);
    processing::PalettePoints pts;
    try {
        const std::optional<cv::Mat> img = sources::imread_unicode(path.toStdString());
        if (!img || img->empty() || img->channels() < 3)
            throw UserError("Hace falta una imagen en color.");
        pts = processing::lut_points_from_reference(to_8bit(*img));
    } catch (const std::exception& e) {
        dialogs->warning(this, QStringLiteral("No se ha podido extraer la paleta"), QString::fromUtf8(e.what()));
        return;
    }
    proc.ref_pts = std::move(pts);
    if (proc.palette_cb)
        proc.palette_cb->setCurrentText(qs(processing::REF_PALETTE));
    _color_preset_follow();
    _sync_color_btn();
    schedule_process();
    _status(QStringLiteral("Paleta extraída de ") + QFileInfo(path).fileName() +
            QStringLiteral(". Puedes guardarla en «Colores guardados»."));
}

void MainWindow::reset_color()
{
    for (const char* key : {"vib", "sat", "gain_r", "gain_g", "gain_b"})
        if (widgets::ParamSlider* s = proc.sliders.get(key))
            s->reset_silent();
    if (proc.palette_cb) {
        const QSignalBlocker block(proc.palette_cb);
        proc.palette_cb->setCurrentIndex(0);
    }
    proc.custom_rgb = {processing::DEFAULT_CUSTOM_RGB[0], processing::DEFAULT_CUSTOM_RGB[1],
                  processing::DEFAULT_CUSTOM_RGB[2]};
    proc.ref_pts.reset();
    if (proc.color_preset_cb)
        proc.color_preset_cb->setCurrentIndex(0);
    _sync_color_btn();
    schedule_process();
}

}  // namespace brennic::mainwindow
