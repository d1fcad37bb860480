#pragma once
// Every modal box and file dialog of the main window goes through this one
// seam, so tests can answer them; the program always uses the real dialogs
// (this base class).
#include <QColor>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <optional>

class QAbstractButton;
class QUrl;
class QDialog;
class QWidget;

namespace brennic::widgets {

class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual void information(QWidget* parent, const QString& title, const QString& text);
    virtual void warning(QWidget* parent, const QString& title, const QString& text);
    virtual void critical(QWidget* parent, const QString& title, const QString& text);
    virtual QMessageBox::StandardButton question(
        QWidget* parent, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
        QMessageBox::StandardButton default_button = QMessageBox::NoButton);
    // A prepared box with buttons of its own; returns the clicked one (none
    // when the box was closed otherwise).
    virtual QAbstractButton* ask(QMessageBox& box);

    // File dialogs return an empty text (or list) when the user cancels.
    virtual QString getOpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                                    const QString& filter);
    virtual QStringList getOpenFileNames(QWidget* parent, const QString& caption, const QString& dir,
                                         const QString& filter);
    virtual QString getSaveFileName(QWidget* parent, const QString& caption, const QString& dir,
                                    const QString& filter, QString* selected_filter = nullptr);
    virtual QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& dir);
    // ok is false when the user cancels.
    virtual QString getText(QWidget* parent, const QString& title, const QString& label,
                            const QString& text, bool* ok);

    // An invalid colour when the user cancels.
    virtual QColor getColor(QWidget* parent, const QColor& initial, const QString& title);

    // Runs any other modal dialog of the window; returns its result code.
    virtual int exec(QDialog& dialog);

    // A text prompt with password echo; ok is false when the user cancels.
    virtual QString getPassword(QWidget* parent, const QString& title, const QString& label, bool* ok);

    // Hands a link to the desktop's default handler (the browser).
    virtual void openUrl(const QUrl& url);
};

// `path` as a save dialog should write it: kept when its file name ends in an
// extension named anywhere in `filters`, in any case; else with the first
// extension of `chosen` appended, or the first of `filters` when `chosen`
// names none. A dot inside a name ("sol_2024.05.01") is no extension.
QString complete_extension(const QString& path, const QString& chosen, const QString& filters);

struct SaveChoice {
    QString path;    // completed by complete_extension
    QString filter;  // the entry chosen in the dialog
};

// The save rule of every save dialog: it opens on `def` inside `dir` (the
// last folder; `def` alone when empty), and the chosen name gets its
// extension. None when the user cancels. Remembering the folder is the caller's.
std::optional<SaveChoice> ask_save_name(Dialogs& dialogs, QWidget* parent, const QString& title,
                                        const QString& dir, const QString& def, const QString& filters);

}  // namespace brennic::widgets
