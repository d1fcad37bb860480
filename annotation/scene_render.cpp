#include "annotation/scene.h"

#include "annotation/earth_item.h"
#include "annotation/grid_item.h"
#include "annotation/measures.h"
#include "annotation/region.h"
#include "annotation/region_items.h"
#include "annotation/scale_bar_item.h"
#include "annotation/stamp_item.h"

#include <QCoreApplication>
#include <QGraphicsPixmapItem>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <unordered_map>

namespace brennic::annotation {

namespace {

// Below this many pixels one painter is quicker than copies and threads.
constexpr qint64 kBandedPixels = qint64(1) << 20;
// Bands per thread: a queue of several evens out bands of unequal work.
constexpr int kBandsPerThread = 2;
// Thinner bands cost more in repeated set-up than they share out.
constexpr int kMinBandRows = 32;
// Device pixels between a band edge and an item whose drawing it must not
// cut, or between a band and an item it leaves out.
constexpr double kEdgeMargin = 4.0;

int band_threads()
{
    const unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hw == 0 ? 2u : hw, 1u, 8u));
}

// The transform QGraphicsScene::render sets for the image rect onto w x h.
QTransform layer_transform(const QRectF& img_rect, int w, int h)
{
    return QTransform()
        .scale(w / img_rect.width(), h / img_rect.height())
        .translate(-img_rect.left(), -img_rect.top());
}

// Puts the scene back as editing needs it, however rendering ends.
class ExportGuard {
public:
    explicit ExportGuard(AnnotScene& scene) : scene_(scene)
    {
        scene_.draw_bg = false;
        scene_.exporting = true;
        if (scene_.bg_item)
            scene_.bg_item->hide();
    }
    ~ExportGuard()
    {
        scene_.band_rows.reset();
        if (scene_.bg_item)
            scene_.bg_item->show();
        scene_.draw_bg = true;
        scene_.exporting = false;
    }
    ExportGuard(const ExportGuard&) = delete;
    ExportGuard& operator=(const ExportGuard&) = delete;

private:
    AnnotScene& scene_;
};

struct Mapped {
    std::size_t size;
    uchar* bits;
};

void unmap(void* info)
{
    auto* m = static_cast<Mapped*>(info);
    munmap(m->bits, m->size);
    delete m;
}

// A transparent w x h layer. Zeroed memory is the transparent fill. The
// pages are made up front in one call (`populate`), or later in one call by
// populate_layer: faulted in by the painter's fill threads one at a time
// they would contend for the process's page tables.
QImage blank_layer(int w, int h, bool populate)
{
    const qsizetype bpl = static_cast<qsizetype>(w) * 4;
    auto* layer = new Mapped{static_cast<std::size_t>(bpl) * static_cast<std::size_t>(h), nullptr};
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0);
    void* p = mmap(nullptr, layer->size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) {
        delete layer;
        throw std::bad_alloc();
    }
    layer->bits = static_cast<uchar*>(p);
    return QImage(layer->bits, w, h, bpl, QImage::Format_ARGB32_Premultiplied, unmap, layer);
}

// Makes the pages of a layer from blank_layer(..., false); where the kernel
// cannot, the painters fault them in as they go.
void populate_layer(uchar* bits, std::size_t size)
{
#ifdef MADV_POPULATE_WRITE
    madvise(bits, size, MADV_POPULATE_WRITE);
#else
    (void)bits;
    (void)size;
#endif
}

// Paints `scene` (set for export) into `dev`, over the rows [y0, y1) only
// unless they are the whole height.
void paint_rows(AnnotScene& scene, QImage& dev, int y0, int y1)
{
    const int w = dev.width(), h = dev.height();
    QPainter painter(&dev);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing
                           | QPainter::SmoothPixmapTransform);
    if (y0 > 0 || y1 < h) {
        painter.setClipRect(QRect(0, y0, w, y1 - y0));
        scene.band_rows.emplace(y0, y1);
    } else {
        scene.band_rows.reset();
    }
    scene.render(&painter, QRectF(0, 0, w, h), scene.img_rect, Qt::IgnoreAspectRatio);
}

// The part of `item`, in its own coordinates, whose pixels depend on where
// a band edge cuts it: lines and rectangle fills go through a rasteriser
// that starts its steps where the clip cuts them, while paths, text and
// rounded boxes come out the same in any band. Empty for items that draw
// nothing else; the bounds for kinds not known here.
QRectF cut_sensitive(const QGraphicsItem& item)
{
    const std::type_info& t = typeid(item);
    if (t == typeid(GridItem) || t == typeid(LabelItem) || t == typeid(RegionBox)
        || t == typeid(StampItem) || t == typeid(EarthItem))
        return {};
    if (t == typeid(LineMeasure)) {
        // The line and the ticks across its ends, with the pen.
        const auto& m = static_cast<const LineMeasure&>(item);
        const double reach = 6.0 + 1.5;
        return QRectF(QPointF(0, 0), m.d).normalized().adjusted(-reach, -reach, reach, reach);
    }
    if (t == typeid(AreaMeasure)) {
        // A filled rectangle; an ellipse is a path, the caption text in a
        // rounded box.
        const auto& m = static_cast<const AreaMeasure&>(item);
        if (m.kind == "ellipse")
            return {};
        const double pen = 1.5;
        return m._rect().adjusted(-pen, -pen, pen, pen);
    }
    return item.boundingRect();
}

// The items a render of `scene` paints: the visible ones but the
// background, topmost first.
std::vector<const QGraphicsItem*> painted_items(const AnnotScene& scene)
{
    std::vector<const QGraphicsItem*> out;
    for (const QGraphicsItem* item : scene.items())
        if (item != scene.bg_item && item->isVisible())
            out.push_back(item);
    return out;
}

// The top-level items of `scene` bottom first, without the background.
std::vector<QGraphicsItem*> stacked(const AnnotScene& scene)
{
    std::vector<QGraphicsItem*> out;
    for (QGraphicsItem* item : scene.items(Qt::AscendingOrder))
        if (item != scene.bg_item)
            out.push_back(item);
    return out;
}

// A copy of the items of `src` for painting on another thread, made from
// its exact state and stacked in the same order; none when the copy would
// not show the same (texts derived anew that differ, items not in the
// state). Made and destroyed on the GUI thread: scenes register there.
std::unique_ptr<AnnotScene> render_copy(const AnnotScene& src)
{
    auto c = std::make_unique<AnnotScene>();
    c->lang = src.lang;
    c->img_rect = src.img_rect;
    c->k = src.k;
    c->setSceneRect(src.sceneRect());
    c->draw_bg = false;
    c->exporting = true;
    c->scale_cb = src.scale_cb;
    c->grid_scale = src.grid_scale;
    c->stamp_cb = [lines = src.stamp ? src.stamp->lines : QStringList{}] { return lines; };
    const Json state = src.to_state(true);
    c->from_state(state);
    if (c->measures.size() != src.measures.size() || c->annotations.size() != src.annotations.size()
        || c->earths.size() != src.earths.size() || !c->grid != !src.grid || !c->stamp != !src.stamp
        || !c->scalebar != !src.scalebar)
        return nullptr;

    std::unordered_map<const QGraphicsItem*, QGraphicsItem*> twin;
    if (src.grid)
        twin[src.grid] = c->grid;
    if (src.stamp)
        twin[src.stamp] = c->stamp;
    if (src.scalebar)
        twin[src.scalebar] = c->scalebar;
    for (std::size_t i = 0; i < src.annotations.size(); ++i) {
        const Annotation& a = *src.annotations[i];
        const Annotation& b = *c->annotations[i];
        twin[a.box] = b.box;
        twin[a.label] = b.label;
        twin[a.leader] = b.leader;
    }
    for (std::size_t i = 0; i < src.earths.size(); ++i)
        twin[src.earths[i]] = c->earths[i];
    for (std::size_t i = 0; i < src.measures.size(); ++i) {
        MeasureBase* m = c->measures[i];
        twin[src.measures[i]] = m;
        // The state keeps both ends; the difference of their sums can miss
        // the last bit of the span.
        const auto* line = dynamic_cast<const LineMeasure*>(src.measures[i]);
        auto* copy = dynamic_cast<LineMeasure*>(m);
        if (line && copy && copy->d != line->d)
            copy->set_span(line->d);
    }

    // Items of the same depth lie in the order they were added.
    const std::vector<QGraphicsItem*> order = stacked(src);
    std::vector<QGraphicsItem*> mine;
    for (QGraphicsItem* item : order) {
        const auto it = twin.find(item);
        if (it == twin.end() || !it->second)
            return nullptr;
        mine.push_back(it->second);
    }
    for (std::size_t i = mine.size(); i-- > 1;)
        mine[i - 1]->stackBefore(mine[i]);

    if (c->to_state(true) != state || stacked(*c) != mine)
        return nullptr;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const QGraphicsItem& a = *order[i];
        const QGraphicsItem& b = *mine[i];
        if (typeid(a) != typeid(b) || a.zValue() != b.zValue() || a.isVisible() != b.isVisible()
            || a.sceneTransform() != b.sceneTransform() || a.boundingRect() != b.boundingRect()
            || !a.childItems().isEmpty() || !b.childItems().isEmpty())
            return nullptr;
    }
    for (std::size_t i = 0; i < src.measures.size(); ++i)
        if (c->measures[i]->_cap != src.measures[i]->_cap)
            return nullptr;
    if (src.stamp && (c->stamp->lines != src.stamp->lines || c->stamp->_k != src.stamp->_k))
        return nullptr;
    if (src.scalebar && (c->scalebar->text != src.scalebar->text || c->scalebar->bar != src.scalebar->bar))
        return nullptr;
    // The index, the first polish and other queued work are done here,
    // where the scene's timers and events live.
    c->items(c->img_rect, Qt::IntersectsItemBoundingRect);
    QCoreApplication::sendPostedEvents(c.get(), QEvent::MetaCall);
    return c;
}

}  // namespace

std::vector<int> AnnotScene::overlay_band_edges(int w, int h, int bands) const
{
    const int n = std::min(bands, h / kMinBandRows);
    if (w <= 0 || n <= 1 || img_rect.isEmpty())
        return {};
    // Device rows: [a, b) that no edge may cut, and the items' own rows,
    // where an edge makes both bands draw the text it crosses.
    const QTransform tf = layer_transform(img_rect, w, h);
    std::vector<std::pair<int, int>> keep;
    std::vector<std::pair<double, double>> spans;
    for (const QGraphicsItem* item : painted_items(*this)) {
        if (item != grid) {
            const QRectF r = tf.mapRect(item->sceneBoundingRect());
            spans.emplace_back(r.top(), r.bottom());
        }
        const QRectF part = cut_sensitive(*item);
        if (part.isNull())
            continue;
        const QRectF r = tf.mapRect(item->sceneTransform().mapRect(part));
        const double a = std::floor(r.top() - kEdgeMargin), b = std::ceil(r.bottom() + kEdgeMargin);
        if (b > 0 && a < h)
            keep.emplace_back(static_cast<int>(std::max(a, 0.0)), static_cast<int>(std::min<double>(b, h)));
    }
    std::sort(keep.begin(), keep.end());
    std::vector<std::pair<int, int>> merged;
    for (const auto& k : keep) {
        if (!merged.empty() && k.first < merged.back().second)
            merged.back().second = std::max(merged.back().second, k.second);
        else
            merged.push_back(k);
    }
    const auto allowed = [&](int e) {
        return e > 0 && e < h
               && std::none_of(merged.begin(), merged.end(), [e](const auto& k) { return k.first < e && e < k.second; });
    };
    const auto cuts = [&](int e) {
        return std::count_if(spans.begin(), spans.end(), [e](const auto& s) { return s.first < e && e < s.second; });
    };
    std::vector<int> edges;
    for (int i = 1; i < n; ++i) {
        const int ideal = static_cast<int>(static_cast<qint64>(h) * i / n);
        // The nearest row no edge may cut, then any row within a quarter
        // band that cuts fewer items.
        int e = ideal;
        for (const auto& [a, b] : merged)
            if (a < e && e < b)
                e = e - a <= b - e ? a : b;
        const int reach = h / (4 * n);
        std::vector<int> tries{e};
        for (const auto& [top, bottom] : spans)
            for (const double c : {std::floor(top), std::ceil(bottom)})
                if (std::abs(c - ideal) <= reach)
                    tries.push_back(static_cast<int>(c));
        for (const auto& [a, b] : merged)
            for (const int c : {a, b})
                if (std::abs(c - ideal) <= reach)
                    tries.push_back(c);
        auto best = cuts(e);
        for (const int c : tries) {
            if (!allowed(c))
                continue;
            const auto k = cuts(c);
            if (k < best || (k == best && std::abs(c - ideal) < std::abs(e - ideal))) {
                best = k;
                e = c;
            }
        }
        const int last = edges.empty() ? 0 : edges.back();
        if (e - last >= kMinBandRows && h - e >= kMinBandRows)
            edges.push_back(e);
    }
    return edges;
}

QImage AnnotScene::render_overlay(int w, int h)
{
    const bool large = static_cast<qint64>(w) * h >= kBandedPixels;
    return render_overlay(w, h, large ? band_threads() : 1);
}

QImage AnnotScene::render_overlay(int w, int h, int threads)
{
    clearSelection();
    if (w <= 0 || h <= 0)
        return QImage();
    const std::vector<int> edges = overlay_band_edges(w, h, threads * kBandsPerThread);
    std::vector<std::pair<int, int>> bands;
    for (std::size_t i = 0; i <= edges.size(); ++i)
        bands.emplace_back(i == 0 ? 0 : edges[i - 1], i == edges.size() ? h : edges[i]);
    // One copy for each helper thread; this thread paints with the scene.
    // The pages are made while the copies are built and the first bands
    // painted.
    const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1), bands.size()) - 1;
    QImage ov = blank_layer(w, h, helpers == 0);
    uchar* const bits = ov.bits();
    const qsizetype bpl = ov.bytesPerLine();
    std::jthread pages;
    if (helpers > 0) {
        try {
            pages = std::jthread(populate_layer, bits, static_cast<std::size_t>(bpl) * static_cast<std::size_t>(h));
        } catch (const std::system_error&) {
            // No thread to spare: the painters fault the pages in.
        }
    }
    std::vector<std::unique_ptr<AnnotScene>> copies;
    while (copies.size() < helpers) {
        auto c = render_copy(*this);
        if (!c)
            break;
        copies.push_back(std::move(c));
    }
    ExportGuard guard(*this);
    if (helpers == 0 || copies.size() != helpers) {
        paint_rows(*this, ov, 0, h);
        return ov;
    }
    // Each thread takes the next band until none is left, painting through
    // its own header on the shared pixels; the bands with most item area
    // go first, so that the last ones to start are short.
    std::vector<double> load(bands.size(), 0.0);
    {
        const QTransform tf = layer_transform(img_rect, w, h);
        for (const QGraphicsItem* item : painted_items(*this)) {
            const QRectF r = tf.mapRect(item->sceneBoundingRect()) & QRectF(0, 0, w, h);
            for (std::size_t i = 0; i < bands.size(); ++i) {
                const double rows = std::min<double>(r.bottom(), bands[i].second)
                                    - std::max<double>(r.top(), bands[i].first);
                if (rows > 0)
                    load[i] += rows * r.width();
            }
        }
    }
    std::vector<std::size_t> order(bands.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return load[a] > load[b]; });
    std::atomic<std::size_t> next{0};
    const auto take_bands = [&](AnnotScene& scene) {
        QImage dev(bits, w, h, bpl, QImage::Format_ARGB32_Premultiplied);
        for (std::size_t k; (k = next.fetch_add(1)) < order.size();)
            paint_rows(scene, dev, bands[order[k]].first, bands[order[k]].second);
    };
    std::vector<std::exception_ptr> failed(copies.size());
    {
        std::vector<std::jthread> workers;
        workers.reserve(copies.size());
        for (std::size_t t = 0; t < copies.size(); ++t) {
            try {
                workers.emplace_back([&, t] {
                    try {
                        take_bands(*copies[t]);
                    } catch (...) {
                        failed[t] = std::current_exception();
                    }
                });
            } catch (const std::system_error&) {
                break;  // the threads there are take the remaining bands
            }
        }
        take_bands(*this);
    }
    for (const std::exception_ptr& e : failed)
        if (e)
            std::rethrow_exception(e);
    return ov;
}

void AnnotScene::drawItems(QPainter* painter, int numItems, QGraphicsItem* items[],
                           const QStyleOptionGraphicsItem options[], QWidget* widget)
{
    if (!band_rows) {
        QGraphicsScene::drawItems(painter, numItems, items, options, widget);
        return;
    }
    // Items paint within their bounds, so those away from the band add
    // nothing to its pixels.
    const QTransform tf = painter->worldTransform();
    std::vector<QGraphicsItem*> near;
    std::vector<QStyleOptionGraphicsItem> opts;
    for (int i = 0; i < numItems; ++i) {
        const QRectF r = tf.mapRect(items[i]->sceneBoundingRect());
        if (r.bottom() + kEdgeMargin >= band_rows->first && r.top() - kEdgeMargin <= band_rows->second) {
            near.push_back(items[i]);
            opts.push_back(options[i]);
        }
    }
    QGraphicsScene::drawItems(painter, static_cast<int>(near.size()), near.data(), opts.data(), widget);
}

}  // namespace brennic::annotation
