// Writing the new stack (and its processed image) beside the source, as the
// after-stack choice says.
#include "mainwindow/main_window.h"

#include "core/errors.h"
#include "mainwindow/action_helpers.h"
#include "mainwindow/stack_params.h"
#include "sources/frame_source.h"
#include "sources/image_io.h"
#include "sources/pixels.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

namespace brennic::mainwindow {

// Settles what to save, then leaves the writing to _write_autosave. Without a source there is no
// path to build the file names from, so nothing happens. A missing choice box counts as saving
// nothing.
void MainWindow::_autosave()
{
    if (!work.ser)
        return;
    int choice = quality.after_stack_cb ? quality.after_stack_cb->currentIndex() : AFTER_NOTHING;
    if (choice == AFTER_ASK) {
        QMessageBox box(this);
        box.setIcon(QMessageBox::Question);
        box.setWindowTitle(QStringLiteral("Guardar el apilado"));
        box.setText(QStringLiteral("Apilado completado. ¿Qué quieres guardar junto al vídeo?"));
        QPushButton* both = box.addButton(QStringLiteral("RAW + afilado"), QMessageBox::AcceptRole);
        QPushButton* raw = box.addButton(QStringLiteral("Solo el RAW"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("No guardar"), QMessageBox::RejectRole);
        box.setDefaultButton(both);
        QAbstractButton* clicked = dialogs->ask(box);
        // Only the two save buttons are recognised, by pointer; any other way of leaving the box
        // means saving nothing.
        choice = clicked == both ? AFTER_RAW_AND_SHARP : clicked == raw ? AFTER_RAW : AFTER_NOTHING;
    }
    if (choice != AFTER_RAW_AND_SHARP && choice != AFTER_RAW) {
        _status(QStringLiteral("Apilado completado. No se ha guardado nada (puedes hacerlo desde «Guardado»)."));
        return;
    }
    _write_autosave(choice);
}

// Called inside the try block of _write_autosave, so an exception from the processing is reported
// like a failed write, with the RAW still named as saved.
cv::Mat MainWindow::_autosave_processed()
{
    return get_processed_sync();
}

// Writes the RAW first and the sharpened image second. A failed RAW ends the work at once; a
// failed sharpened image does not undo the RAW. Each way out sets a status text that says which
// files were written.
void MainWindow::_write_autosave(int choice)
{
    const auto cause = [](const std::exception_ptr& e) {
        return write_error_text(e, QStringLiteral("error desconocido"));
    };
    // A folder's files land beside it in its parent.
    QString base, raw_name;
    try {
        // If source_base gives "/v/moon" and the tag is "_a", the files are "/v/moon_a_raw.tif"
        // and "/v/moon_a_afilat.png". The status shows names without the folder.
        base = QString::fromStdString(sources::source_base(work.ser->path)) + work._stack_tag;
        raw_name = QFileInfo(base).fileName() + QStringLiteral("_raw.tif");
        sources::imwrite_unicode((base + QStringLiteral("_raw.tif")).toStdString(), sources::to_u16(work.stack));
    } catch (...) {
        _status(QStringLiteral("Apilado completado, pero no se ha podido guardar automáticamente: ") +
                cause(std::current_exception()));
        return;
    }
    if (choice == AFTER_RAW_AND_SHARP) {
        // The RAW is on the disc whatever happens here: the status says so.
        const QString sharp_name = QFileInfo(base).fileName() + QStringLiteral("_afilat.png");
        try {
            const cv::Mat proc = _autosave_processed();
            // An empty processed image is not an error: control drops to the last status, which
            // names the RAW alone.
            if (!proc.empty()) {
                sources::imwrite_unicode((base + QStringLiteral("_afilat.png")).toStdString(),
                                         sources::to_u16(proc));
                // The parameters count as saved only once the sharpened file exists. The RAW holds
                // the bare stack, without their effect, so writing it does not set this.
                work._saved_ver = work._params_ver;
                _status(QStringLiteral("Apilado completado. Guardados: ") + raw_name +
                        QStringLiteral(" y _afilat.png"));
                return;
            }
        } catch (...) {
            _status(QStringLiteral("Apilado completado, pero no se ha podido guardar automáticamente: ") +
                    sharp_name + QStringLiteral(" (") + cause(std::current_exception()) +
                    QStringLiteral("). Guardado: ") + raw_name);
            return;
        }
    }
    _status(QStringLiteral("Apilado completado. Guardado: ") + raw_name);
}

}  // namespace brennic::mainwindow
