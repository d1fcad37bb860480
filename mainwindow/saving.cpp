// Writing the stack and the processed image on request, the save page's
// selection, the unsaved-work list and the close guard. Every image goes
// through imwrite_unicode (a temporary name, then a rename), so a failed
// write leaves an earlier file whole and nothing counts as saved.
#include "mainwindow/main_window.h"
#include "mainwindow/action_helpers.h"

#include "annotation/annotator_page.h"
#include "core/errors.h"
#include "mainwindow/save_names.h"
#include "sources/image_io.h"
#include "sources/pixels.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

namespace brennic::mainwindow {

namespace {

QString bullet_text(const QStringList& lines)
{
    QStringList out;
    for (const QString& l : lines)
        out << QStringLiteral("• ") + l;
    return out.join(QLatin1Char('\n'));
}

// `save`: save first, then go ahead if that worked. `go_on`: go ahead and lose the changes.
// `cancel`: stay.
enum class Unsaved { save, go_on, cancel };

// The unsaved-work question: `lines` listed, "Guardar…" offered when `can_save`,
// `go_on` as the destructive button; cancel is the default and the escape.
Unsaved ask_unsaved(widgets::Dialogs& dialogs, QWidget* parent, const QString& title, const QString& question,
                    const QStringList& lines, bool can_save, const QString& go_on)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(title);
    box.setText(question);
    box.setInformativeText(bullet_text(lines));
    // Stays null when there is nothing to save, as when closing with only a job running.
    QPushButton* b_save = can_save ? box.addButton(QStringLiteral("Guardar…"), QMessageBox::AcceptRole) : nullptr;
    QPushButton* b_go = box.addButton(go_on, QMessageBox::DestructiveRole);
    QPushButton* b_cancel = box.addButton(QStringLiteral("Cancelar"), QMessageBox::RejectRole);
    box.setDefaultButton(b_cancel);
    box.setEscapeButton(b_cancel);
    QAbstractButton* clicked = dialogs.ask(box);
    // The null test matters: without it, a box closed with no button reported would equal the
    // absent save button and read as `save`. With it, whatever is not one of the two buttons falls
    // through to `cancel`.
    if (b_save && clicked == b_save)
        return Unsaved::save;
    return clicked == b_go ? Unsaved::go_on : Unsaved::cancel;
}

}  // namespace

// Asks for a name and leaves the chosen filter in _last_save_filter for the caller to read next.
// The path is remembered on acceptance, before anything is written.
std::optional<QString> MainWindow::_ask_save(const QString& title, const QString& def, const QString& filters)
{
    const std::optional<widgets::SaveChoice> c =
        widgets::ask_save_name(*dialogs, this, title, _last_dir(), def, filters);
    // Emptied on cancel too, so a filter from an earlier save cannot steer a later one.
    _last_save_filter = c ? c->filter : QString();
    if (!c)
        return std::nullopt;
    _remember(c->path);
    return c->path;
}

// Reports a failure to the user itself and returns false, so callers only have to stop; no
// exception from the writer leaves it.
bool MainWindow::_write_image(const QString& path, const cv::Mat& img)
{
    try {
        sources::imwrite_unicode(path.toStdString(), img);
        return true;
    } catch (...) {
        dialogs->critical(this, QStringLiteral("Error"),
                          QStringLiteral("No se ha podido guardar la imagen: ") + write_error_text(std::current_exception(), QStringLiteral("error desconocido")));
        return false;
    }
}

// Writes the unprocessed stack. It leaves _saved_ver alone, so an unsaved processed image still
// counts as unsaved afterwards.
void MainWindow::save_stack()
{
    _guard([&] {
        if (work.stack.empty()) {
            dialogs->information(this, QStringLiteral("Nada que guardar"),
                                 QStringLiteral("Aún no hay ninguna imagen apilada."));
            return;
        }
        const std::optional<QString> path =
            _ask_save(QStringLiteral("Guardar el apilado"), _default_name(QStringLiteral("_raw.tif")), STACK_FILTERS);
        if (!path)
            return;
        const QString low = path->toLower();
        const bool tiff = low.endsWith(QLatin1String(".tif")) || low.endsWith(QLatin1String(".tiff"));
        cv::Mat out;
        // Float output needs both the 32-bit filter, the only entry with "32" in its text, and a
        // TIFF name: "sun.png" typed under that filter is written at 16 bits.
        if (_last_save_filter.contains(QLatin1String("32")) && tiff)
            out = work.stack.isContinuous() ? work.stack : work.stack.clone();
        else if (is_jpeg_name(*path))
            out = sources::to_u8(work.stack);  // the JPEG coder takes 8 bits only
        else
            out = sources::to_u16(work.stack);
        if (_write_image(*path, out))
            _status(QStringLiteral("Guardado: ") + *path);
    });
}

// Returns the path written, or an empty string after a cancel or a failure; save_both relies on
// that. With an empty `path_in` it asks for the name.
QString MainWindow::save_processed(const QString& path_in)
{
    QString written;
    _guard([&] {
        cv::Mat img;
        try {
            // Rendered before the name is asked for, so a failure or an empty result comes up
            // before the user has chosen a file.
            img = get_processed_sync();
        } catch (...) {
            dialogs->critical(this, QStringLiteral("Error"),
                              QStringLiteral("No se ha podido guardar la imagen: ") +
                                  error_text(std::current_exception(), QStringLiteral("error desconocido")));
            return;
        }
        if (img.empty()) {
            dialogs->information(this, QStringLiteral("Nada que guardar"), QStringLiteral("Aún no hay ninguna imagen."));
            return;
        }
        QString path = path_in;
        if (path.isEmpty()) {
            const std::optional<QString> chosen = _ask_save(
                QStringLiteral("Guardar la imagen procesada"), _default_name(QStringLiteral("_processat.png")),
                SAVE_FILTERS);
            if (!chosen)
                return;
            path = *chosen;
        }
        // The name decides the depth: "sun.jpg" gets 8 bits, other names 16.
        if (!_write_image(path, is_jpeg_name(path) ? sources::to_u8(img) : sources::to_u16(img)))
            return;
        // Only reached after a good write. _dirty_items compares these two, so the image counts as
        // saved until the settings version moves again.
        work._saved_ver = work._params_ver;
        _status(QStringLiteral("Guardado: ") + path);
        written = path;
    });
    return written;
}

void MainWindow::save_both()
{
    _guard([&] {
        if (work.stack.empty() || !annotation._sync_annot_base()) {
            if (!annotation._annot_declined)
                dialogs->information(this, QStringLiteral("Nada que guardar"),
                                     QStringLiteral("Aún no hay ninguna imagen."));
            return;
        }
        const std::optional<QString> path =
            _ask_save(QStringLiteral("Guardar la procesada y la anotada (elige el nombre base)"),
                      _default_name(QStringLiteral("_processat.png")), SAVE_FILTERS);
        if (!path)
            return;
        const auto [n1, n2] = both_names(*path);
        // The second save runs even if the first one failed; the joint message needs both paths to
        // be non-empty.
        const QString p1 = save_processed(n1);
        const QString p2 = save_annotated(n2);
        if (!p1.isEmpty() && !p2.isEmpty())
            _status(QStringLiteral("Guardados: ") + QFileInfo(p1).fileName() + QStringLiteral(" y ") +
                    QFileInfo(p2).fileName());
    });
}

void MainWindow::save_selected()
{
    const bool proc_on = save.chk_save_proc->isChecked();
    const bool ann_on = save.chk_save_ann->isChecked();
    const bool raw_on = save.chk_save_raw->isChecked();
    if (!proc_on && !ann_on && !raw_on) {
        dialogs->information(this, QStringLiteral("Nada que guardar"), QStringLiteral("Marca qué quieres guardar."));
        return;
    }
    // The pair goes through one dialog and one base name. The raw stack below is separate: it asks
    // for its own name, even if the earlier dialog was cancelled.
    if (proc_on && ann_on)
        save_both();
    else if (proc_on)
        save_processed();
    else if (ann_on)
        save_annotated();
    if (raw_on)
        save_stack();
}

// One sentence for each kind of unsaved work; callers treat an empty list as nothing left to save.
// Without a stack the processed image is not listed.
QStringList MainWindow::_dirty_items() const
{
    QStringList items;
    if (!work.stack.empty() && work._params_ver != work._saved_ver)
        items << QStringLiteral("La imagen procesada no se ha guardado con los ajustes actuales.");
    if (annotation.annot && annotation.annot->is_dirty())
        items << QStringLiteral("Hay anotaciones nuevas o modificadas que no se han guardado.");
    return items;
}

bool MainWindow::_may_replace_work()
{
    const QStringList items = _dirty_items();
    if (items.isEmpty())
        return true;
    switch (ask_unsaved(*dialogs, this, QStringLiteral("Cambios sin guardar"),
                        QStringLiteral("¿Seguro que quieres abrir otro trabajo?"), items, true,
                        QStringLiteral("Abrir sin guardar"))) {
    case Unsaved::save:
        _save_dirty();
        // The list is read again instead of trusting the save: a cancelled dialog or a failed
        // write leaves an item there, and the present work is kept.
        return _dirty_items().isEmpty();
    case Unsaved::go_on:
        return true;
    case Unsaved::cancel:
        break;
    }
    return false;
}

void MainWindow::_save_dirty()
{
    // Changed annotations call for the pair, which also covers an unsaved processed image.
    if (annotation.annot && annotation.annot->is_dirty())
        save_both();
    else
        save_processed();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    const QStringList items = _dirty_items();
    // A running job alone is enough to ask; then there is no save button, and the title and texts
    // speak of the job.
    const bool busy = worker.alive();
    if (!items.isEmpty() || busy) {
        QStringList lines = items;
        if (busy)
            lines << QStringLiteral("Hay un proceso en marcha (calidad o apilado) que se interrumpiría.");
        const Unsaved answer = ask_unsaved(
            *dialogs, this, items.isEmpty() ? QStringLiteral("Proceso en marcha") : QStringLiteral("Cambios sin guardar"),
            QStringLiteral("¿Seguro que quieres cerrar el programa?"), lines, !items.isEmpty(),
            items.isEmpty() ? QStringLiteral("Cerrar igualmente") : QStringLiteral("Cerrar sin guardar"));
        if (answer == Unsaved::save) {
            _save_dirty();
            if (!_dirty_items().isEmpty()) {
                event->ignore();
                return;
            }
        } else if (answer == Unsaved::cancel) {
            event->ignore();
            return;
        }
    }
    // Set only once closing is certain: done before the question, answering "Cancelar" would still
    // stop the job. start_quality gives its job a token taken from this one.
    cancel.set();
    QMainWindow::closeEvent(event);
}

}  // namespace brennic::mainwindow
