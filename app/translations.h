#pragma once
// Qt's own texts (file dialogs, standard buttons, context menus) in Spanish,
// like the rest of the window.
class QCoreApplication;

namespace brennic::app {

// Installs Qt's Spanish translations from the Qt installation's translation
// folder, and the program's own Spanish for the file dialog texts they lack;
// false (and Qt's English texts but those) when the files are missing.
bool install_qt_spanish(QCoreApplication& app);

}  // namespace brennic::app
