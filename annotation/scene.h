#pragma once
// The annotation scene: the processed image as background and the annotation
// items above it, all in design units (the longest image side measures
// DESIGN; `k` image pixels per unit). GUI thread only.
//
// Ownership: the scene owns its items (Qt ownership) and the region records
// in `annotations`; `grid`, `stamp`, `scalebar`, `measures` and `earths` only
// refer to items that are in the scene. Removing an item deletes it.
//
// Edits: every movable item calls `mark_dirty` after each change of its
// position or geometry (once it is in a scene); the scene emits `committed`
// once when the mouse gesture ends. Nothing is marked while a state loads.
//
// Item classes: region records in annotation/region.h and their items in
// region_items.h, measures in measures.h; the grid, Earth disc, stamp and
// scale bar in grid_item.h, earth_item.h, stamp_item.h, scale_bar_item.h.
#include "annotation/constants.h"
#include "core/json.h"

#include <QGraphicsScene>
#include <QImage>
#include <QRectF>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QGraphicsPixmapItem;

namespace brennic::annotation {

class Annotation;
class GridItem;
class EarthItem;
class StampItem;
class ScaleBarItem;
class MeasureBase;  // common base of LineMeasure and AreaMeasure
class LineMeasure;
class AreaMeasure;

// Image scale from the annotator page.
struct ScaleInfo {
    double arcsec_per_unit = 0;
    double km_per_arcsec = 0;
};

struct WolfNumber {
    long long wolf = 0;    // 10 * groups + spots
    long long groups = 0;  // regions, those with 0 spots included
    long long spots = 0;
    bool operator==(const WolfNumber&) const = default;
};

class AnnotScene : public QGraphicsScene {
    Q_OBJECT
public:
    explicit AnnotScene(QObject* parent = nullptr);
    ~AnnotScene() override;

    // Base image and design unit. `set_base` needs at least one pixel.
    void set_base(const QImage& qimg);
    // New pixels under the annotations; design unit and items unchanged.
    void update_bg(const QImage& qimg);

    // Edit protocol.
    void mark_dirty();
    void grid_changed();
    void refresh_dependents();
    void set_lang(const std::string& lang);
    void refresh_stamp();
    // Captions that depend on where the grid's disc centre lies (the area
    // measures' foreshortening); run when the grid moves.
    void refresh_measure_captions();
    // The caption `key` of ANN_LANGS in the scene's language.
    QString text(std::string_view key) const;

    // Adding items. They record nothing: the caller records the undo step.
    GridItem* add_grid(double cx, double cy, double R, double rot = 0.0, double b0 = 0.0);
    void remove_grid();
    // `data` is a region record or null; `box` is x, y, w, h; `label` x, y.
    Annotation* add_region(std::optional<QPointF> center = std::nullopt, const Json& data = nullptr,
                           std::optional<std::array<double, 4>> box = std::nullopt,
                           std::optional<QPointF> label = std::nullopt, bool select = true);
    MeasureBase* _add_measure(MeasureBase* m, bool select);
    LineMeasure* add_line(std::optional<QLineF> ends = std::nullopt,
                         std::optional<QPointF> center = std::nullopt, bool select = true);
    AreaMeasure* add_area(std::optional<QPointF> c = std::nullopt, double w = 70, double h = 50,
                          double ang = 0.0, const std::string& shape = "ellipse",
                          std::optional<QPointF> center = std::nullopt, bool select = true);
    EarthItem* add_earth(std::optional<QPointF> pos = std::nullopt,
                         std::optional<QPointF> center = std::nullopt, bool select = true);
    void set_stamp(bool on, std::optional<QPointF> pos = std::nullopt);
    void set_scalebar(bool on, std::optional<QPointF> pos = std::nullopt,
                      std::optional<int> mode = std::nullopt);

    // Queries and removal.
    std::optional<double> km_per_unit() const;
    void remove_annotation(Annotation* ann);
    bool delete_selected();
    WolfNumber wolf() const;

    // Annotation state (ordered JSON, numbers rounded to 3 decimals, or
    // exact for the undo history).
    Json to_state(bool exact = false) const;
    // Checks the whole state first: a bad one raises UserError and changes
    // nothing; a good one replaces every annotation item.
    void from_state(const Json& st);
    // The checks of from_state alone: raises UserError for a state it would refuse.
    static void check_state(const Json& st);

    // The items alone at w x h pixels, premultiplied ARGB, transparent where
    // no item lies; no background, selection marks or grid handles. A large
    // layer is painted in bands of rows on several threads, each from its
    // own copy of the items; the pixels are those of one painter.
    QImage render_overlay(int w, int h);
    // The same on at most `threads` threads whatever the size; 1 is one
    // painter.
    QImage render_overlay(int w, int h, int threads);
    // The first row of every band but the first, for at most `bands` bands
    // of w x h: edges stay clear of the items whose pixels depend on where a
    // band cuts them (bands merge where those leave no room).
    std::vector<int> overlay_band_edges(int w, int h, int bands) const;

    std::optional<QImage> bg;
    QGraphicsPixmapItem* bg_item = nullptr;
    QRectF img_rect{0, 0, DESIGN, DESIGN};
    double k = 1.0;
    bool draw_bg = true;
    bool exporting = false;
    // Device rows [first, second) that a banded render paints: the items
    // that stay away from them are left out, and so are such grid lines.
    std::optional<std::pair<double, double>> band_rows;
    std::string lang = "es";
    std::function<QStringList()> stamp_cb;
    std::function<std::optional<ScaleInfo>()> scale_cb;
    // False while a shown grid is a placeholder that gives no scale (a zone
    // whose whole disc was never seen): km_per_unit never takes it then.
    bool grid_scale = true;
    GridItem* grid = nullptr;
    StampItem* stamp = nullptr;
    ScaleBarItem* scalebar = nullptr;
    std::vector<std::unique_ptr<Annotation>> annotations;
    std::vector<MeasureBase*> measures;
    std::vector<EarthItem*> earths;
    bool _dirty = false;
    bool _loading = false;
    long long _seq = 0;

signals:
    void committed();
    void editRequested(brennic::annotation::Annotation* ann);
    void gridChanged();

protected:
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) override;
    void drawItems(QPainter* painter, int numItems, QGraphicsItem* items[],
                   const QStyleOptionGraphicsItem options[], QWidget* widget = nullptr) override;

private:
    // Takes the item out of the scene and deletes it.
    void remove_item(QGraphicsItem* item);
    // The given centre, else the centre of the image.
    QPointF _centre(std::optional<QPointF> center) const;
};

}  // namespace brennic::annotation

Q_DECLARE_OPAQUE_POINTER(brennic::annotation::Annotation*)
