// The orientation and crop boxes of the Image tab and their handlers. Both
// apply on the way out only: the stack and its disc stay in stack pixels,
// the processed image and the "before" image are turned and cut alike.
#include "mainwindow/main_window.h"

#include "core/numeric.h"
#include "core/text.h"
#include "geometry/crop.h"
#include "geometry/orient.h"
#include "geometry/warp_strips.h"
#include "widgets/collapsible_box.h"
#include "widgets/helpers.h"
#include "widgets/image_view.h"
#include "widgets/number_fields.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <thread>

namespace brennic::mainwindow {

namespace {

// The order must match the entries of cb_crop, because the combo index is used directly as an
// index into this array. The strings themselves are what the crop state holds and what is written
// to the settings under crop/mode.
constexpr std::array<const char*, 3> kCropModes = {"none", "disc", "manual"};

// Finds the combo index for a stored mode, for example 1 for "disc". An unknown string gives 0,
// that is no crop, so a bad stored value still selects a valid entry.
int crop_mode_index(const std::string& mode)
{
    for (std::size_t i = 0; i < kCropModes.size(); ++i)
        if (mode == kCropModes[i])
            return static_cast<int>(i);
    return 0;
}

// Nearest whole pixel, with exact halves going to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int px(double v)
{
    return static_cast<int>(num::round_half_even(v));
}

// Settings form of the crop rectangle: its four fractions with five decimals, joined by commas,
// such as 0.10000,0.20000,0.90000,0.80000. No rectangle gives an empty string, which overwrites an
// older one in the settings.
QString rect_text(const std::optional<std::array<double, 4>>& r)
{
    if (!r)
        return QString();
    QStringList parts;
    for (double v : *r)
        parts << QString::fromStdString(fmt_fixed(v, 5));
    return parts.join(QLatin1Char(','));
}

}  // namespace

// Builds both boxes from the stored orientation and crop. The controls get their values before
// their signals are connected, so the build neither writes settings nor asks for a preview. The
// closing _crop_sync_ui then sets the enabled states and the label.
void ProcessingPage::_proc_tab_orient_crop(QVBoxLayout* col)
{
    // The box starts open when any part of the orientation differs from neutral, so that an
    // orientation remembered from an earlier session does not go unnoticed.
    const bool oriented =
        w.work._orient.k != 0 || w.work._orient.fx || w.work._orient.fy || w.work._orient.angle != 0.0;
    auto* obox = new widgets::CollapsibleBox(QStringLiteral("Orientación de la imagen"), oriented);
    auto* turns = new QHBoxLayout;
    struct Btn {
        const char* text;
        const char* tip;
        std::function<void()> act;
    };
    const Btn btns[] = {
        {"↺ 90°", "Gira 90° hacia la izquierda", [this] { _orient_rot(1); }},
        {"↻ 90°", "Gira 90° hacia la derecha", [this] { _orient_rot(-1); }},
        {"⇋ Espejo H", "Espejo horizontal (izquierda ↔ derecha)", [this] { _orient_flip("fx"); }},
        {"⇅ Espejo V", "Espejo vertical (arriba ↔ abajo)", [this] { _orient_flip("fy"); }},
    };
    for (const Btn& b : btns) {
        auto* pb = new QPushButton(QString::fromUtf8(b.text));
        pb->setToolTip(QString::fromUtf8(b.tip));
        QObject::connect(pb, &QPushButton::clicked, &w, w._slot(b.act));
        turns->addWidget(pb);
    }
    obox->body_lay->addLayout(turns);

    auto* fine = new QHBoxLayout;
    fine->addWidget(new QLabel(QStringLiteral("Giro fino")));
    auto* sp = new widgets::DecimalSpinBox;
    sp_orient_angle = sp;
    fine->addWidget(sp, 1);
    auto* oreset = widgets::ghost(new QPushButton(QStringLiteral("Restablecer")));
    oreset->setToolTip(QStringLiteral("Restablece la orientación. Se recuerda entre sesiones; si cambia el tamaño "
                                      "(90°), las anotaciones se reinician: orienta antes de anotar."));
    QObject::connect(oreset, &QPushButton::clicked, &w, w._slot([this] { _orient_reset(); }));
    fine->addWidget(oreset);
    // Range and decimals have to come before setValue. A Qt double spin box starts with the range
    // 0 to 99.99, so a stored angle of -5 would be clamped to 0 if the value were set first.
    sp->setRange(-180.0, 180.0);
    sp->setDecimals(1);
    sp->setSingleStep(0.5);
    sp->setSuffix(QStringLiteral(" °"));
    // Stepping past one end continues at the other, so a step up from 180 lands on -180, which is
    // the same turn.
    sp->setWrapping(true);
    sp->setValue(w.work._orient.angle);
    sp->setToolTip(QStringLiteral("Giro fino, positivo = antihorario. Las esquinas quedan negras."));
    QObject::connect(sp, &QDoubleSpinBox::valueChanged, &w, [this](double v) { w._guard([&] { _orient_angle(v); }); });
    obox->body_lay->addLayout(fine);
    col->addWidget(obox);

    auto* cbox = new widgets::CollapsibleBox(QStringLiteral("Recorte"), w.work._crop.mode != "none");
    cbox->body_lay->addWidget(widgets::hint_label(QStringLiteral(
        "Recorta la imagen final: un cuadrado ajustado al disco completo (con margen para las protuberancias) o "
        "un rectángulo que dibujas tú. El apilado sin procesar no se toca.")));
    cb_crop = new QComboBox;
    cb_crop->addItems({QStringLiteral("Sin recorte"), QStringLiteral("Ajustar al disco (cuadrado)"),
                       QStringLiteral("Manual (dibujar en la imagen)")});
    cb_crop->setCurrentIndex(crop_mode_index(w.work._crop.mode));
    cb_crop->setToolTip(QStringLiteral("«Ajustar al disco» también sirve en el procesado en lote: centra y "
                                       "recorta cada imagen alrededor de su disco."));
    QObject::connect(cb_crop, &QComboBox::currentIndexChanged, &w,
                     [this](int i) { w._guard([&] { _crop_mode_chosen(i); }); });
    cbox->body_lay->addWidget(cb_crop);

    auto* mrow = new QHBoxLayout;
    mrow->addWidget(new QLabel(QStringLiteral("Margen alrededor del disco")));
    auto* m = new widgets::DecimalSpinBox;
    sp_crop_margin = m;
    m->setRange(0.0, 200.0);
    m->setDecimals(0);
    m->setSingleStep(5.0);
    m->setSuffix(QStringLiteral(" % del radio"));
    m->setValue(w.work._crop.margin);
    m->setToolTip(QStringLiteral(
        "Espacio entre el limbo y el borde de la imagen, en % del radio del disco. Con un 10–20 % caben las "
        "protuberancias. Si el recorte sale de la imagen, se completa con negro para que el Sol quede centrado."));
    QObject::connect(m, &QDoubleSpinBox::valueChanged, &w, [this](double v) { w._guard([&] { _crop_margin(v); }); });
    mrow->addWidget(m, 1);
    cbox->body_lay->addLayout(mrow);

    auto* drow = new QHBoxLayout;
    btn_crop_draw = new QPushButton(QStringLiteral("Dibujar el recorte"));
    // The button is a switch and is handled through toggled, which also fires when code calls
    // setChecked. _crop_mode_chosen and _crop_reset rely on this to end a drawing in progress.
    btn_crop_draw->setCheckable(true);
    btn_crop_draw->setToolTip(QStringLiteral(
        "Muestra la imagen entera: arrastra un rectángulo con el ratón y vuelve a pulsar para aplicarlo."));
    QObject::connect(btn_crop_draw, &QPushButton::toggled, &w,
                     [this](bool on) { w._guard([&] { _crop_draw_toggled(on); }); });
    drow->addWidget(btn_crop_draw, 1);
    auto* creset = widgets::ghost(new QPushButton(QStringLiteral("Restablecer")));
    creset->setToolTip(QStringLiteral("Quita el recorte."));
    QObject::connect(creset, &QPushButton::clicked, &w, w._slot([this] { _crop_reset(); }));
    drow->addWidget(creset);
    cbox->body_lay->addLayout(drow);
    lbl_crop = widgets::hint_label(QString());
    cbox->body_lay->addWidget(lbl_crop);
    col->addWidget(cbox);
    // This needs the margin field, the draw button and the label to exist, so it stays last.
    _crop_sync_ui();
}

// Makes the display image of the unprocessed stack, with the same orientation and crop as the
// result. An empty stack gives a null image. Without a fine angle the whole view is converted at
// once; otherwise the output is built in strips.
QImage MainWindow::_raw_view() const
{
    if (work.stack.empty())
        return {};
    // Oriented and cropped like the result; to_qimage clips to 0..1.
    const geometry::ImageShape shape = geometry::shape_of(work.stack);
    const std::optional<geometry::CropSpec> crop = _crop_params();
    if (std::fabs(work._orient.angle) <= 1e-6)
        return widgets::to_qimage(geometry::output_view(work.stack, shape, work._orient, crop, work._disc));
    // A fine angle is a cubic warp of the whole stack on this thread at every
    // step of the angle: it runs in row strips on a few threads, each strip
    // converted to display bytes as soon as it is made (every byte as the
    // whole-image conversion gives it).
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is not known, and 2 is used then. The
    // upper limit is 8, so a machine with 16 hardware threads still uses 8.
    const int threads = static_cast<int>(std::clamp(hw == 0 ? 2u : hw, 1u, 8u));
    // The target image is allocated from this shape before any strip exists, so it must agree with
    // the rows and columns that output_view_rows delivers. A smaller shape would make the copies
    // below run past the buffer.
    const geometry::ImageShape out = _out_shape();
    const bool grey = work.stack.channels() == 1;
    QImage img(out.w, out.h, grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    uchar* bits = img.bits();  // detached here, before the threads write into it
    // QImage pads each line to a multiple of four bytes, so the step between lines and the bytes
    // to copy differ: an RGB line of 101 pixels has 303 bytes of data and a stride of 304.
    const qsizetype stride = img.bytesPerLine();
    const qsizetype row_bytes = static_cast<qsizetype>(out.w) * (grey ? 1 : 3);
    // The callback places each strip by its first output row. Strips that do not overlap write to
    // separate bytes, so no lock is needed, and everything else the callback captures must stay
    // read-only.
    geometry::output_view_rows(
        work.stack, shape, work._orient, crop, work._disc, threads, [&](int row0, const cv::Mat& rows) {
            const QImage part = widgets::to_qimage(rows);
            for (int r = 0; r < rows.rows; ++r)
                std::memcpy(bits + (row0 + r) * stride, part.constScanLine(r), static_cast<std::size_t>(row_bytes));
        });
    return img;
}

// Adds a quarter turn, +1 to the left and -1 to the right, and keeps k in 0..3. The second modulo
// is needed because % in C++ keeps the sign of its left operand; from 3, a left turn gives 4 and
// so 0.
void ProcessingPage::_orient_rot(int dk)
{
    // Floored modulo: a clockwise turn from 0 gives 3.
    w.work._orient.k = ((w.work._orient.k + dk) % 4 + 4) % 4;
    _orient_changed();
}

// Toggles the mirror named by the key, so pressing the same button twice cancels out. Another key
// changes no flag but still runs the update.
void ProcessingPage::_orient_flip(const std::string& key)
{
    if (key == "fx")
        w.work._orient.fx = !w.work._orient.fx;
    else if (key == "fy")
        w.work._orient.fy = !w.work._orient.fy;
    _orient_changed();
}

void ProcessingPage::_orient_angle(double v)
{
    w.work._orient.angle = v;
    _orient_changed();
}

// Returns to a default OrientSpec, which clears turns, mirrors and angle together. The spin box is
// set with its signals blocked, as its handler would otherwise run _orient_changed a second time
// and rebuild the raw view twice.
void ProcessingPage::_orient_reset()
{
    w.work._orient = geometry::OrientSpec{};
    if (sp_orient_angle) {
        const QSignalBlocker block(sp_orient_angle);
        sp_orient_angle->setValue(0.0);
    }
    _orient_changed();
}

// Common end of the orientation handlers. The settings are written before the check for a stack,
// so an orientation chosen with nothing loaded is remembered too. After that the raw view is
// rebuilt and a new preview requested.
void ProcessingPage::_orient_changed()
{
    w.settings.setValue(QStringLiteral("orient/k"), w.work._orient.k);
    w.settings.setValue(QStringLiteral("orient/fx"), w.work._orient.fx);
    w.settings.setValue(QStringLiteral("orient/fy"), w.work._orient.fy);
    w.settings.setValue(QStringLiteral("orient/angle"), w.work._orient.angle);
    if (w.work.stack.empty())
        return;
    w.frame._raw_qimg = w._raw_view();
    w.schedule_process();
    // A turn changes the output size: the crop label and the "before" view
    // must follow at once, not at some later refresh.
    _crop_sync_ui();
    w.refresh_view();
}

void ProcessingPage::_crop_mode_chosen(int idx)
{
    // A combo box reports -1 when nothing is selected. Such an index leaves the mode unchanged
    // instead of reading outside the array.
    if (idx >= 0 && idx < static_cast<int>(kCropModes.size()))
        w.work._crop.mode = kCropModes[static_cast<std::size_t>(idx)];
    // Unchecking the button runs _crop_draw_toggled(false) at once: it stores the rectangle drawn
    // so far and gives the view back. The new mode is already set by then, so the rectangle is
    // just kept for a later return to manual.
    if (w.work._crop.mode != "manual" && _crop_draw && btn_crop_draw)
        btn_crop_draw->setChecked(false);
    _crop_changed();
}

void ProcessingPage::_crop_margin(double v)
{
    w.work._crop.margin = v;
    _crop_changed();
}

// Ending the drawing has to come first, because that step writes the rectangle from the view into
// the crop. Done after the reset, it would bring the discarded rectangle back. The margin is kept.
void ProcessingPage::_crop_reset()
{
    if (_crop_draw && btn_crop_draw)
        btn_crop_draw->setChecked(false);
    w.work._crop.mode = "none";
    w.work._crop.rect.reset();
    if (cb_crop) {
        const QSignalBlocker block(cb_crop);
        cb_crop->setCurrentIndex(0);
    }
    _crop_changed();
}

// Common end of the crop handlers: saves the crop if asked, brings the controls in line and, when
// there is a stack, rebuilds the raw view and requests a preview. With save false the stored
// settings stay as they are.
void ProcessingPage::_crop_changed(bool save)
{
    if (save) {
        w.settings.setValue(QStringLiteral("crop/mode"), QString::fromStdString(w.work._crop.mode));
        w.settings.setValue(QStringLiteral("crop/margin"), w.work._crop.margin);
        w.settings.setValue(QStringLiteral("crop/rect"), rect_text(w.work._crop.rect));
    }
    _crop_sync_ui();
    if (w.work.stack.empty())
        return;
    w.frame._raw_qimg = w._raw_view();
    w.schedule_process();
    w.refresh_view();
}

// Derives the enabled states and the label from the crop state and changes neither the crop nor
// the settings, so it can be called after any change. The margin belongs to the disc mode, the
// draw button to the manual one.
void ProcessingPage::_crop_sync_ui()
{
    const std::string& mode = w.work._crop.mode;
    if (sp_crop_margin)
        sp_crop_margin->setEnabled(mode == "disc");
    if (btn_crop_draw)
        btn_crop_draw->setEnabled(mode == "manual");
    if (!lbl_crop)
        return;
    QString text;
    if (!w.work.stack.empty()) {
        // The cases go from what prevents a crop to the normal one: disc mode without a disc,
        // manual mode without a rectangle, then the size. Without a crop the text stays empty and
        // the label is hidden.
        if (mode == "disc" && !w.work._disc) {
            text = QStringLiteral("No se ha detectado el disco completo en esta imagen: no se recorta.");
        } else if (mode == "manual" && !w.work._crop.rect && !_crop_draw) {
            text = QStringLiteral("Pulsa «Dibujar el recorte» y arrastra un rectángulo sobre la imagen.");
        } else if ((mode == "disc" || mode == "manual") && !_crop_draw) {
            const geometry::ImageShape out = w._out_shape();
            // Full size after turning but before cutting. A stack of 1200 × 1000 turned by 90° is
            // reported as 1000 × 1200 here, so both sizes in the label refer to the same
            // orientation.
            const geometry::ImageShape full = geometry::orient_shape(geometry::shape_of(w.work.stack), w.work._orient);
            text = QStringLiteral("Recorte: ") + QString::number(out.w) + QStringLiteral(" × ") +
                   QString::number(out.h) + QStringLiteral(" px (de ") + QString::number(full.w) +
                   QStringLiteral(" × ") + QString::number(full.h) + QStringLiteral(").");
        }
        if (_crop_draw)
            text = QStringLiteral("Arrastra un rectángulo sobre la imagen y pulsa «Aplicar el recorte».");
    }
    lbl_crop->setText(text);
    lbl_crop->setVisible(!text.isEmpty());
}

// Starts and ends drawing. The view has one region, which the quality tool uses as well, so the
// start saves that region and lends it to the crop, and the end converts the drawn rectangle to
// fractions and puts the saved region back.
void ProcessingPage::_crop_draw_toggled(bool on)
{
    QPushButton* btn = btn_crop_draw;
    if (on) {
        // Unchecking here calls this method again with false. As _crop_draw is not yet set, that
        // inner call returns at its own check and touches nothing.
        if (w.work.stack.empty()) {
            if (btn)
                btn->setChecked(false);
            return;
        }
        // The other region tool is switched off before its region is saved, so that the two tools
        // are not active on the view together.
        if (w.quality.btn_roi && w.quality.btn_roi->isChecked())
            w.quality.btn_roi->setChecked(false);
        if (w.frame.view->roi)
            w.work._quality_roi_saved = geometry::RegionRect{w.frame.view->roi->x0, w.frame.view->roi->y0,
                                                             w.frame.view->roi->x1, w.frame.view->roi->y1};
        else
            w.work._quality_roi_saved.reset();
        // Crop fractions refer to the turned, uncropped image. Start and end of the drawing must
        // both use this shape, or the rectangle would shift between them.
        const geometry::ImageShape full = geometry::orient_shape(geometry::shape_of(w.work.stack), w.work._orient);
        if (w.work._crop.rect) {
            const auto& r = *w.work._crop.rect;
            // Rounded, so that applying without a new drag gives back the same fractions.
            w.frame.view->roi =
                widgets::RegionRect{px(r[0] * full.w), px(r[1] * full.h), px(r[2] * full.w), px(r[3] * full.h)};
        } else {
            w.frame.view->roi.reset();
        }
        // The flag is set before set_mode and _crop_changed, since _crop_sync_ui reads it to show
        // the drag hint instead of the crop size.
        _crop_draw = true;
        w.frame.view->roi_tool = true;
        w.frame.view->setCursor(Qt::CrossCursor);
        if (btn)
            btn->setText(QStringLiteral("✓ Aplicar el recorte"));
        if (w.frame._mode != QLatin1String("after") && w.frame._mode != QLatin1String("before"))
            w.set_mode(QStringLiteral("after"));
        _crop_changed();
        return;
    }
    // Catches an uncheck that ends no drawing, such as the one made above for an empty stack.
    // Going on would overwrite the view's region with an old saved one.
    if (!_crop_draw)
        return;
    // If no region was drawn, the crop keeps the rectangle it had, if any.
    if (w.frame.view->roi && !w.work.stack.empty()) {
        const geometry::ImageShape full = geometry::orient_shape(geometry::shape_of(w.work.stack), w.work._orient);
        const double fw = full.w, h = full.h;
        // Pixels become fractions of the full image, cut at its edges. With a width of 1000, x0 =
        // -20 gives 0, x0 = 250 gives 0.25 and x1 = 1040 gives 1.
        w.work._crop.rect =
            std::array<double, 4>{std::max(0.0, w.frame.view->roi->x0 / fw), std::max(0.0, w.frame.view->roi->y0 / h),
                                  std::min(1.0, w.frame.view->roi->x1 / fw), std::min(1.0, w.frame.view->roi->y1 / h)};
    }
    _crop_draw = false;
    w.frame.view->roi_tool = false;
    // This comes after the drawn rectangle has been read, because both use the same field. Without
    // a saved region the field is cleared, so the crop frame does not remain as a quality region.
    if (w.work._quality_roi_saved)
        w.frame.view->roi = widgets::RegionRect{w.work._quality_roi_saved->x0, w.work._quality_roi_saved->y0,
                                                w.work._quality_roi_saved->x1, w.work._quality_roi_saved->y1};
    else
        w.frame.view->roi.reset();
    w.frame.view->setCursor(Qt::ArrowCursor);
    if (btn)
        btn->setText(QStringLiteral("Dibujar el recorte"));
    _crop_changed();
}

}  // namespace brennic::mainwindow
