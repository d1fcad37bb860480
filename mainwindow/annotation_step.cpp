// The annotation step seen from the window: the full-size processed image
// as the annotator page's background (with the diagnostics it prints), the
// save preview, and the annotated image composed and saved.
#include "mainwindow/main_window.h"

#include "annotation/annotator_page.h"
#include "annotation/overlay.h"
#include "annotation/scene.h"
#include "core/io_errors.h"
#include "core/text.h"
#include "geometry/crop.h"
#include "processing/params.h"
#include "mainwindow/save_names.h"
#include "sources/image_io.h"
#include "sources/pixels.h"
#include "widgets/helpers.h"
#include "widgets/save_preview.h"

#include <opencv2/imgproc.hpp>

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QGraphicsView>
#include <QMetaEnum>

#include <cmath>
#include <iostream>
#include <limits>

namespace brennic::mainwindow {

namespace {

const char* truth(bool b)
{
    return b ? "True" : "False";
}

std::string rect_text(const QRectF& r)
{
    return "QRectF(" + fmt_repr(r.x()) + ", " + fmt_repr(r.y()) + ", " + fmt_repr(r.width()) + ", " +
           fmt_repr(r.height()) + ")";
}

// Pixels are read as float, so the figures need a CV_32F image. The channels of a row are taken as
// one run of values, giving one minimum, maximum and mean for the whole image.
void print_image_block(const cv::Mat& img)
{
    std::ostream& out = std::cout;
    out << "\n========== DIAGNÓSTICO ANOTACIÓN ==========\n";
    out << "Imagen procesada None: " << truth(img.empty()) << "\n";
    if (img.empty()) {
        out << "ERROR: no hay imagen procesada\n";
    } else {
        out << "Tipo: cv::Mat\n";
        out << "Dimensiones: (" << img.rows << ", " << img.cols;
        if (img.channels() > 1)
            out << ", " << img.channels();
        out << ")\n";
        out << "Tipo de datos: " << (img.depth() == CV_32F ? "float32" : "otro") << "\n";
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        double sum = 0.0;
        long long n = 0;
        bool finite = true;
        for (int y = 0; y < img.rows; ++y) {
            const float* row = img.ptr<float>(y);
            for (int x = 0; x < img.cols * img.channels(); ++x) {
                const double v = row[x];
                // NaN is left out of the figures but an infinity is counted: 1, NaN, inf gives
                // finite False, minimum 1, maximum inf and mean inf. When all values are NaN, n
                // stays 0 and the three figures print as NaN.
                if (!std::isfinite(v)) {
                    finite = false;
                    if (std::isnan(v))
                        continue;
                }
                lo = std::min(lo, v);
                hi = std::max(hi, v);
                sum += v;
                ++n;
            }
        }
        out << "Contiene valores finitos: " << truth(finite) << "\n";
        const double nan = std::numeric_limits<double>::quiet_NaN();
        out << "Mínimo: " << fmt_repr(n ? lo : nan) << "\n";
        out << "Máximo: " << fmt_repr(n ? hi : nan) << "\n";
        out << "Media: " << fmt_repr(n ? sum / static_cast<double>(n) : nan) << "\n";
    }
    out << "=========================================\n\n" << std::flush;
}

// Runs after the base has been set, so it shows what the scene really took beside the QImage it
// was given.
void print_scene_block(const QImage& q, const annotation::AnnotScene& scene)
{
    std::ostream& out = std::cout;
    // valueToKey gives null for a value the enum does not name, and "?" is printed then.
    const char* format = QMetaEnum::fromType<QImage::Format>().valueToKey(q.format());
    out << "\n========== DIAGNÓSTICO QIMAGE / ESCENA ==========\n";
    out << "QImage nula: " << truth(q.isNull()) << "\n";
    out << "QImage dimensiones: " << q.width() << " x " << q.height() << "\n";
    out << "QImage formato: " << (format ? format : "?") << "\n";
    out << "Escena bg nulo: " << truth(!scene.bg) << "\n";
    out << "Fondo activado: " << truth(scene.draw_bg) << "\n";
    out << "Dimensiones del fondo: " << (scene.bg ? scene.bg->width() : 0) << " x "
        << (scene.bg ? scene.bg->height() : 0) << "\n";
    out << "Rectángulo imagen: " << rect_text(scene.img_rect) << "\n";
    out << "Rectángulo escena: " << rect_text(scene.sceneRect()) << "\n";
    out << "Número de vistas: " << scene.views().size() << "\n";
    out << "===============================================\n\n" << std::flush;
}

}  // namespace

std::optional<geometry::Disc> AnnotationStep::_work_disc_on(const cv::Mat& img) const
{
    // The disc the processing used (a mosaic's from its coverage, a limb
    // marked by hand), carried into the processed image's pixels.
    const processing::ProcParams p = w._proc_params();
    const geometry::ImageShape stack_shape = geometry::shape_of(w.work.stack);
    std::optional<geometry::Disc> d = geometry::output_disc(p.disc, stack_shape, p.orient, p.crop);
    const geometry::ImageShape out = geometry::output_shape(stack_shape, p.orient, p.crop, p.disc);
    // output_disc works at the size the stack would give, while img may be larger or smaller. With
    // an output 2000 wide and img 4000 wide, f = 2 takes centre (500, 400) and R 300 to (1000,
    // 800) and 600. Only the widths are compared, so both images need the same proportions. The
    // out.w test also keeps the division from zero.
    if (d && out.w > 0 && img.cols != out.w) {
        const double f = static_cast<double>(img.cols) / out.w;
        d = geometry::Disc{d->cx * f, d->cy * f, d->R * f};
    }
    return d;
}

// Brings the annotator page up to date with the processed image; true means that the base is in
// place. It returns false when there is no image or when the user refuses to drop annotations, and
// _annot_declined tells the callers which. The flag is cleared first so that an earlier refusal is
// not read as a new one.
bool AnnotationStep::_sync_annot_base()
{
    _annot_declined = false;
    const cv::Mat img = w.get_processed_sync();
    print_image_block(img);
    if (img.empty())
        return false;
    const QImage qimg = widgets::to_qimage(img);
    if (qimg.isNull())
        return false;
    // Another size (a quarter turn, a crop) starts a new annotation: unsaved
    // annotations are only dropped when the user agrees.
    if (annot->starts_new(qimg.size()) && annot->is_dirty()) {
        const auto answer = w.dialogs->question(
            &w, QStringLiteral("Anotaciones sin guardar"),
            QStringLiteral("La imagen procesada ha cambiado de tamaño (giro, recorte…) y las anotaciones "
                           "actuales no encajan en ella. ¿Descartarlas y empezar de nuevo?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            _annot_declined = true;
            return false;
        }
    }
    w.frame._proc_qimg = qimg;
    annot->base_name = w._report_stem();
    annot->set_base(w.frame._proc_qimg, img, annotation::WorkDisc{_work_disc_on(img)});
    // The session document goes on only after set_base, since it describes annotations on that
    // picture. It is moved out before it is applied, so a document that throws is not tried again
    // at the next call; the base stays in place and the function still returns true.
    if (_pending_annot) {
        const Json doc = std::move(*_pending_annot);
        _pending_annot.reset();
        try {
            const QString warning = annot->apply_session_state(doc);
            // Restored annotations are already in the session, so they are not treated as unsaved
            // work.
            annot->mark_saved();
            if (!warning.isEmpty())
                w._status(QStringLiteral("Anotaciones de la sesión recuperadas, pero ") + warning);
        } catch (const std::exception& e) {
            w._status(QStringLiteral("No se han podido recuperar las anotaciones de la sesión (") +
                      QString::fromUtf8(e.what()) + QStringLiteral(")."));
        }
    }
    print_scene_block(w.frame._proc_qimg, *annot->scene);
    return true;
}

// The stack is tested first, so that without one neither processing nor a question to the user is
// started. When the base cannot be set, both pictures are cleared rather than left showing an
// older state.
void SavePage::_refresh_save_preview()
{
    if (w.work.stack.empty() || !w.annotation._sync_annot_base()) {
        w.frame.save_preview->set_images(QImage(), QImage());
        return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        // Passing true ignores the size choice: both pictures have the full processed size and can
        // be compared. The catch block does not return, so the cursor is restored below on success
        // and on failure alike.
        w.frame.save_preview->set_images(w.frame._proc_qimg, widgets::to_qimage(w.annotation._compose_annotated(true)));
    } catch (const std::exception& e) {
        w.frame.save_preview->set_images(QImage(), QImage());
        w._status(QStringLiteral("No se ha podido crear la previsualización: ") + QString::fromUtf8(e.what()));
    }
    QApplication::restoreOverrideCursor();
}

// Takes the picture from work.processed, which must not be empty because the height is worked out
// by dividing by its width.
cv::Mat AnnotationStep::_compose_annotated(bool full)
{
    const int H = w.work.processed.rows;
    const int W = w.work.processed.cols;
    const bool reduced = !full && ann_size_cb && ann_size_cb->currentIndex() == 1;
    // The reduced size limits the width to 1500 and never enlarges: 3000 x 2000 becomes 1500 x
    // 1000, while a width of 1200 stays. The height is rounded to the nearest whole number, an
    // exact half going to the even one in the default mode, so 1001 rows at width 3000 give 500.5
    // and then 500.
    const int ow = reduced ? std::min(W, 1500) : W;
    const int oh = static_cast<int>(std::nearbyint(static_cast<double>(H) * ow / W));
    cv::Mat base = w.work.processed;
    // Until here base shares its pixels with work.processed. As the size differs, resize allocates
    // a new buffer, and the processed image keeps its pixels. INTER_AREA averages the source
    // pixels, which suits shrinking.
    if (ow != W)
        cv::resize(w.work.processed, base, cv::Size(ow, oh), 0, 0, cv::INTER_AREA);
    // The annotations are drawn at the output size instead of being shrunk with the picture, so
    // both layers match pixel for pixel when blended.
    const QImage overlay = annot->render_overlay(ow, oh);
    return annotation::blend_overlay(base, overlay);
}

// Returns the path written, or an empty string when nothing was saved. The path is assigned as the
// last step inside the guarded block, so a cancelled dialog, a refusal or a failed write leaves it
// empty. An empty path_in makes it ask for a name.
QString MainWindow::save_annotated(const QString& path_in)
{
    QString path;
    _guard([&] {
        if (work.stack.empty() || !annotation._sync_annot_base()) {
            // After a refusal the user has just answered a question, and there is an image, so
            // this message would be untrue.
            if (!annotation._annot_declined)
                dialogs->information(this, QStringLiteral("Nada que guardar"),
                                     QStringLiteral("Aún no hay ninguna imagen."));
            return;
        }
        QString target = path_in;
        if (target.isEmpty()) {
            const std::optional<QString> chosen = _ask_save(QStringLiteral("Guardar la imagen con anotaciones"),
                                                            _default_name(QStringLiteral(".png")), SAVE_FILTERS);
            if (!chosen)
                return;
            target = *chosen;
        }
        QApplication::setOverrideCursor(Qt::WaitCursor);
        try {
            const cv::Mat img = annotation._compose_annotated();
            // JPEG holds 8 bits per channel; other names get 16 bits, which keep more of the float
            // image's tones.
            sources::imwrite_unicode(target.toStdString(),
                                     is_jpeg_name(target) ? sources::to_u8(img) : sources::to_u16(img));
        } catch (const std::exception& e) {
            dialogs->critical(this, QStringLiteral("Error"),
                              QStringLiteral("No se ha podido guardar la imagen: ") +
                                  QString::fromStdString(io_failure_cause(e)));
            // This return skips the restore below, so the override cursor is taken off here.
            QApplication::restoreOverrideCursor();
            return;
        }
        QApplication::restoreOverrideCursor();
        // Reached only after the file is written: a failed save leaves both the parameters and the
        // annotations marked as they were.
        work._saved_ver = work._params_ver;
        annotation.annot->mark_saved();
        _status(QStringLiteral("Guardado: ") + target);
        path = target;
    });
    return path;
}

}  // namespace brennic::mainwindow
