/*
 * Collects the panels of a mosaic in a list and lets the user accept once there are enough. The
 * list widget holds the order and the full paths, while kinds records whether each path is an
 * image or a video; add and remove change both together. After each change sync updates the accept
 * button. Once the dialog is accepted, the caller reads paths and kinds to build the mosaic, and
 * it can show the same dialog again with its panels intact.
 */
#include "mainwindow/mosaic_dialog.h"

#include "sources/formats.h"
#include "widgets/dialogs.h"
#include "widgets/helpers.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace brennic::mainwindow {

// The accept button starts enabled, so sync has to be called before the first showing. The Dialogs
// object is held by reference and must outlive this one.
MosaicDialog::MosaicDialog(QWidget* parent, widgets::Dialogs& dialogs, QString last_dir, bool can_videos)
    : QDialog(parent), dialogs_(dialogs), last_dir_(std::move(last_dir))
{
    setWindowTitle(QStringLiteral("Crear un mosaico"));
    resize(620, 480);
    auto* v = new QVBoxLayout(this);
    v->addWidget(widgets::hint_label(QStringLiteral(
        "Elige los paneles del mismo Sol. Para un buen resultado: que se solapen al menos un 20–30 %, capturados "
        "seguidos, con la misma exposición, ganancia, enfoque y sintonía.")));
    lst = new QListWidget;
    lst->setSelectionMode(QAbstractItemView::ExtendedSelection);
    v->addWidget(lst, 1);

    auto* row = new QHBoxLayout;
    b_img = new QPushButton(QStringLiteral("Añadir imágenes apiladas…"));
    b_vid = new QPushButton(QStringLiteral("Añadir vídeos…"));
    // Video panels are stacked with the settings of the current work, so without an analysed and
    // stacked video there is nothing to take them from.
    b_vid->setEnabled(can_videos);
    b_vid->setToolTip(can_videos
                          ? QStringLiteral("Cada vídeo se apila con los mismos ajustes que el vídeo actual (como en el "
                                           "procesado en lote).")
                          : QStringLiteral("Para añadir vídeos, primero analiza y apila uno de ellos: sus ajustes se "
                                           "usarán para todos los paneles."));
    b_del = widgets::ghost(new QPushButton(QStringLiteral("Quitar")));
    row->addWidget(b_img);
    row->addWidget(b_vid);
    row->addStretch(1);
    row->addWidget(b_del);
    v->addLayout(row);
    if (!can_videos)
        v->addWidget(widgets::hint_label(
            QStringLiteral("Para usar vídeos directamente, antes analiza y apila uno de los paneles.")));

    auto* box = new QDialogButtonBox;
    b_go = widgets::primary(new QPushButton(QStringLiteral("Crear el mosaico")));
    box->addButton(b_go, QDialogButtonBox::AcceptRole);
    box->addButton(new QPushButton(QStringLiteral("Cancelar")), QDialogButtonBox::RejectRole);
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    v->addWidget(box);

    connect(b_img, &QPushButton::clicked, this, [this] {
        // A cancelled file dialog returns an empty list, which add handles as no change.
        add(dialogs_.getOpenFileNames(this, QStringLiteral("Paneles: imágenes apiladas"), last_dir_,
                                      QString::fromStdString(sources::IMG_FILTER)),
            QStringLiteral("image"));
    });
    connect(b_vid, &QPushButton::clicked, this, [this] {
        add(dialogs_.getOpenFileNames(this, QStringLiteral("Paneles: vídeos"), last_dir_,
                                      QStringLiteral("Vídeos (*.ser *.avi *.mp4 *.mov *.mkv);;Todos (*.*)")),
            QStringLiteral("video"));
    });
    connect(b_del, &QPushButton::clicked, this, [this] { remove(); });
}

void MosaicDialog::add(const QStringList& paths, const QString& kind)
{
    for (const QString& p : paths) {
        // The kind is recorded straight away, so a path repeated within one call is caught as
        // well. A path already listed keeps its first kind, even if it is added again as the
        // other.
        if (p.isEmpty() || kinds.count(p))
            continue;
        kinds[p] = kind;
        QString mark = kind == QStringLiteral("video") ? QStringLiteral("🎞  ") : QStringLiteral("🖼  ");
        // Without a font for the pictograph a box would stand before every name.
        if (!widgets::has_glyphs(mark.trimmed(), lst->font()))
            mark = kind == QStringLiteral("video") ? QStringLiteral("Vídeo: ") : QStringLiteral("Imagen: ");
        auto* item = new QListWidgetItem(mark + QFileInfo(p).fileName());
        // The visible text carries a mark and only the file name, so the full path travels in the
        // item's data for remove and paths to read.
        item->setData(Qt::UserRole, p);
        item->setToolTip(p);
        lst->addItem(item);
    }
    sync();
}

void MosaicDialog::remove()
{
    // selectedItems returns a separate list, so rows can be deleted while looping.
    for (QListWidgetItem* item : lst->selectedItems()) {
        kinds.erase(item->data(Qt::UserRole).toString());
        // takeItem hands ownership to the caller, hence the delete. The path must be read from the
        // item before this.
        delete lst->takeItem(lst->row(item));
    }
    sync();
}

void MosaicDialog::sync()
{
    // A mosaic needs at least two panels to join.
    b_go->setEnabled(lst->count() >= 2);
}

QStringList MosaicDialog::paths() const
{
    QStringList out;
    for (int i = 0; i < lst->count(); ++i)
        out << lst->item(i)->data(Qt::UserRole).toString();
    return out;
}

// A path missing from kinds counts as an image, as it does in _build_mosaic, which takes the
// stacking settings only when this returns true.
bool mosaic_has_video(const QStringList& paths, const std::map<QString, QString>& kinds)
{
    for (const QString& p : paths) {
        const auto it = kinds.find(p);
        if (it != kinds.end() && it->second == QStringLiteral("video"))
            return true;
    }
    return false;
}

}  // namespace brennic::mainwindow
