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

// Builds the colour controls and carries out what they ask for: picking a colour, copying a
// palette from an image and resetting. The colour state is the palette entry, custom_rgb, ref_pts
// and five sliders. Handlers store new values before moving the palette combo, because its index
// signal runs _palette_changed, which compares and processes that state at once. They then let
// _color_preset_follow drop a saved name that no longer fits, and request processing. Dialogs hang
// on the activated signal, so changes made by code do not open them.
QString qs(std::string_view s)
{
    // The length is passed because a string_view need not end in a null character.
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

// Samples of any depth brought to 8 bits: floats as 0..1 clipped and
// truncated; wider integers from their full range, rounded; 8-bit unchanged.
cv::Mat to_8bit(const cv::Mat& img)
{
    const int depth = img.depth();
    // The returned Mat shares its pixels with the input, so callers must not write to it.
    if (depth == CV_8U)
        return img;
    cv::Mat f;
    // A double holds integers of up to 32 bits exactly, so one loop serves the other depths.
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
    // Channels are interleaved and treated alike, so the loop counts samples, not pixels.
    const int n = img.cols * img.channels();
    for (int y = 0; y < img.rows; ++y) {
        const double* src = f.ptr<double>(y);
        std::uint8_t* dst = out.ptr<std::uint8_t>(y);
        for (int x = 0; x < n; ++x) {
            double v = src[x];
            // std::clamp would let a NaN through, and converting it to an integer is undefined.
            if (std::isnan(v))
                v = 0.0;
            // A float of 0.5 gives 127.5 and is cut to 127. A 16-bit 32768 gives about 127.502,
            // plus 0.5 is 128.002, so 128; the full 65535 reaches 255.5 and is clamped to 255.
            // Negative samples become 0.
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

void ProcessingPage::_proc_tab_colour(QVBoxLayout* col)
{
    auto [g, gl] = widgets::make_group(QStringLiteral("Color"));
    auto* prow = new QHBoxLayout;
    palette_cb = new QComboBox;
    for (const auto& e : processing::PALETTES)
        palette_cb->addItem(QString::fromStdString(e.name));
    prow->addWidget(palette_cb, 1);
    gl->addLayout(prow);
    btn_color = widgets::ghost(new QPushButton(QStringLiteral("Cambiar el color…")));
    btn_color->hide();
    gl->addWidget(btn_color);
    btn_ref = widgets::ghost(new QPushButton(QStringLiteral("Cargar la paleta de una imagen…")));
    btn_ref->setToolTip(QStringLiteral("Elige una imagen solar que te guste (p. ej. una tuya) y copia su color."));
    btn_ref->hide();
    gl->addWidget(btn_ref);

    auto* srow = new QHBoxLayout;
    color_preset_cb = new QComboBox;
    color_preset_cb->setToolTip(QStringLiteral("Tus colores guardados: paleta + vibración, saturación y balances."));
    auto* save = widgets::ghost(new QPushButton(QStringLiteral("Guardar…")));
    save->setToolTip(QStringLiteral("Guarda la paleta y los ajustes de color actuales con un nombre."));
    auto* del = widgets::ghost(new QPushButton(QStringLiteral("Eliminar")), true);
    srow->addWidget(color_preset_cb, 1);
    srow->addWidget(save);
    srow->addWidget(del);
    gl->addLayout(srow);
    // Needs color_preset_cb to exist, since the refresh returns early without it; it puts the
    // placeholder at index 0.
    _color_presets_refresh();

    // Connected after the palettes are added: the first addItem moves the index from -1 to 0 and
    // would run _palette_changed before the sliders exist.
    QObject::connect(palette_cb, &QComboBox::currentIndexChanged, &w, w._slot([this] { _palette_changed(); }));
    QObject::connect(palette_cb, &QComboBox::activated, &w,
                     [this](int i) { w._guard([&] { _palette_activated(i); }); });
    QObject::connect(btn_color, &QPushButton::clicked, &w, w._slot([this] { pick_color(); }));
    QObject::connect(btn_ref, &QPushButton::clicked, &w, w._slot([this] { pick_ref(); }));
    // activated fires only on a user's choice, so sending the box back to its placeholder from
    // code does not apply an entry.
    QObject::connect(color_preset_cb, &QComboBox::activated, &w,
                     [this](int i) { w._guard([&] { _color_preset_chosen(i); }); });
    QObject::connect(save, &QPushButton::clicked, &w, w._slot([this] { color_preset_save(); }));
    QObject::connect(del, &QPushButton::clicked, &w, w._slot([this] { color_preset_delete(); }));

    S(gl, "vib", QStringLiteral("Vibración"));
    S(gl, "sat", QStringLiteral("Saturación"));
    S(gl, "gain_r", QStringLiteral("Balance rojo"), QStringLiteral("{:.2f}"));
    S(gl, "gain_g", QStringLiteral("Balance verde"), QStringLiteral("{:.2f}"));
    S(gl, "gain_b", QStringLiteral("Balance azul"), QStringLiteral("{:.2f}"));
    // Has to follow the S calls, which register the sliders under these keys; a key not found is
    // skipped.
    for (const char* key : {"vib", "sat", "gain_r", "gain_g", "gain_b"})
        if (widgets::ParamSlider* s = sliders.get(key))
            QObject::connect(s, &widgets::ParamSlider::changed, &w, w._slot([this] { _color_preset_follow(); }));

    auto* reset = widgets::ghost(new QPushButton(QStringLiteral("Reiniciar el color")), true);
    reset->setToolTip(QStringLiteral("Devuelve la paleta a «Ninguna (escala de grises)» y la vibración, saturación y "
                                     "balances al valor inicial. No toca los ajustes de tono ni de afilado."));
    QObject::connect(reset, &QPushButton::clicked, &w, w._slot([this] { reset_color(); }));
    gl->addWidget(reset);
    col->addWidget(g);
}

void ProcessingPage::_palette_changed()
{
    _color_preset_follow();
    _sync_color_btn();
    w.schedule_process();
}

// Runs when the user picks an entry, even the one already current, so choosing the custom palette
// again reopens the colour dialog. The reference palette asks for an image only while there are no
// points to reuse.
void ProcessingPage::_palette_activated(int idx)
{
    if (!palette_cb)
        return;
    const QString text = palette_cb->itemText(idx);
    if (text == qs(processing::CUSTOM_PALETTE)) {
        pick_color();
        return;
    }
    if (text == qs(processing::REF_PALETTE) && (!ref_pts || ref_pts->empty()))
        pick_ref();
}

void ProcessingPage::pick_color()
{
    const QColor c =
        w.dialogs->getColor(&w, QColor(custom_rgb[0], custom_rgb[1], custom_rgb[2]), QStringLiteral("Color del Sol"));
    // A cancelled dialog returns an invalid colour, and the previous one stays.
    if (!c.isValid())
        return;
    custom_rgb = {c.red(), c.green(), c.blue()};
    if (palette_cb)
        palette_cb->setCurrentText(qs(processing::CUSTOM_PALETTE));
    // Still needed after setCurrentText, which emits nothing if the custom palette was already
    // current.
    _color_preset_follow();
    w.schedule_process();
}

void ProcessingPage::pick_ref()
{
    const QString path =
        w.dialogs->getOpenFileName(&w, QStringLiteral("Imagen de referencia para copiar su color"), w._last_dir(),
                                   QStringLiteral("Imágenes (*.png *.jpg *.jpeg *.tif *.tiff *.bmp);;Todos (*.*)"));
    if (path.isEmpty())
        return;
    w._remember(path);
    // Filled apart from ref_pts, so an image that fails leaves the earlier points and palette in
    // place.
    processing::PalettePoints pts;
    try {
        const std::optional<cv::Mat> img = sources::imread_unicode(path.toStdString());
        if (!img || img->empty() || img->channels() < 3)
            throw UserError("Hace falta una imagen en color.");
        pts = processing::lut_points_from_reference(to_8bit(*img));
    } catch (const std::exception& e) {
        w.dialogs->warning(&w, QStringLiteral("No se ha podido extraer la paleta"), QString::fromUtf8(e.what()));
        return;
    }
    // Stored before the combo moves, so that _palette_changed already finds the new points.
    ref_pts = std::move(pts);
    if (palette_cb)
        palette_cb->setCurrentText(qs(processing::REF_PALETTE));
    _color_preset_follow();
    _sync_color_btn();
    w.schedule_process();
    w._status(QStringLiteral("Paleta extraída de ") + QFileInfo(path).fileName() +
              QStringLiteral(". Puedes guardarla en «Colores guardados»."));
}

void ProcessingPage::reset_color()
{
    for (const char* key : {"vib", "sat", "gain_r", "gain_g", "gain_b"})
        if (widgets::ParamSlider* s = sliders.get(key))
            s->reset_silent();
    if (palette_cb) {
        // Without the blocker _palette_changed would run here, with custom_rgb and ref_pts not yet
        // reset, and request processing too early.
        const QSignalBlocker block(palette_cb);
        palette_cb->setCurrentIndex(0);
    }
    custom_rgb = {processing::DEFAULT_CUSTOM_RGB[0], processing::DEFAULT_CUSTOM_RGB[1],
                  processing::DEFAULT_CUSTOM_RGB[2]};
    ref_pts.reset();
    if (color_preset_cb)
        color_preset_cb->setCurrentIndex(0);
    _sync_color_btn();
    w.schedule_process();
}

}  // namespace brennic::mainwindow
