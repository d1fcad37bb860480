#include "app/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <clocale>
#include <cstdlib>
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

// Spanish words and dates with a decimal point: Latin-American Spanish.
// Spain's forms would read a typed "321.5" as 3215 in every number field.
QLocale spanish_locale()
{
    return QLocale(QLocale::Spanish, QLocale::LatinAmerica);
}

}  // namespace

SpanishSystemLocale::SpanishSystemLocale()
{
    // The C library takes the user's locale now: the application object
    // asks for it again under the Spanish setting below, which fails (and
    // changes nothing) where no Spanish locale is installed.
    std::setlocale(LC_ALL, "");
    for (const int cat : {LC_NUMERIC, LC_TIME, LC_COLLATE, LC_MONETARY, LC_MESSAGES})
        if (const char* v = std::setlocale(cat, nullptr))
            cats_.emplace_back(cat, v);
    if (const char* v = std::getenv("LC_ALL")) {
        had_ = true;
        old_ = v;
    }
    ::setenv("LC_ALL", "es_ES.UTF-8", 1);
}

SpanishSystemLocale::~SpanishSystemLocale()
{
    restore();
}

void SpanishSystemLocale::restore()
{
    if (done_)
        return;
    done_ = true;
    if (had_)
        ::setenv("LC_ALL", old_.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
    // Child processes (the browser) and the C library as the user has them;
    // the character type stays as the application object left it (UTF-8).
    for (const auto& [cat, v] : cats_)
        std::setlocale(cat, v.c_str());
}

bool install_qt_spanish(QCoreApplication& app)
{
    QLocale::setDefault(spanish_locale());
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
