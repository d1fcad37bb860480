/*
 * Lays out two captioned panes above a link box and keeps their zoom and offset in step. A zoom or
 * drag in either pane emits a signal that runs _sync with that pane as the source, and copy_view
 * then writes the other pane's fields. Loading new images calls copy_view directly, from left to
 * right.
 */
#include "widgets/save_preview.h"

#include "widgets/image_view.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace brennic::widgets {

namespace {

// Scale and offset alone decide which image point shows at a widget point, so equal values put the
// same pixel at the same place in both panes.
void copy_view(const PanView& src, PanView& dst)
{
    dst.scale = src.scale;
    dst.off = QPointF(src.off);
    dst.fit = src.fit;
    dst.update();
}

}  // namespace

SavePreview::SavePreview() : left(new PanView), right(new PanView)
{
    // The panes, labels and box are created without a parent; joining this layout makes them
    // children of the widget, which then deletes them.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    const std::pair<PanView*, const char*> columns[] = {{left, "SIN ANOTACIONES"},
                                                        {right, "CON ANOTACIONES"}};
    for (const auto& [pane, caption] : columns) {
        auto* col = new QVBoxLayout;
        col->setSpacing(2);
        auto* lbl = new QLabel(QString::fromUtf8(caption));
        lbl->setAlignment(Qt::AlignCenter);
        lbl->setStyleSheet(
            QStringLiteral("color: #c9cad1; font-weight: bold; font-size: 11px; letter-spacing: 1px;"));
        col->addWidget(lbl);
        col->addWidget(pane, 1);
        pane->setMinimumSize(200, 200);
        row->addLayout(col, 1);
    }
    outer->addLayout(row, 1);
    chk_link = new QCheckBox(QStringLiteral("Enlaza el zoom y el desplazamiento"));
    chk_link->setChecked(true);
    outer->addWidget(chk_link);

    for (const auto& pair : {std::pair{left, right}, std::pair{right, left}}) {
        // Plain names: clang 14 cannot capture structured bindings in a lambda.
        PanView* a = pair.first;
        PanView* b = pair.second;
        connect(a, &ImageView::zoomChanged, this, [this, a, b](double) { _sync(a, b); });
        connect(a, &PanView::panned, this, [this, a, b] { _sync(a, b); });
    }
}

void SavePreview::_sync(PanView* src, PanView* dst)
{
    if (_lock || !chk_link->isChecked())
        return;
    if (!dst->has_image())
        return;
    // Nothing in the copy emits, so it cannot come back; the lock drops a
    // sync requested while one is under way.
    _lock = true;
    copy_view(*src, *dst);
    _lock = false;
}

void SavePreview::set_images(const QImage& plain, const QImage& annotated)
{
    left->set_images(plain);
    right->set_images(annotated);
    // With one image missing there is nothing to match, and the right pane keeps its own view.
    if (left->has_image() && right->has_image())
        copy_view(*left, *right);
}

}  // namespace brennic::widgets
