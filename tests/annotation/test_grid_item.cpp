/*
 * Checks the heliographic grid item from its geometry up to its rendered pixels. Drawn paths are
 * compared with a separately computed projection of the sphere, and pixel tests render the item to
 * an image and measure alpha or count yellow pixels. Items are built loose or through
 * AnnotScene::add_grid, which the mouse, hover and export tests need. Painting stores the scene
 * size of a screen pixel in _px, so tests either render first or set _px by hand before they rely
 * on handle positions or reach.
 */
#include "annotation/drawing.h"
#include "annotation/scene.h"
#include "annotation/grid_item.h"
#include "tests/annotation/item_test_support.h"

#include <QGraphicsRectItem>
#include <QGraphicsSceneHoverEvent>

#include <cmath>
#include <limits>
#include <numbers>

namespace brennic::annotation {
namespace {

using ItemTest = test::QtTest;

constexpr double kDeg = std::numbers::pi / 180.0;

// Projects p on the line through a and b, limits the foot to the segment and measures from there.
// When a equals b, t stays 0 and the result is the distance to a.
double segment_distance(QPointF p, QPointF a, QPointF b)
{
    const QPointF ab = b - a;
    const double len2 = QPointF::dotProduct(ab, ab);
    double t = len2 > 0 ? QPointF::dotProduct(p - a, ab) / len2 : 0.0;
    // Without the limit, points past an end would be measured to the endless line: p (5,0) against
    // (0,0)-(2,0) gives t 2.5, cut to 1, so the distance is 3 and not 0.
    t = std::clamp(t, 0.0, 1.0);
    const QPointF q = a + t * ab - p;
    return std::hypot(q.x(), q.y());
}

// Distance in scene units from p to the nearest drawn segment of the path.
double path_distance(const QPainterPath& path, const QTransform& t, QPointF p)
{
    // An empty path returns infinity, which fails the "on the line" check but passes the "away
    // from the line" one.
    double best = std::numeric_limits<double>::infinity();
    QPointF prev;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        const QPointF cur = t.map(QPointF(e.x, e.y));
        // A move-to counts as a single point, so the gap between two runs is not taken for a drawn
        // segment. Other elements are joined by straight lines, which fits polylines only.
        best = std::min(best, e.isMoveTo() ? std::hypot(cur.x() - p.x(), cur.y() - p.y())
                                           : segment_distance(p, prev, cur));
        prev = cur;
    }
    return best;
}

// A projected point in scene coordinates; visible is false for points exactly on the limb, where
// the depth is 0.
struct Reference {
    QPointF scene;
    bool visible;
};

// Independent of the item: the heliographic unit vector turned about the
// image x axis by B0 (north towards the observer), projected, then turned
// counter-clockwise on screen by P; screen y down.
Reference reference(double P, double B0, double lat, double lon, QPointF centre, double R)
{
    const double x = std::cos(lat * kDeg) * std::sin(lon * kDeg);
    const double y = std::sin(lat * kDeg);
    const double z = std::cos(lat * kDeg) * std::cos(lon * kDeg);
    const double b = B0 * kDeg;
    // For latitude 0, longitude 0 and B0 7.25 this gives y1 = -sin 7.25, about -0.126, so the
    // centre of the equator drops below the disc centre.
    const double y1 = y * std::cos(b) - z * std::sin(b);
    const double z1 = y * std::sin(b) + z * std::cos(b);
    const double X = R * x;
    const double Y = R * y1;
    const double p = P * kDeg;
    // With X = 0 and Y = R, a positive P gives a negative Xr: north leans to the left.
    const double Xr = X * std::cos(p) - Y * std::sin(p);
    const double Yr = X * std::sin(p) + Y * std::cos(p);
    return {QPointF(centre.x() + Xr, centre.y() - Yr), z1 > 0.0};
}

struct AnglesCase {
    double P;
    double B0;
};

class GridAccuracy : public test::QtTest, public ::testing::WithParamInterface<AnglesCase> {};

TEST_P(GridAccuracy, PointsOnTheirLines)
{
    const auto [P, B0] = GetParam();
    // Qt turns clockwise for positive angles when y points down, while P counts counter-clockwise,
    // hence the minus sign.
    GridItem g(400.0, -P, B0);
    g.setPos(500.0, 500.0);
    const GridPaths& paths = g._paths();
    const QTransform t = g.sceneTransform();
    struct Point {
        double lat, lon;
        const QPainterPath* line;
    };
    // Latitudes and longitudes are multiples of 15, so each point lies where two grid lines cross.
    // The last one is hidden at B0 7.25 (depth about -0.055) but visible at 0 and -4.1, so both
    // branches below are run.
    const Point points[] = {{30, 45, &paths.thin},
                            {-60, -15, &paths.thin},
                            {15, 75, &paths.thin},
                            {0, 0, &paths.axes},
                            {-75, 75, &paths.thin}};
    for (const Point& pt : points) {
        const Reference ref = reference(P, B0, pt.lat, pt.lon, QPointF(500, 500), 400.0);
        if (ref.visible) {
            EXPECT_LE(path_distance(*pt.line, t, ref.scene), 0.01) << pt.lat << " " << pt.lon;
        } else {
            // A hidden point must be clear of both paths, since a line drawn through from the far
            // side could end up in either.
            for (const QPainterPath* path : {&paths.thin, &paths.axes})
                EXPECT_GT(path_distance(*path, t, ref.scene), 0.01) << pt.lat << " " << pt.lon;
        }
    }
    // The drawn central meridian ends at the north pole, P degrees east
    // (left) of straight up, when B0 > 0 shows it.
    if (B0 > 0) {
        // This relies on the axes path holding the central meridian last, drawn from south to
        // north.
        const QPointF pole =
            t.map(QPointF(paths.axes.elementAt(paths.axes.elementCount() - 1).x,
                          paths.axes.elementAt(paths.axes.elementCount() - 1).y));
        // Passing the leftward offset first and the upward one second makes the angle 0 at
        // straight up and positive to the left, as P is.
        EXPECT_NEAR(std::atan2(500.0 - pole.x(), 500.0 - pole.y()) / kDeg, P, 1e-9);
        // The tilt shortens the pole's distance: 400 * cos 7.25 is about 396.8.
        EXPECT_NEAR(std::hypot(pole.x() - 500.0, pole.y() - 500.0), 400.0 * std::cos(B0 * kDeg),
                    1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(Angles, GridAccuracy,
                         ::testing::Values(AnglesCase{0, 0}, AnglesCase{22.5, 7.25},
                                           AnglesCase{-26.3, -4.1}, AnglesCase{10.0, 7.25}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(ItemTest, GridRotationWrapsIntoHalfOpenRange)
{
    GridItem g(100.0);
    // Angles are wrapped into -180 up to but not including 180, so 180 itself becomes -180 and 190
    // becomes -170. The stored rot and Qt's rotation() must agree after each call.
    const std::pair<double, double> cases[] = {{180, -180}, {540, -180}, {-180, -180},
                                               {190, -170}, {-190, 170}, {359.5, -0.5}};
    for (const auto& [in, want] : cases) {
        g.set_params(std::nullopt, in);
        EXPECT_DOUBLE_EQ(g.rot, want) << in;
        EXPECT_DOUBLE_EQ(g.rotation(), want) << in;
    }
}

TEST_F(ItemTest, GridLimitsInSetterNotConstructor)
{
    GridItem g(100.0);
    g.set_params(3.0);
    EXPECT_EQ(g.R, 5.0);
    g.set_params(5.0);
    EXPECT_EQ(g.R, 5.0);
    g.set_params(std::nullopt, std::nullopt, 100.0);
    EXPECT_EQ(g.b0, 90.0);
    g.set_params(std::nullopt, std::nullopt, -7.25);
    EXPECT_EQ(g.b0, -7.25);

    // The constructor stores its arguments as given, even an angle of 400, so a caller that needs
    // the limits has to go through set_params.
    GridItem raw(3.0, 400.0, 100.0);
    EXPECT_EQ(raw.R, 3.0);
    EXPECT_EQ(raw.rot, 400.0);
    EXPECT_EQ(raw.rotation(), 400.0);
    EXPECT_EQ(raw.b0, 100.0);
}

TEST_F(ItemTest, GridSetParamsWithoutArgumentsStillNotifies)
{
    AnnotScene sc;
    GridItem* g = sc.add_grid(500, 500, 100);
    int changed = 0;
    QObject::connect(&sc, &AnnotScene::gridChanged, [&] { ++changed; });
    // A call that changes nothing still emits gridChanged exactly once; listeners cannot take the
    // signal as proof of a new value.
    g->set_params();
    EXPECT_EQ(changed, 1);
    GridItem loose(100.0);
    loose.set_params(50.0);  // no scene: nobody to tell, nothing breaks
    EXPECT_EQ(loose.R, 50.0);
}

TEST_F(ItemTest, GridHandleReachAndOrder)
{
    AnnotScene sc;
    GridItem* g = sc.add_grid(0, 0, 5);
    g->set_adjust(true);
    // Ten scene units per screen pixel make the handle reach far larger than this grid of radius
    // 5, so a press at the centre hits both handles.
    g->_px = 10.0;
    // Both handles are in reach; the rotation handle comes first.
    test::scene_mouse(sc, QEvent::GraphicsSceneMousePress, QPointF(0, 0), QPointF(0, 0));
    EXPECT_EQ(g->_drag, "rot");
    EXPECT_EQ(g->pos(), QPointF(0, 0));
    test::scene_mouse(sc, QEvent::GraphicsSceneMouseRelease, QPointF(0, 0), QPointF(0, 0));
    EXPECT_TRUE(g->_drag.isEmpty());

    g->set_params(400.0);
    g->_px = 2.0;
    // Entry 0 of _handle_pts is the rotation handle and entry 1 the radius handle; other tests
    // index it the same way.
    const QPointF rad = g->_handle_pts()[1].second;
    const auto hover = [&](QPointF at) {
        QGraphicsSceneHoverEvent ev(QEvent::GraphicsSceneHoverMove);
        ev.setPos(at);
        ev.setScenePos(at);
        // The event goes straight to the item, so the cursor depends on the item's own handle test
        // and not on the scene's search for what lies under the pointer.
        sc.sendEvent(g, &ev);
        return g->cursor().shape();
    };
    // At _px 2, 22 units are 11 screen pixels and still hit the handle; 23 units are 11.5 pixels
    // and fall through to the move cursor.
    EXPECT_EQ(hover(QPointF(rad.x() - 22.0, rad.y())), Qt::PointingHandCursor);
    EXPECT_EQ(hover(QPointF(rad.x() - 23.0, rad.y())), Qt::SizeAllCursor);
}

TEST_F(ItemTest, GridBoundsIgnoreRotation)
{
    GridItem g(450.0, 37.0);
    // The bounds reach 80 units beyond the radius of 450 on each side, in item coordinates, so
    // turning the item leaves them alone.
    EXPECT_EQ(g.boundingRect(), QRectF(-530, -530, 1060, 1060));
    g.set_params(std::nullopt, -120.0);
    EXPECT_EQ(g.boundingRect(), QRectF(-530, -530, 1060, 1060));
}

TEST_F(ItemTest, GridLineCacheKeyedOnRoundedRadiusAndTilt)
{
    GridItem g(100.0);
    // Asks for the paths anew on each call, so a rebuild shows at once. At zero tilt the last axes
    // point is the north pole, at y = -R.
    const auto pole_y = [&] {
        const QPainterPath& axes = g._paths().axes;
        return axes.elementAt(axes.elementCount() - 1).y;
    };
    EXPECT_DOUBLE_EQ(pole_y(), -100.0);
    // The radius changes by too little to alter the cache key, so the lines stay those of radius
    // 100. The step to 100.001 below does rebuild them.
    g.set_params(100.0004);
    EXPECT_DOUBLE_EQ(pole_y(), -100.0);  // same key: lines of the first build
    g.set_params(std::nullopt, 45.0);
    EXPECT_DOUBLE_EQ(pole_y(), -100.0);  // rotation never rebuilds
    g.set_params(100.001);
    EXPECT_DOUBLE_EQ(pole_y(), -100.001);
}

// Adds up alpha over n pixels from (x0, y0) in steps of (dx, dy). Divided by a line's own alpha
// this gives its width even when antialiasing spreads it: 40 + 40 over two pixels at alpha 80 is a
// width of 1.
int alpha_sum(const QImage& img, int x0, int y0, int dx, int dy, int n)
{
    int sum = 0;
    for (int i = 0; i < n; ++i)
        sum += qAlpha(img.pixel(x0 + i * dx, y0 + i * dy));
    return sum;
}

// The alpha limit keeps out a single translucent grid line, so what counts is the opaque yellow of
// handles and letters.
bool yellow(QRgb c)
{
    const QColor q = QColor::fromRgba(c);
    return q.alpha() > 200 && q.red() > 200 && q.green() > 160 && q.blue() < 90;
}

// Counts from the start pixel up to the first one that is not yellow; the result is 0 if the start
// itself is not.
int yellow_run(const QImage& img, int x, int y, int dx, int dy)
{
    int n = 0;
    while (yellow(img.pixel(x + n * dx, y + n * dy)))
        ++n;
    return n;
}

TEST_F(ItemTest, GridPaintScalesLinesButNotHandles)
{
    for (const double zoom : {1.0, 4.0}) {
        GridItem g(100.0);
        g.set_adjust(true);
        const int c = static_cast<int>(150 * zoom);
        const QImage img = test::render_item(g, zoom, QPoint(c, c), QSize(2 * c, 2 * c));
        // Painting sets _px, 0.25 at zoom 4. The handle points are read after the render so that
        // they belong to the same zoom.
        EXPECT_DOUBLE_EQ(g._px, 1.0 / zoom);
        // Line widths from the summed coverage across each line alone.
        const int x = c + static_cast<int>(11 * zoom);
        // The column 11 units right of centre clears the cross at zoom 1 and stays left of the 15
        // degree meridian. A strip of 8 units either way round y -50 or 0 then crosses just the 30
        // degree parallel or the equator.
        const int span = static_cast<int>(8 * zoom);
        const double thin = alpha_sum(img, x, c - static_cast<int>(50 * zoom) - span, 0, 1, 2 * span) / 80.0;
        const double axes = alpha_sum(img, x, c - span, 0, 1, 2 * span) / 120.0;
        EXPECT_NEAR(thin, 1.0 * zoom, 0.35) << zoom;
        EXPECT_NEAR(axes, 1.3 * zoom, 0.35) << zoom;
        // Handle discs 6 screen pixels in radius, cross 9 pixels each side.
        const QPointF rot = g._handle_pts()[0].second * zoom + QPointF(c, c);
        const int hx = static_cast<int>(std::lround(rot.x()));
        const int hy = static_cast<int>(std::lround(rot.y()));
        // Both runs include the start pixel, so one is taken off: runs of 5 and 6 make 10 across.
        const int across = yellow_run(img, hx, hy, 1, 0) + yellow_run(img, hx, hy, -1, 0) - 1;
        EXPECT_NEAR(across, 10, 2) << zoom;  // fill inside the 1.2 px outline
        EXPECT_TRUE(yellow(img.pixel(c + 8, c)));
        EXPECT_FALSE(yellow(img.pixel(c + 11, c)));
        EXPECT_TRUE(yellow(img.pixel(c, c - 8)));
        EXPECT_FALSE(yellow(img.pixel(c, c - 11)));
    }
}

TEST_F(ItemTest, GridLimbWidthFollowsZoom)
{
    GridItem g(100.0);
    const double zoom = 4.0;
    const int c = 600;
    const QImage img = test::render_item(g, zoom, QPoint(c, c), QSize(2 * c, 2 * c));
    // Along a radius between the equator and the 15 degree parallel only
    // the limb lies beyond r 392 (the 75 degree meridian passes at 387).
    double sum = 0;
    const double a = 7.5 * kDeg;
    // Quarter-pixel steps weighted by 0.25 integrate alpha along the radius; divided by the limb's
    // alpha of 90 this is its width in pixels, 7.2 or 1.8 units at zoom 4.
    for (double r = 392; r < 420; r += 0.25) {
        const int px = static_cast<int>(c + r * std::cos(a));
        const int py = static_cast<int>(c - r * std::sin(a));
        sum += qAlpha(img.pixel(px, py)) * 0.25;
    }
    EXPECT_NEAR(sum / 90.0, 7.2, 0.6);
}

TEST_F(ItemTest, GridExportShowsLinesAndLettersOnly)
{
    AnnotScene sc;
    GridItem* g = sc.add_grid(0, 0, 100);
    g->set_adjust(true);
    // Adjust mode stays on, so it is the exporting flag alone that must keep the handles out.
    sc.exporting = true;
    const QImage img = test::render_item(*g, 1.0, QPoint(200, 200), QSize(400, 400));
    sc.exporting = false;
    const QPointF rot = g->_handle_pts()[0].second + QPointF(200, 200);
    EXPECT_FALSE(yellow(img.pixel(rot.toPoint())));
    EXPECT_FALSE(yellow(img.pixel(205, 200)));
    int letters = 0;
    // A 24 x 24 box centred 114 pixels above the grid centre, where the north letter is drawn.
    for (int y = 200 - 126; y < 200 - 102; ++y)
        for (int x = 188; x < 212; ++x)
            letters += yellow(img.pixel(x, y));
    EXPECT_GT(letters, 10);
}

TEST_F(ItemTest, GridInertUntilAdjusted)
{
    AnnotScene sc;
    auto* below = sc.addRect(QRectF(-50, -50, 100, 100));
    // Without this flag the click could not select the rectangle, whatever the grid let through.
    below->setFlag(QGraphicsItem::ItemIsSelectable);
    GridItem* g = sc.add_grid(0, 0, 200);
    EXPECT_TRUE(g->shape().isEmpty());
    test::click(sc, QPointF(10, 10));
    EXPECT_TRUE(below->isSelected());
    g->set_adjust(true);
    EXPECT_FALSE(g->shape().isEmpty());
    EXPECT_TRUE(g->shape().contains(QPointF(10, 10)));
}

TEST_F(ItemTest, GridHandleDrags)
{
    AnnotScene sc;
    GridItem* g = sc.add_grid(300, 300, 100);
    g->set_adjust(true);
    const QPointF rad = g->mapToScene(g->_handle_pts()[1].second);
    // Dropping the radius handle on the centre asks for radius 0, which ends at the limit of 5;
    // the grid itself must not move.
    test::drag(sc, rad, QPointF(300, 300));
    EXPECT_EQ(g->R, 5.0);
    EXPECT_EQ(g->pos(), QPointF(300, 300));

    g->set_params(100.0);
    // Recomputed on each use, because the handle moves with every drag.
    const auto rot_handle = [&] { return g->mapToScene(g->_handle_pts()[0].second); };
    test::drag(sc, rot_handle(), QPointF(200, 300));
    EXPECT_DOUBLE_EQ(g->rot, -90.0);
    // Straight below the centre is half a turn, reported as -180 by the half-open range.
    test::drag(sc, rot_handle(), QPointF(300, 400));
    EXPECT_DOUBLE_EQ(g->rot, -180.0);
}

QImage render_scene_transform(GridItem& g)
{
    QImage img(400, 400, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Qt applies the left factor first: item to scene with its rotation, then the shift that puts
    // the scene origin at pixel (200, 200).
    p.setTransform(g.sceneTransform() * QTransform::fromTranslate(200, 200));
    QStyleOptionGraphicsItem opt;
    g.paint(&p, &opt, nullptr);
    return img;
}

// Yellow pixels of the 24 x 24 box centred on (cx, cy), rotated by quarter
// turns clockwise about the box centre.
std::vector<bool> letter_mask(const QImage& img, int cx, int cy, int quarter_turns)
{
    std::vector<bool> mask;
    for (int v = -12; v < 12; ++v)
        for (int u = -12; u < 12; ++u) {
            // Each turn maps (x, y) to (-y - 1, x). The -1 is needed because the box runs from -12
            // to 11: (0, -12) goes to (11, 0), still inside, where plain -y would give 12.
            int x = u, y = v;
            for (int q = 0; q < quarter_turns; ++q)
                std::tie(x, y) = std::pair(-y - 1, x);
            mask.push_back(yellow(img.pixel(cx + x, cy + y)));
        }
    return mask;
}

// Both masks must have the same length, as b is indexed by the size of a.
int mismatches(const std::vector<bool>& a, const std::vector<bool>& b)
{
    int n = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        n += a[i] != b[i];
    return n;
}

TEST_F(ItemTest, GridNorthTurnsWithRotation)
{
    GridItem upright(100.0, 0.0);
    GridItem turned(100.0, 90.0);
    const QImage a = render_scene_transform(upright);
    const QImage b = render_scene_transform(turned);
    // The "N" box of the upright grid, turned a quarter clockwise, is what
    // lies right of the centre of the turned grid, and differs from "W".
    const auto north = letter_mask(a, 200, 200 - 114, 0);
    const auto right = letter_mask(b, 200 + 114, 200, 1);
    const auto west = letter_mask(a, 200 + 114, 200, 0);
    const int n_true = static_cast<int>(std::count(north.begin(), north.end(), true));
    // With an almost empty mask the comparisons below would mean nothing, so the test stops here.
    ASSERT_GT(n_true, 10);
    EXPECT_LT(mismatches(north, right), n_true / 4);
    EXPECT_GT(mismatches(north, west), n_true / 4);
}

TEST_F(ItemTest, GridOverlayLeavesOutHandlesEvenInAdjustMode)
{
    AnnotScene sc;
    GridItem* g = sc.add_grid(500, 500, 300);
    g->set_adjust(true);
    const QImage img = sc.render_overlay(1000, 1000);
    // Rendering the overlay must not leave the scene in export state, or handles would stay hidden
    // afterwards.
    EXPECT_FALSE(sc.exporting);
    EXPECT_FALSE(yellow(img.pixel(500, 500 - 342)));
    EXPECT_FALSE(yellow(img.pixel(500 + 5, 500)));
    int letters = 0;
    for (int y = 500 - 326; y < 500 - 302; ++y)
        for (int x = 488; x < 512; ++x)
            letters += yellow(img.pixel(x, y));
    EXPECT_GT(letters, 10);
    // Twenty rows off the equator, so that the alpha found comes from the limb and not from the
    // equator line.
    EXPECT_GT(qAlpha(img.pixel(500 + 300, 500 + 20)), 0);  // the limb
}

}  // namespace
}  // namespace brennic::annotation
