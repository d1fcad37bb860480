/*
 * Shows Qt's standard message, file, text and colour dialogs, and runs dialogs built by the
 * caller, forwarding the arguments and handing back the user's answer. The calls are modal: they
 * return once the dialog is closed, and events are still processed meanwhile, so window state read
 * before a call may have changed after it. No state is kept between calls. Cancelling is not an
 * error here; it comes back as an empty or invalid value that the caller has to test.
 */
#include "mainwindow/dialogs.h"

#include <QColorDialog>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>

namespace brennic::mainwindow {

void Dialogs::information(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::information(parent, title, text);
}

void Dialogs::warning(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::warning(parent, title, text);
}

void Dialogs::critical(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox::critical(parent, title, text);
}

QMessageBox::StandardButton Dialogs::question(QWidget* parent, const QString& title, const QString& text,
                                              QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton default_button)
{
    return QMessageBox::question(parent, title, text, buttons, default_button);
}

// For boxes with their own buttons, compared by pointer. The button belongs to the box, so the
// result is valid only while the box lives, and it can be null if no button was used.
QAbstractButton* Dialogs::ask(QMessageBox& box)
{
    box.exec();
    return box.clickedButton();
}

QString Dialogs::getOpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter)
{
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QStringList Dialogs::getOpenFileNames(QWidget* parent, const QString& caption, const QString& dir,
                                      const QString& filter)
{
    return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
}

// selected_filter works both ways: its value on entry preselects a filter, and on return it holds
// the one the user chose.
QString Dialogs::getSaveFileName(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter, QString* selected_filter)
{
    return QFileDialog::getSaveFileName(parent, caption, dir, filter, selected_filter);
}

QString Dialogs::getExistingDirectory(QWidget* parent, const QString& caption, const QString& dir)
{
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

// ok tells a cancelled dialog from an accepted empty text; the returned string alone cannot.
QString Dialogs::getText(QWidget* parent, const QString& title, const QString& label, const QString& text,
                         bool* ok)
{
    return QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, ok);
}

// Qt takes the initial colour before the parent, the reverse of this method. Cancelling gives an
// invalid QColor.
QColor Dialogs::getColor(QWidget* parent, const QColor& initial, const QString& title)
{
    return QColorDialog::getColor(initial, parent, title);
}

// The dialog stays the caller's, which can still read its fields after this returns.
int Dialogs::exec(QDialog& dialog)
{
    return dialog.exec();
}

}  // namespace brennic::mainwindow
