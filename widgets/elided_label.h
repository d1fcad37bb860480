#pragma once
// A label for file names and other outside texts: each line elided in the
// middle to the width it is given, the full text as its tooltip, and a
// minimum width that never widens the panel it sits in.
#include <QLabel>

namespace brennic::widgets {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    // Shown as plain text; the tooltip becomes the full text.
    void set_full_text(const QString& text);
    const QString& full_text() const { return full_; }
    // QLabel's text accessors with the full text, so code holding an
    // ElidedLabel uses it as any label; shown_text() is what is drawn.
    void setText(const QString& text) { set_full_text(text); }
    QString text() const { return full_; }
    QString shown_text() const { return QLabel::text(); }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    void elide();

    QString full_;
};

}  // namespace brennic::widgets
