/*
 * Puts message boxes, file choosers and input prompts behind one Dialogs object, and adds the
 * logic for naming a file to save. Message texts go through show_box, which forces plain text, and
 * most other methods hand straight over to the Qt dialog. For saving, ask_save_name opens the
 * chooser through the Dialogs object it is given, then passes the path and the filter the user
 * picked to complete_extension. The calls that show a dialog block until the user answers.
 */
#include "widgets/dialogs.h"

#include <QColorDialog>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QRegularExpression>
#include <QUrl>

namespace brennic::widgets {

namespace {

// Texts often carry file names and failure reports: always plain text.
QMessageBox::StandardButton show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button = QMessageBox::NoButton)
{
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    // NoButton means the caller has no preference, and QMessageBox then picks the default itself.
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

// The extensions of a filter text in order, with their dot ("*.*" names none).
QStringList filter_extensions(const QString& filter)
{
    // The dot must be followed by a word character, so "Imagen (*.png *.jpg)" gives .png and .jpg,
    // while "*.*" gives nothing. Only the part up to a second dot is taken: "*.tar.gz" gives .tar.
    static const QRegularExpression pattern(QStringLiteral("\\*(\\.\\w+)"));
    QStringList out;
    for (auto it = pattern.globalMatch(filter); it.hasNext();)
        out << it.next().captured(1);
    return out;
}

}  // namespace

// Adds an extension only when the name does not already end in one that the filters know. With
// "PNG (*.png)" chosen, "/a/sol" becomes "/a/sol.png" and "/a/sol.v2" becomes "/a/sol.v2.png",
// since .v2 is not a listed extension.
QString complete_extension(const QString& path, const QString& chosen, const QString& filters)
{
    // Without a slash lastIndexOf gives -1, so the cut starts at 0 and keeps the whole path.
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    // Looks at the extensions of all filters, not just the chosen one: a typed "sol.JPG" stays as
    // it is under a PNG filter if .jpg is listed anywhere. The name must be longer than the
    // extension, so a bare ".png" does not count as having one.
    for (const QString& ext : filter_extensions(filters + QStringLiteral(";;") + chosen))
        if (name.size() > ext.size() && name.endsWith(ext, Qt::CaseInsensitive))
            return path;
    QStringList own = filter_extensions(chosen);
    // The chosen filter names no extension when it is empty or "*.*"; the first one in the full
    // list then stands in. If that has none either, the path is returned unchanged.
    if (own.isEmpty())
        own = filter_extensions(filters);
    return own.isEmpty() ? path : path + own.front();
}

std::optional<SaveChoice> ask_save_name(Dialogs& dialogs, QWidget* parent, const QString& title,
                                        const QString& dir, const QString& def, const QString& filters)
{
    // With no folder given, the suggested name alone is passed on and the chooser decides where to
    // start.
    const QString start = dir.isEmpty() ? def : QDir(dir).filePath(def);
    QString chosen;
    const QString path = dialogs.getSaveFileName(parent, title, start, filters, &chosen);
    // An empty path means the user cancelled, which callers see as nullopt and not as an empty
    // name.
    if (path.isEmpty())
        return std::nullopt;
    return SaveChoice{complete_extension(path, chosen, filters), chosen};
}

void Dialogs::information(QWidget* parent, const QString& title, const QString& text)
{
    show_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok);
}

void Dialogs::warning(QWidget* parent, const QString& title, const QString& text)
{
    show_box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok);
}

void Dialogs::critical(QWidget* parent, const QString& title, const QString& text)
{
    show_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
}

QMessageBox::StandardButton Dialogs::question(QWidget* parent, const QString& title, const QString& text,
                                              QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton default_button)
{
    return show_box(parent, QMessageBox::Question, title, text, buttons, default_button);
}

// The returned button belongs to the box, so the caller must use the pointer while the box still
// exists.
QAbstractButton* Dialogs::ask(QMessageBox& box)
{
    box.exec();
    return box.clickedButton();
}

// Returns an empty string when the user cancels.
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

// On return selected_filter holds the filter the user had picked, which ask_save_name needs to
// choose the extension.
QString Dialogs::getSaveFileName(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter, QString* selected_filter)
{
    return QFileDialog::getSaveFileName(parent, caption, dir, filter, selected_filter);
}

QString Dialogs::getExistingDirectory(QWidget* parent, const QString& caption, const QString& dir)
{
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

// The ok flag is what tells a cancelled prompt from an empty text that was accepted.
QString Dialogs::getText(QWidget* parent, const QString& title, const QString& label, const QString& text,
                         bool* ok)
{
    return QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, ok);
}

QColor Dialogs::getColor(QWidget* parent, const QColor& initial, const QString& title)
{
    // Qt takes the initial colour before the parent, unlike this method. A cancelled choice comes
    // back as an invalid QColor, so callers should test isValid.
    return QColorDialog::getColor(initial, parent, title);
}

int Dialogs::exec(QDialog& dialog)
{
    return dialog.exec();
}

QString Dialogs::getPassword(QWidget* parent, const QString& title, const QString& label, bool* ok)
{
    // The prompt always starts empty and masks what is typed. As in getText, ok separates
    // cancelling from an empty entry.
    return QInputDialog::getText(parent, title, label, QLineEdit::Password, QString(), ok);
}

void Dialogs::openUrl(const QUrl& url)
{
    QDesktopServices::openUrl(url);
}

}  // namespace brennic::widgets
