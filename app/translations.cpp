#include "app/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace brennic::app {

bool install_qt_spanish(QCoreApplication& app)
{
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
