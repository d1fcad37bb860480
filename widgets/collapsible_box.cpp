/*
 * Builds a header button over a body and derives the arrow, caption and visibility from the
 * button's checked state. Clicks and set_expanded both go through the button's toggled signal to
 * _sync.
 */
#include "widgets/collapsible_box.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace brennic::widgets {

CollapsibleBox::CollapsibleBox(const QString& title, bool expanded_on) : _title(title)
{
    btn = new QPushButton;
    btn->setObjectName(QStringLiteral("collapse"));
    btn->setCheckable(true);
    btn->setChecked(expanded_on);
    btn->setCursor(Qt::PointingHandCursor);
    connect(btn, &QPushButton::toggled, this, &CollapsibleBox::_sync);

    body = new QWidget;
    body_lay = new QVBoxLayout(body);
    body_lay->setContentsMargins(6, 4, 0, 4);
    body_lay->setSpacing(3);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(2);
    outer->addWidget(btn);
    outer->addWidget(body);
    // The button was checked before the signal was connected, so the first caption and visibility
    // have to be set by hand.
    _sync();
}

bool CollapsibleBox::expanded() const
{
    return btn->isChecked();
}

void CollapsibleBox::_sync()
{
    const bool on = btn->isChecked();
    btn->setText((on ? QStringLiteral("▾  ") : QStringLiteral("▸  ")) + _title);
    body->setVisible(on);
}

void CollapsibleBox::set_expanded(bool on)
{
    // Setting the state it already has emits no toggled signal, so _sync does not run.
    btn->setChecked(on);
}

void CollapsibleBox::set_title(const QString& title)
{
    _title = title;
    _sync();
}

}  // namespace brennic::widgets
