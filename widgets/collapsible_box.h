#pragma once
// A folding section: a checkable header button ("collapse" in the style
// sheet) and a body shown only while the header is checked. The open state
// lives in the button alone; react to it through btn->toggled.
#include <QString>
#include <QWidget>

class QPushButton;
class QVBoxLayout;

namespace brennic::widgets {

class CollapsibleBox : public QWidget {
    Q_OBJECT
public:
    explicit CollapsibleBox(const QString& title, bool expanded = false);

    void set_expanded(bool on);
    void set_title(const QString& title);
    bool expanded() const;

    QString _title;
    QPushButton* btn;
    QWidget* body;
    QVBoxLayout* body_lay;

public slots:
    void _sync();
};

}  // namespace brennic::widgets
