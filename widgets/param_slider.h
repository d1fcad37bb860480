#pragma once
// A labelled slider for one processing parameter: name, slider, value text.
// Parameter value = slider position / scale; a value's position is
// value * scale rounded half to even. User changes emit `changed`; the
// silent setters never do, so a preset can move many sliders and then ask
// for one processing run. GUI thread only.
#include <QSlider>
#include <QString>
#include <QWidget>

class QLabel;

namespace brennic::widgets {

// Applies a one-field pattern such as "{:+.0f}", "{:.1f} px" or "{:.2f} %"
// to v, always with a decimal point. Literal text may stand before and
// after the field.
QString format_param(const QString& fmt, double v);

// A slider that returns to its default position on a double click.
class ResetSlider : public QSlider {
    Q_OBJECT
public:
    explicit ResetSlider(int default_pos);
    int _default;

protected:
    void mouseDoubleClickEvent(QMouseEvent* ev) override;
};

class ParamSlider : public QWidget {
    Q_OBJECT
public:
    ParamSlider(const QString& key, const QString& text, double lo, double hi, double init,
                const QString& fmt = QStringLiteral("{:+.0f}"), double scale = 1,
                const QString& tip = QString());

    double value() const;
    void set_silent(double v);
    void reset_silent();
    // Position of a parameter value, halves to even.
    int position(double v) const;

    QString key;
    QString fmt;
    double scale;
    double init;
    QLabel* lbl;
    ResetSlider* sl;
    QLabel* val;

signals:
    void changed();

private slots:
    void _upd();
};

}  // namespace brennic::widgets
