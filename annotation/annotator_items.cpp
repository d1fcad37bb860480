// Adding, deleting and editing annotation items, and the region list.
#include "annotation/annotator_page.h"

#include "annotation/region.h"
#include "annotation/region_dialog.h"
#include "annotation/region_items.h"
#include "annotation/view.h"
#include "widgets/dialogs.h"

#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>

namespace brennic::annotation {

// Adds, deletes and edits the items on the image, and mirrors the regions in a list. Each adder
// checks its needs, fixes the grid, creates the item at _new_item_pos and then commits; measures
// and the Earth also need a scale. The commit leads through _update_ui to _refresh_list, which
// rebuilds the list from nothing. List entries therefore carry a region's id, and _ann_by_id finds
// the region again when one is used.
void AnnotatorPage::add_region()
{
    if (!_ready())
        return;
    _fix_grid();
    scene->add_region(_new_item_pos());
    commit();
    emit status(QStringLiteral("Región añadida: arrástrala a su sitio y haz doble clic en su etiqueta para editarla."));
}

void AnnotatorPage::add_line_measure()
{
    if (!_need_scale())
        return;
    _fix_grid();
    scene->add_line(std::nullopt, _new_item_pos());
    commit();
    emit status(QStringLiteral("Medida de distancia añadida: arrastra sus extremos."));
}

void AnnotatorPage::add_area_measure()
{
    if (!_need_scale())
        return;
    // Without a chosen shape the list's data converts to an empty text, so the ellipse stands in.
    std::string shape = cb_area->currentData().toString().toStdString();
    if (shape.empty())
        shape = "ellipse";
    _fix_grid();
    scene->add_area(std::nullopt, 70, 50, 0.0, shape, _new_item_pos());
    commit();
    emit status(QStringLiteral("Medida de superficie añadida: ajústala con sus asas."));
}

void AnnotatorPage::add_earth()
{
    // Drawn to the measures' scale: a grid that gives none sizes nothing.
    if (!_ready() || !scene->grid || !_need_scale())
        return;
    _fix_grid();
    scene->add_earth(std::nullopt, _new_item_pos());
    commit();
    emit status(QStringLiteral("Tierra a escala añadida: arrástrala a su sitio."));
}

void AnnotatorPage::delete_selected()
{
    // Nothing selected means no commit and no message.
    if (scene->delete_selected()) {
        commit();
        emit status(QStringLiteral("Elemento borrado."));
    }
}

void AnnotatorPage::edit_annotation(Annotation* ann)
{
    if (!ann)
        return;
    RegionDialog dlg(window(), *ann, *dialogs);
    if (dialogs->exec(dlg) != QDialog::Accepted)
        return;
    // The region changes only after the dialog is accepted, so cancelling leaves both it and the
    // history alone.
    ann->set(dlg.values());
    commit();
    emit status(QStringLiteral("Región ") + QString::fromStdString(ann->regio) + QStringLiteral(" actualizada."));
}

void AnnotatorPage::_refresh_list()
{
    // Clearing the list drops its selection, and without the block that would reach the slots in
    // the middle of a rebuild.
    const QSignalBlocker block(lst);
    lst->clear();
    for (const auto& a : scene->annotations) {
        QString text = QString::fromStdString(a->regio) + QStringLiteral("  ·  ") + QString::number(a->taques)
                       + QStringLiteral(" sn");
        if (!a->classif.empty())
            text += QStringLiteral("  ·  ") + QString::fromStdString(a->classif);
        auto* item = new QListWidgetItem(text);
        item->setForeground(QBrush(QColor(QString::fromStdString(a->color))));
        item->setData(Qt::UserRole, QString::fromStdString(a->id));
        lst->addItem(item);
    }
}

// Returns nullptr for an unknown id. The pointer stays owned by the scene, so callers must not
// delete it.
Annotation* AnnotatorPage::_ann_by_id(const std::string& ident) const
{
    for (const auto& a : scene->annotations)
        if (a->id == ident)
            return a.get();
    return nullptr;
}

void AnnotatorPage::_list_selected()
{
    const auto sel = lst->selectedItems();
    if (sel.isEmpty())
        return;
    Annotation* a = _ann_by_id(sel.front()->data(Qt::UserRole).toString().toStdString());
    if (!a)
        return;
    // Cleared first, so the listed region ends up as the sole selection and a following delete
    // takes nothing else.
    scene->clearSelection();
    a->box->setSelected(true);
    if (view)
        view->ensureVisible(a->box);
}

void AnnotatorPage::_list_edit(QListWidgetItem* item)
{
    if (!item)
        return;
    // The id is resolved before editing starts, because the commit inside edit_annotation rebuilds
    // the list and destroys item.
    if (Annotation* a = _ann_by_id(item->data(Qt::UserRole).toString().toStdString()))
        edit_annotation(a);
}

void AnnotatorPage::_sel_changed()
{
    // The same test as in _update_ui, repeated here because a selection change does not commit.
    btn_del->setEnabled(!scene->selectedItems().isEmpty());
}

}  // namespace brennic::annotation
