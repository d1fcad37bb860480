#include "app/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstring>

namespace brennic::app {

namespace {

struct Text {
    const char* context;
    const char* source;
    const char* spanish;
};

// Texts the file dialogs show that Qt's Spanish catalogue lacks (the file
// type column's names moved to a context of their own in Qt 6).
constexpr Text FILE_DIALOG_TEXTS[] = {
    {"QAbstractFileIconProvider", "Folder", "Carpeta"},
    {"QAbstractFileIconProvider", "File Folder", "Carpeta"},
    {"QAbstractFileIconProvider", "Drive", "Unidad"},
    {"QAbstractFileIconProvider", "Shortcut", "Acceso directo"},
    {"QAbstractFileIconProvider", "Alias", "Alias"},
    {"QAbstractFileIconProvider", "%1 File", "Archivo %1"},
    {"QAbstractFileIconProvider", "File", "Archivo"},
};

// Asked after Qt's catalogue (installed first, so searched last): it only
// answers what the catalogue leaves untranslated.
class FileDialogTexts : public QTranslator {
public:
    using QTranslator::QTranslator;
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        if (!context || !source)
            return {};
        for (const Text& t : FILE_DIALOG_TEXTS)
            if (std::strcmp(context, t.context) == 0 && std::strcmp(source, t.source) == 0)
                return QString::fromUtf8(t.spanish);
        return {};
    }
    bool isEmpty() const override { return false; }
};

}  // namespace

bool install_qt_spanish(QCoreApplication& app)
{
    QCoreApplication::installTranslator(new FileDialogTexts(&app));
    auto* tr = new QTranslator(&app);
    // "qtbase" covers the widgets' texts; "qt" is Debian's meta catalogue
    // that also loads the other modules' files.
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* name : {"qtbase_es", "qt_es"}) {
        if (tr->load(QString::fromLatin1(name), dir)) {
            QCoreApplication::installTranslator(tr);
            return true;
        }
    }
    delete tr;
    return false;
}

}  // namespace brennic::app
