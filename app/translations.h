#pragma once
// Qt's own texts (file dialogs, standard buttons, context menus) in Spanish,
// like the rest of the window.
#include <string>
#include <utility>
#include <vector>

class QCoreApplication;

namespace brennic::app {

// Installs Qt's Spanish translations from the Qt installation's translation
// folder, and the program's own Spanish for the file dialog texts they lack;
// false (and Qt's English texts but those) when the files are missing. It
// also makes Spanish the default locale (file types, dates, month names),
// with the point as decimal separator that every number of the program uses.
bool install_qt_spanish(QCoreApplication& app);

// Qt reads the system locale (the file dialog's dates and sizes) from the
// environment once, while the application object is made. Alive around
// that construction, this puts Spanish there; restore() (or the destructor)
// gives the environment back, and the C library the locale the user has.
class SpanishSystemLocale {
public:
    SpanishSystemLocale();
    ~SpanishSystemLocale();
    SpanishSystemLocale(const SpanishSystemLocale&) = delete;
    SpanishSystemLocale& operator=(const SpanishSystemLocale&) = delete;
    void restore();

private:
    bool had_ = false;
    std::string old_;                                 // LC_ALL as it was
    std::vector<std::pair<int, std::string>> cats_;  // C library categories but the character type
    bool done_ = false;
};

}  // namespace brennic::app
