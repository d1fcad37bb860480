/*
 * Copies a record's five fields into form widgets and turns the widgets back into a JSON object
 * with the keys that `Annotation::set` reads. The colour has no input widget of its own: the
 * member `color` holds the working value, `_pick` changes it, `_paint_color` shows it on the
 * button and `values` reports it. The other four fields live in their widgets until `values` reads
 * them.
 */
#include "annotation/region_dialog.h"

#include "annotation/region.h"
#include "widgets/dialogs.h"
#include "widgets/number_fields.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>

namespace brennic::annotation {

RegionDialog::RegionDialog(QWidget* parent, const Annotation& ann, widgets::Dialogs& dialogs)
    : QDialog(parent), dialogs_(dialogs)
{
    setWindowTitle(QStringLiteral("Edita la región activa"));
    color = QColor(QString::fromStdString(ann.color));
    auto* form = new QFormLayout(this);
    btn_color = new QPushButton(this);
    connect(btn_color, &QPushButton::clicked, this, &RegionDialog::_pick);
    // Needs both `color` and `btn_color`, so it runs only after the two are set.
    _paint_color();
    ed_reg = new QLineEdit(QString::fromStdString(ann.regio), this);
    sp = new widgets::WholeSpinBox(this);
    // A larger count than the usual 99 must come back unchanged.
    sp->setRange(0, std::max(99, ann.taques));
    // Set after the range because a spin box clamps its value to the range: for 150 spots the
    // range is 0 to 150 and the 150 survives.
    sp->setValue(ann.taques);
    cb = new QComboBox(this);
    // Entry 0 is the empty class. A stored code that matches no entry also stays at 0, so
    // accepting the dialog then yields an empty `classif`.
    int current = 0;
    for (std::size_t i = 0; i < MAG_CLASSES.size(); ++i) {
        // The shown text and the stored code travel together; `values` reads the code back from
        // the item data, never from the text.
        cb->addItem(QString::fromUtf8(MAG_CLASSES[i].second), QString::fromUtf8(MAG_CLASSES[i].first));
        if (ann.classif == MAG_CLASSES[i].first)
            current = static_cast<int>(i);
    }
    cb->setCurrentIndex(current);
    ed_notes = new QPlainTextEdit(QString::fromStdString(ann.notes), this);
    ed_notes->setFixedHeight(70);
    ed_notes->setPlaceholderText(QStringLiteral("Ej.: Cko / Alargada"));
    form->addRow(QStringLiteral("Color:"), btn_color);
    form->addRow(QStringLiteral("Nº de región activa (NOAA):"), ed_reg);
    form->addRow(QStringLiteral("Nº de manchas del grupo (f):"), sp);
    form->addRow(QStringLiteral("Clasificación magnética:"), cb);
    form->addRow(QStringLiteral("Notas / clase McIntosh:"), ed_notes);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
    setMinimumWidth(380);
}

void RegionDialog::_paint_color()
{
    const QString name = color.name();
    btn_color->setText(name);
    btn_color->setStyleSheet(QStringLiteral("QPushButton { background: ") + name
                             + QStringLiteral("; color: #111; font-weight: 600; }"));
}

void RegionDialog::_pick()
{
    const QColor c = dialogs_.getColor(this, color, QStringLiteral("Color de la región"));
    // An invalid colour means nothing was chosen; the working colour and the button stay as they
    // were.
    if (c.isValid()) {
        color = c;
        _paint_color();
    }
}

Json RegionDialog::values() const
{
    Json v = Json::object();
    v["color"] = color.name().toStdString();
    // Blank or all-space input falls back to "NOAA", the record's own default, so the title never
    // loses its region name.
    const QString reg = ed_reg->text().trimmed();
    v["regio"] = reg.isEmpty() ? std::string("NOAA") : reg.toStdString();
    v["taques"] = sp->value();
    v["classif"] = cb->currentIndex() < 0 ? std::string() : cb->currentData().toString().toStdString();
    v["notes"] = ed_notes->toPlainText().toStdString();
    return v;
}

}  // namespace brennic::annotation
