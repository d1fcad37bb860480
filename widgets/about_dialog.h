#pragma once
// The About box: name, version, organisation link, the shortcut table and a
// copyable system-information text for help requests.
#include <QDialog>
#include <QString>

#include <string>
#include <utility>
#include <vector>

class QPushButton;

namespace brennic::app {

using ShortcutRow = std::pair<std::string, std::string>;  // keys, meaning
using ShortcutSection = std::pair<std::string, std::vector<ShortcutRow>>;
extern const std::vector<ShortcutSection> SHORTCUTS;

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);

    // Five lines: identity, run-time, Qt, arrays and OpenCV, system.
    static QString _system_info();
    QPushButton* btn_copy = nullptr;

public slots:
    void _copy();

private:
    QString _info_text;
};

}  // namespace brennic::app
