// Whole mosaics of the synthetic cross: placement, gains, planes and the
// blended image against the truth; progress, failures and the pooled run.
#include "batch/mosaic.h"
#include "core/cv_threads.h"
#include "core/errors.h"
#include "core/numeric.h"
#include "geometry/disc_fit.h"
#include "sources/pixels.h"
#include "tests/support/mosaic_fixture.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace brennic::batch {
namespace {

using testing::MosaicFixture;

// Built on the first call and kept for the whole run. The tests share this one fixture, so they
// read it through a const reference and must not write to its images, whose pixels constness of
// the fixture does not protect.
const MosaicFixture& grey_cross()
{
    static const MosaicFixture f = testing::cross_mosaic(false);
    return f;
}

// The same cross in colour, also built once.
const MosaicFixture& colour_cross()
{
    static const MosaicFixture f = testing::cross_mosaic(true);
    return f;
}

// Everything of the grey cross up to the blend, computed once.
struct Stages {
    MosaicLayout layout;
    Canvas canvas;
    std::vector<WarpedPanel> before;  // warped, before the gains
    GainSolution gains;
    double thr = 0;
    cv::Mat image;
};

// Runs the steps of a mosaic one by one and keeps what lies between them, so that each test can
// look at its own stage. The canvas kept here has gains and planes already applied, as both write
// into its panels.
const Stages& grey_stages()
{
    static const Stages s = [] {
        // Lives until the lambda returns, so it covers every stage from the layout to the blend.
        CvSingleThreadGuard one;
        Stages st;
        st.layout = *mosaic_layout(grey_cross().panels, {}, {}, {}, 8);
        st.canvas = *make_canvas(st.layout.tiles, st.layout.placement.T, st.layout.names, {}, {}, 8);
        for (const WarpedPanel& p : st.canvas.panels)
            st.before.push_back({p.warped.clone(), p.mask, p.wts, p.warped});
        // Measured before the gains change any level; the planes below use this same value.
        st.thr = luminance_threshold(st.canvas.panels);
        st.gains = solve_gains(st.canvas.panels, st.thr, st.layout.placement.ref);
        apply_gains(st.canvas.panels, st.gains.gains);
        // Comes after the gains, so that the planes have only the remaining differences to take
        // up, and follows the placement order, which starts at the reference.
        equalise_planes(st.canvas.panels, st.layout.placement.order, st.thr);
        st.image = blend_panels(st.canvas.panels);
        return st;
    }();
    return s;
}

// The true transform from panel k to the reference panel: out to the source first, then back into
// the central panel. For the central panel itself it is the identity.
cv::Matx33d truth_T(const MosaicFixture& f, int k)
{
    return testing::panel_to_source(f.cuts[std::size_t(f.centre)]).inv() *
        testing::panel_to_source(f.cuts[std::size_t(k)]);
}

TEST(MosaicBuild, Cross_PlacesEveryPanelWithinHalfAPixel)
{
    const MosaicFixture& f = grey_cross();
    const MosaicLayout& lay = grey_stages().layout;
    EXPECT_EQ(lay.placement.ref, f.centre);
    for (int k = 0; k < 5; ++k) {
        const cv::Size sz = f.cuts[std::size_t(k)].size;
        const cv::Matx33d T = lay.placement.T[std::size_t(k)], G = truth_T(f, k);
        // The corners suffice: the difference between two affine maps is itself affine, so its
        // length is greatest at a corner. Half a pixel there bounds the error over the whole
        // panel, rotation included.
        for (cv::Vec3d c : {cv::Vec3d(0, 0, 1), cv::Vec3d(sz.width, 0, 1), cv::Vec3d(0, sz.height, 1),
                            cv::Vec3d(sz.width, sz.height, 1)}) {
            const cv::Vec3d a = T * c, b = G * c;
            EXPECT_LT(std::hypot(a[0] - b[0], a[1] - b[1]), 0.5) << "panel " << k;
        }
    }
}

TEST(MosaicBuild, Cross_GainsMatchTheTrueRatios)
{
    const MosaicFixture& f = grey_cross();
    const Stages& s = grey_stages();
    EXPECT_NEAR(s.gains.gains[std::size_t(f.centre)], 1.0, 1e-6);
    for (int k = 0; k < 5; ++k) {
        // Each panel was cut at its own brightness, and the gain has to undo that relative to the
        // reference. A panel cut at 0.8 beside a reference at 1.0 needs 1.25.
        const double truth = f.cuts[std::size_t(f.centre)].gain / f.cuts[std::size_t(k)].gain;
        EXPECT_NEAR(s.gains.gains[std::size_t(k)] / truth, 1.0, 0.01) << "panel " << k;
    }
}

TEST(MosaicBuild, Cross_OverlapMediansAgreeAfterThePlanes)
{
    const Stages& s = grey_stages();
    const auto& P = s.canvas.panels;
    for (std::size_t i = 0; i < P.size(); ++i)
        for (std::size_t j = i + 1; j < P.size(); ++j) {
            std::vector<float> a, b;
            // Both lists take the same pixels, covered and above the threshold in both panels, so
            // their medians are comparable. lum is read after gains and planes.
            for (int y = 0; y < P[i].mask.rows; ++y)
                for (int x = 0; x < P[i].mask.cols; ++x)
                    if (P[i].mask.at<uchar>(y, x) && P[j].mask.at<uchar>(y, x) &&
                        P[i].lum.at<float>(y, x) > s.thr && P[j].lum.at<float>(y, x) > s.thr) {
                        a.push_back(P[i].lum.at<float>(y, x));
                        b.push_back(P[j].lum.at<float>(y, x));
                    }
            // Pairs with less than the 500 pixels that solve_gains asks for were never matched
            // directly, and their medians are left out.
            if (a.size() < 500)
                continue;
            EXPECT_NEAR(num::median(a) / num::median(b), 1.0, 0.01) << i << "-" << j;
        }
}

TEST(MosaicBuild, Cross_ImageMatchesTheSource)
{
    const MosaicFixture& f = grey_cross();
    const Stages& s = grey_stages();
    const CanvasFrame& fr = s.canvas.frame;
    cv::Mat cover(fr.CH, fr.CW, CV_8U, cv::Scalar(0));
    std::vector<int> count(std::size_t(fr.CH) * std::size_t(fr.CW), 0);
    for (const WarpedPanel& p : s.canvas.panels)
        cover |= p.mask;
    const cv::Rect crop = cv::boundingRect(cover);
    // The image is the bounding box of all masks. Every later lookup relies on this, subtracting
    // the crop's corner from canvas coordinates.
    ASSERT_EQ(s.image.size(), crop.size());

    // The source seen in canvas pixels, at the reference panel's brightness.
    const cv::Matx33d src_to_canvas = fr.off * testing::panel_to_source(f.cuts[std::size_t(f.centre)]).inv();
    cv::Mat truth;
    // The matrix maps source to canvas, and warpAffine inverts it itself unless told otherwise.
    // Matx23d reads the first six of the nine values, which are the top two rows.
    cv::warpAffine(f.source, truth, cv::Matx23d(src_to_canvas.val), cv::Size(fr.CW, fr.CH),
                   cv::INTER_LANCZOS4);
    truth *= f.cuts[std::size_t(f.centre)].gain;

    cv::Mat inside;
    // Takes 3 px off the rim of the covered area, where interpolation meets missing data. The
    // constant border of 0 makes the canvas edge count as uncovered; by default erosion would
    // ignore it.
    cv::erode(cover, inside, cv::Mat::ones(7, 7, CV_8U), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, 0);
    double se = 0;
    long cnt = 0, single = 0;
    for (int y = 0; y < fr.CH; ++y)
        for (int x = 0; x < fr.CW; ++x) {
            // k_only holds the last panel found, which identifies the covering panel only when the
            // count is 1.
            int k_only = -1, covering = 0;
            for (std::size_t k = 0; k < s.canvas.panels.size(); ++k)
                if (s.canvas.panels[k].mask.at<uchar>(y, x)) {
                    ++covering;
                    k_only = int(k);
                }
            if (!covering)
                continue;
            const float v = s.image.at<float>(y - crop.y, x - crop.x);
            if (covering == 1) {
                // A pixel with one panel must keep that panel's value as it stands after gains and
                // planes, whatever its weight.
                ASSERT_NEAR(v, s.canvas.panels[std::size_t(k_only)].warped.at<float>(y, x), 1e-6);
                ++single;
            }
            if (inside.at<uchar>(y, x)) {
                const double d = v - truth.at<float>(y, x);
                se += d * d;
                ++cnt;
            }
        }
    // Makes sure that the check on single pixels had plenty to work on.
    EXPECT_GT(single, 100000);
    const double rms = std::sqrt(se / double(cnt));
    // The bound is 1 % of the disc's level as seen at the reference's brightness, the scale truth
    // was brought to above.
    EXPECT_LT(rms, 0.01 * f.scene.level * f.cuts[std::size_t(f.centre)].gain);
}

using Report = std::pair<double, std::string>;

TEST(MosaicBuild, ColourCross_ProgressInOrderAndInfo)
{
    const MosaicFixture& f = colour_cross();
    std::vector<Report> seen;
    const std::optional<MosaicResult> r = build_mosaic(
        f.panels, {}, [&](double x, const std::string& t) { seen.emplace_back(x, t); }, {}, 8);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->image.type(), CV_32FC3);
    EXPECT_TRUE(r->image.isContinuous());
    EXPECT_EQ(r->info.n, 5);
    EXPECT_EQ(r->info.ref, "panel 3");
    EXPECT_EQ(r->info.size, (std::pair<int, int>{r->image.cols, r->image.rows}));
    // Five panels need at least four pairs to be linked into one group.
    EXPECT_GE(r->info.pairs, 4);
    for (int k = 0; k < 5; ++k)
        EXPECT_NEAR(r->info.rot[std::size_t(k)],
                    f.cuts[std::size_t(k)].angle_deg - f.cuts[std::size_t(f.centre)].angle_deg, 0.05)
            << k;
    EXPECT_EQ(r->info.rot[std::size_t(f.centre)], 0.0);

    // The full sequence of 22 reports. Searching and placing count from i = 0 and report 0.05 to
    // 0.29 and 0.62 to 0.764; comparing counts from k = 1 and reports 0.375 to 0.60. Ten
    // comparisons are the 5 * 4 / 2 pairs of five panels. The order must hold with 8 workers too.
    std::vector<Report> want;
    for (int i = 0; i < 5; ++i)
        want.emplace_back(0.05 + 0.3 * i / 5.0, "Buscando detalles en panel " + std::to_string(i + 1));
    for (int k = 1; k <= 10; ++k)
        want.emplace_back(0.35 + 0.25 * k / 10.0, "Comparando paneles (" + std::to_string(k) + "/10)");
    for (int i = 0; i < 5; ++i)
        want.emplace_back(0.62 + 0.18 * i / 5.0, "Colocando panel " + std::to_string(i + 1));
    want.emplace_back(0.85, "Fundiendo las uniones");
    want.emplace_back(1.0, "Mosaico listo");
    ASSERT_EQ(seen.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(seen[k].second, want[k].second);
        EXPECT_DOUBLE_EQ(seen[k].first, want[k].first) << want[k].second;
    }
}

TEST(MosaicBuild, PanelOfAnotherImage_NamedAsUnplaced)
{
    const MosaicFixture& f = grey_cross();
    testing::SourceSpec other;
    // Another seed gives another scene, so this panel shares no detail with the two from the
    // cross.
    other.seed = 2;
    testing::PanelCut cut;
    cut.size = cv::Size(900, 800);
    cut.at = other.centre;
    const cv::Mat foreign = testing::cut_panel(testing::make_source(other), cut, false);
    try {
        // Names go with panels by position. The central and left panels fit together, so the
        // message may name only the one between them.
        build_mosaic({f.panels[2], foreign, f.panels[0]}, {"centro", "ajeno", "izquierda"}, {}, {}, 4);
        ADD_FAILURE();
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "No se ha podido encajar: ajeno. Los paneles deben solaparse al menos un 20–30 % y tener "
                  "detalles comunes (filamentos, fáculas, manchas).");
    }
}

TEST(MosaicBuild, ColourAndGrey_GreyMosaic)
{
    // One grey panel among colour ones is enough to make the whole mosaic grey. The reference is
    // again the central panel of the cross, now second in the list and so named "panel 2".
    const std::optional<MosaicResult> r = build_mosaic(
        {colour_cross().panels[0], colour_cross().panels[2], grey_cross().panels[3]}, {}, {}, {}, 4);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->image.type(), CV_32F);
    EXPECT_EQ(r->info.ref, "panel 2");
}

// Cancels from inside the progress callback, once in each stage: search, comparison and placement.
// Three panels make three pairs, hence the "(2/3)".
TEST(MosaicBuild, CancelDuringSearchOrPairs_StopsBeforeTheNextOne)
{
    const MosaicFixture f = testing::grid_mosaic(3, 1, cv::Size(300, 240), 0.35, false);
    struct Case {
        std::string trigger, last;
    };
    for (int workers : {1, 4})
        for (const Case& c : {Case{"Buscando detalles en panel 2", "Buscando detalles en panel 2"},
                              Case{"Comparando paneles (2/3)", "Comparando paneles (2/3)"},
                              Case{"Colocando panel 1", "Colocando panel 1"}}) {
            CancelToken cancel;
            std::vector<std::string> texts;
            const ProgressFn rec = [&](double, const std::string& t) {
                // Appends without a lock, so this relies on reports not arriving from two threads
                // at once, even with four workers.
                texts.push_back(t);
                if (t == c.trigger)
                    cancel.set();
            };
            // A cancelled run returns an empty optional; it does not throw.
            EXPECT_FALSE(build_mosaic(f.panels, {}, rec, cancel, workers));
            ASSERT_FALSE(texts.empty());
            // Nothing may be reported after the trigger, so panel 3 is not searched, the third
            // pair not announced and panel 2 not placed.
            EXPECT_EQ(texts.back(), c.last) << workers;
        }
}

TEST(MosaicBuild, PooledAndSequential_BitIdentical)
{
    const MosaicFixture f = testing::grid_mosaic(3, 1, cv::Size(420, 320), 0.35, true);
    std::optional<MosaicLayout> lay[2];
    std::optional<MosaicResult> res[2];
    const int workers[2] = {1, 6};
    for (int k = 0; k < 2; ++k) {
        {
            // The inner block ends the guard before build_mosaic runs, so it applies to the bare
            // layout call only.
            CvSingleThreadGuard one;
            lay[k] = mosaic_layout(f.panels, {}, {}, {}, workers[k]);
        }
        res[k] = build_mosaic(f.panels, {}, {}, {}, workers[k]);
        ASSERT_TRUE(lay[k] && res[k]);
    }
    for (int i = 0; i < 3; ++i)
        for (int e = 0; e < 9; ++e)
            EXPECT_EQ(lay[0]->placement.T[std::size_t(i)].val[e], lay[1]->placement.T[std::size_t(i)].val[e]);
    EXPECT_EQ(lay[0]->placement.order, lay[1]->placement.order);
    EXPECT_EQ(res[0]->info.gains, res[1]->info.gains);
    EXPECT_EQ(res[0]->info.rot, res[1]->info.rot);
    ASSERT_EQ(res[0]->image.size(), res[1]->image.size());
    EXPECT_EQ(cv::norm(res[0]->image, res[1]->image, cv::NORM_INF), 0.0);
    // Stricter than the norm above, as it also tells 0.0 from -0.0. Counting bytes by total() *
    // elemSize() needs an image without gaps between its rows.
    EXPECT_EQ(
        std::memcmp(res[0]->image.data, res[1]->image.data, res[0]->image.total() * res[0]->image.elemSize()),
        0);
}

// Blending panels held as parts of the canvas has to give the same bytes as blending panels of
// full canvas size. One layout serves both runs, so only the storage differs.
TEST(MosaicBuild, PanelParts_SameImageAsWholeCanvases)
{
    for (const bool colour : {false, true}) {
        const MosaicFixture f = testing::grid_mosaic(3, 2, cv::Size(420, 300), 0.30, colour);
        CvSingleThreadGuard one;
        const std::optional<MosaicLayout> lay = mosaic_layout(f.panels, {}, {}, {}, 4);
        ASSERT_TRUE(lay);
        MosaicResult res[2];
        for (const bool parts : {false, true}) {
            // Made anew for each run, because blending changes the panels' pixels.
            std::optional<Canvas> canvas = make_canvas(lay->tiles, lay->placement.T, lay->names, {}, {}, 4, parts);
            ASSERT_TRUE(canvas);
            if (parts) {
                for (const WarpedPanel& p : canvas->panels)
                    EXPECT_LT(p.mask.total(), std::size_t(canvas->frame.CW) * std::size_t(canvas->frame.CH) / 2);
            }
            res[parts] = equalise_and_blend(*canvas, lay->placement, lay->names, {}, 4);
        }
        EXPECT_EQ(res[0].info.gains, res[1].info.gains) << colour;
        ASSERT_EQ(res[0].image.size(), res[1].image.size()) << colour;
        ASSERT_EQ(res[0].image.type(), res[1].image.type()) << colour;
        EXPECT_EQ(std::memcmp(res[0].image.data, res[1].image.data, res[0].image.total() * res[0].image.elemSize()),
                  0)
            << colour;
        // The comparison yields 255 wherever the two coverage masks differ, so the count is the
        // number of differing pixels.
        EXPECT_EQ(cv::countNonZero(res[0].covered != res[1].covered), 0) << colour;
    }
}


// Residual of a blended grid mosaic against the source as a share of its
// level, after the overall level is taken out: the ratio to the truth is
// averaged over 32 px blocks so that noise and texture drop out and only
// tilt and steps between panels are left.
double grid_residual(const MosaicFixture& f, const MosaicLayout& lay, Canvas canvas, bool planes)
{
    // The canvas comes by value, but copying a Mat copies only its header: gains and planes still
    // reach the caller's pixels. A caller that needs them again has to clone first.
    const double thr = luminance_threshold(canvas.panels);
    apply_gains(canvas.panels, solve_gains(canvas.panels, thr, lay.placement.ref).gains);
    if (planes)
        equalise_planes(canvas.panels, lay.placement.order, thr);
    const cv::Mat image = blend_panels(canvas.panels);

    const CanvasFrame& fr = canvas.frame;
    cv::Mat cover(fr.CH, fr.CW, CV_8U, cv::Scalar(0));
    for (const WarpedPanel& p : canvas.panels)
        cover |= p.mask;
    const cv::Rect crop = cv::boundingRect(cover);
    // The reference's brightness is not applied to the truth here, as the median ratio below
    // removes any common factor.
    const cv::Matx33d src_to_canvas = fr.off * testing::panel_to_source(f.cuts[std::size_t(lay.placement.ref)]).inv();
    cv::Mat truth;
    cv::warpAffine(f.source, truth, cv::Matx23d(src_to_canvas.val), cv::Size(fr.CW, fr.CH), cv::INTER_LANCZOS4);
    cv::Mat inside;
    cv::erode(cover, inside, cv::Mat::ones(7, 7, CV_8U), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, 0);
    // Darker pixels are left out, so the ratio is not taken against a nearly black sky.
    const double lit = f.scene.sky + 0.3 * f.scene.level;
    const int B = 32;
    std::vector<double> ratio;
    // Only whole blocks are visited; a strip narrower than 32 px at the right or bottom edge is
    // passed over.
    for (int by = 0; by + B <= fr.CH; by += B)
        for (int bx = 0; bx + B <= fr.CW; bx += B) {
            double sv = 0, st = 0;
            int n = 0;
            for (int y = by; y < by + B; ++y)
                for (int x = bx; x < bx + B; ++x) {
                    const double t = truth.at<float>(y, x);
                    if (!inside.at<uchar>(y, x) || t < lit)
                        continue;
                    sv += image.at<float>(y - crop.y, x - crop.x);
                    st += t;
                    ++n;
                }
            // One uncovered or dark pixel is enough to drop a block, so each ratio rests on all
            // 1024 pixels and blocks across the limb do not count.
            if (n == B * B)
                ratio.push_back(sv / st);
        }
    const double s = num::median(ratio);
    double se = 0;
    for (double r : ratio)
        se += (r / s - 1) * (r / s - 1);
    // The spread about the median, as a share of it: blocks at 0.99, 1.00 and 1.01 give about
    // 0.008.
    return std::sqrt(se / double(ratio.size()));
}

// Residuals as shares of the overall level, so 0.01 is 1 %.
struct GridResiduals {
    double with = 0, without = 0;
};

// One layout and canvas, blended with and without the planes.
GridResiduals grid_residuals(const MosaicFixture& f)
{
    CvSingleThreadGuard one;
    const MosaicLayout lay = *mosaic_layout(f.panels, {}, {}, {}, 8);
    const Canvas canvas = *make_canvas(lay.tiles, lay.placement.T, lay.names, {}, {}, 8);
    Canvas copy{canvas.frame, {}};
    for (const WarpedPanel& p : canvas.panels) {
        WarpedPanel& c = copy.panels.emplace_back(WarpedPanel{p.warped.clone(), p.mask, p.wts, {}});
        // Where lum was the same buffer as warped it has to stay so in the copy, or the gains
        // would not reach both as they do in the original.
        c.lum = p.lum.data == p.warped.data ? c.warped : p.lum.clone();
    }
    // The clones take the planes and the original goes without, so neither call sees the pixels
    // the other has changed.
    return {grid_residual(f, lay, copy, true), grid_residual(f, lay, canvas, false)};
}

TEST(MosaicBuild, VignettedGrid_PlanesNoWorseThanNone)
{
    // Unbounded planes, fitted on the overlap bands and carried across the
    // panels, tilted these to 1.3 % (no vignetting) and 5-6 % (4 %).
    struct Case {
        int cols, rows;
        double vignette;
    };
    for (const Case& c : {Case{3, 2, 0.0}, Case{3, 2, 0.04}, Case{2, 2, 0.04}}) {
        const MosaicFixture f = testing::grid_mosaic(c.cols, c.rows, cv::Size(640, 360), 0.30, false, c.vignette);
        const auto [with, without] = grid_residuals(f);
        // The planes may add at most 2 % to the residual left without them. The limit below is
        // absolute: 1 % of the level with vignetting, 0.5 % without.
        EXPECT_LT(with, 1.02 * without) << c.cols << "x" << c.rows << " vignette " << c.vignette;
        EXPECT_LT(with, c.vignette > 0 ? 0.01 : 0.005) << c.cols << "x" << c.rows;
    }
}

TEST(MosaicBuild, ThreePanelsAlongTheLimb_DiscFromItsArc)
{
    // Three panels of 440 x 380 over the upper left of a disc of radius 680,
    // the limb crossing all three over some 70 degrees; moved inwards by
    // 0.4 R, the same panels show no limb and give no disc.
    testing::SourceSpec scene;
    scene.size = cv::Size(1100, 1000);
    scene.centre = cv::Point2d(900, 850);
    scene.R = 680;
    const cv::Mat source = testing::make_source(scene);
    for (const double at_r : {1.0, 0.6}) {
        std::vector<cv::Mat> panels;
        // Image y runs downwards, so these angles point up and to the left of the centre: 200
        // degrees at full radius is about (261, 617), 250 degrees about (667, 211).
        const double angle[3] = {200, 225, 250};
        for (int k = 0; k < 3; ++k) {
            testing::PanelCut cut;
            cut.size = cv::Size(440, 380);
            const double t = angle[k] * CV_PI / 180;
            cut.at = scene.centre + at_r * scene.R * cv::Point2d(std::cos(t), std::sin(t));
            // Turns the panels by -1, 0 and 1 degrees, so the placement has rotations to recover.
            cut.angle_deg = k - 1;
            cut.seed = unsigned(k + 1);
            panels.push_back(testing::cut_panel(source, cut, false));
        }
        const std::optional<MosaicResult> res = build_mosaic(panels, {}, {}, {}, 4);
        ASSERT_TRUE(res);
        // The image is a bounding box with zeros where no panel reaches, so the fit is given the
        // coverage along with it.
        const auto d = geometry::fit_disc_covered(res->image, res->covered);
        if (at_r < 1.0) {
            // The radius is streamed only when the check fails, which is when d holds a value.
            EXPECT_FALSE(d.has_value()) << d->R;
            continue;
        }
        ASSERT_TRUE(d.has_value());
        // Half a percent of the radius is 3.4 px, asked of a fit that sees under a quarter of the
        // circle.
        EXPECT_NEAR(d->R, scene.R, 0.005 * scene.R);
        // The centre lies past the lower right corner, where no panel reaches.
        EXPECT_GT(d->cx, res->image.cols - 0.3 * d->R);
        EXPECT_GT(d->cy, res->image.rows - 0.3 * d->R);
    }
}

}  // namespace
}  // namespace brennic::batch
