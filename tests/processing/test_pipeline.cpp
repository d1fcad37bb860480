/*
 * Runs process_image on synthetic Suns and compares the result with one reached by another path: a
 * step done by hand, a plain reference implementation, or the same call with another thread count,
 * preview or cache state. The helpers make the stack, the disc that fits it and parameter sets
 * from neutral to heavy, and maxdiff reduces two images to their largest difference. A limit of
 * 0.0 means identical pixels; a small limit allows for float rounding. Parameters start from the
 * full initial set, since a missing required key throws. Caches persist between calls, so some
 * tests depend on the order of their runs.
 */
#include "processing/palettes.h"
#include "processing/pipeline.h"
#include "processing/strips.h"

#include "pipeline_oracle.h"
#include "tests/support/synthetic_sun.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace brennic::processing {
namespace {

using testing::plain_process_image;

// A mismatch of size or type gives a huge number instead of letting norm throw, so that checks for
// equality or an upper limit fail in the normal way.
double maxdiff(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return 1e30;
    return cv::norm(a, b, cv::NORM_INF);
}

// Every user key, at values that change nothing.
ProcParams neutral()
{
    ProcParams p;
    p.values = initial_values();
    // The initial sharpening weight is 500, so it has to be switched off by hand. The disc stays
    // unset.
    p.set("sharp_w1", 0.0);
    return p;
}

// The centre sits off the middle of the frame, so that swapped x and y or an assumed central disc
// shows. At 257 px it is at 125.93, 131.07 with a radius of 84.81.
cv::Mat sun_grey(int size = 257)
{
    geometry::testing::HalphaSpec s;
    s.size = size;
    s.cx = size * 0.49;
    s.cy = size * 0.51;
    s.R = size * 0.33;
    return geometry::testing::make_halpha_sun(s);
}

// Repeats the fractions of sun_grey and must change together with them, or the disc steps would
// work around the wrong circle.
geometry::Disc disc_of(int size = 257) { return {size * 0.49, size * 0.51, size * 0.33}; }

cv::Mat sun_colour(int size = 257)
{
    const cv::Mat g = sun_grey(size);
    cv::Mat n(g.size(), CV_32FC3);
    // Draws from OpenCV's shared generator, so two calls give different noise. A test that
    // compares runs has to make the image once and reuse it.
    cv::randn(n, 0.0, 0.004);
    cv::Mat bgr;
    // Merged in B, G, R order, so red is the strongest channel. The noise can push pixels slightly
    // outside 0..1.
    cv::merge(std::vector<cv::Mat>{g * 0.6, g * 0.85, g}, bgr);
    return bgr + n;
}

TEST(Pipeline, NeutralGreyWithoutDisc_IsTheStackClipped)
{
    cv::Mat stack = sun_grey();
    // One pixel above 1 and one below 0, so that the clipping has something to act on.
    stack.at<float>(10, 10) = 1.7f;
    stack.at<float>(11, 10) = -0.2f;
    const cv::Mat out = process_image(stack, neutral(), cv::Mat());
    ASSERT_EQ(out.type(), CV_32F);
    EXPECT_EQ(maxdiff(out, cv::min(cv::max(stack, 0.0), 1.0)), 0.0);
}

// A preview of 0.5 reduces the stack by area averaging, runs every step at that size and enlarges
// the result linearly. The disc shrinks with it: centre 196, 204 and radius 132 become 98, 102 and
// 66.
TEST(Pipeline, PreviewHalf_EqualsTheReducedRunEnlarged)
{
    const cv::Mat stack = sun_grey(400);
    ProcParams p = neutral();
    p.set("sharp_w1", 150.0);
    p.set("limb_flat", 40.0);
    p.disc = disc_of(400);
    ProcParams pv = p;
    pv.preview = 0.5;
    const cv::Mat prev = process_image(stack, pv, cv::Mat());
    cv::Mat half;
    // The interpolation modes here and in the enlargement are part of the expected result; other
    // modes would exceed the 1e-6 limit.
    cv::resize(stack, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    ProcParams ph = p;
    ph.disc = geometry::Disc{p.disc->cx * 0.5, p.disc->cy * 0.5, p.disc->R * 0.5};
    cv::Mat small = process_image(half, ph, cv::Mat()), up;
    cv::resize(small, up, stack.size(), 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(prev.size(), stack.size());
    EXPECT_LT(maxdiff(prev, cv::min(cv::max(up, 0.0), 1.0)), 1e-6);
}

// The mosaic's coverage reaches the filament step, also through the preview
// reduction: the quiet partial disc keeps its levels.
TEST(Pipeline, PartialDiscCoverage_ReachesTheFilamentsAtAnyPreview)
{
    const geometry::testing::PartialDisc m = geometry::testing::partial_disc_mosaic();
    const geometry::testing::SunSpec& s = m.spec;
    ProcParams p = neutral();
    p.set("fil_boost", 100.0);
    p.disc = geometry::Disc{s.cx, s.cy, s.R};
    p.cover = m.cover;
    for (const double preview : {1.0, 0.5}) {
        SCOPED_TRACE(preview);
        ProcParams q = p;
        // At full size the field keeps its default, so the first pass also covers a caller that
        // never sets a preview.
        if (preview < 1.0)
            q.preview = preview;
        // The same run without the boost is the baseline, so only the filament step's own effect
        // is counted.
        ProcParams off = q;
        off.set("fil_boost", 0.0);
        const cv::Mat out = process_image(m.L, q, cv::Mat()), plain = process_image(m.L, off, cv::Mat());
        int disc_px = 0, darker = 0;
        // Counts covered pixels at least 4 px inside the limb, where the boost must not darken a
        // quiet disc by more than 10 levels. Fewer than one in a thousand may do so.
        for (int y = 0; y < out.rows; ++y)
            for (int x = 0; x < out.cols; ++x)
                if (m.cover.at<uchar>(y, x) && std::hypot(x - s.cx, y - s.cy) < s.R - 4) {
                    ++disc_px;
                    darker += out.at<float>(y, x) < plain.at<float>(y, x) - 10.0f / 255.0f;
                }
        EXPECT_LT(darker, disc_px / 1000) << darker << " of " << disc_px;
    }
}

// A partial disc whose centre no panel covers: the limb is flattened from
// the covered rings, at any preview, and the empty ground stays empty.
// Measured with the empty ground, the centre was black: nothing was done.
TEST(Pipeline, PartialDiscLimbFlattening_FromTheCoveredRings)
{
    const geometry::testing::PartialDisc m = geometry::testing::partial_disc_mosaic();
    const geometry::testing::SunSpec& s = m.spec;
    ProcParams p = neutral();
    p.set("limb_flat", 100.0);
    p.disc = geometry::Disc{s.cx, s.cy, s.R};
    p.cover = m.cover;
    for (const double preview : {1.0, 0.5}) {
        SCOPED_TRACE(preview);
        ProcParams q = p;
        if (preview < 1.0)
            q.preview = preview;
        const cv::Mat out = process_image(m.L, q, cv::Mat());
        // Means of 20 px rings over the covered disc, from R - 320 to 0.94 R.
        std::vector<double> in_sum(16, 0.0), out_sum(16, 0.0), n(16, 0.0);
        for (int y = 0; y < out.rows; ++y)
            for (int x = 0; x < out.cols; ++x) {
                if (!m.cover.at<uchar>(y, x)) {
                    // The preview is enlarged back: its edge blurs.
                    if (preview == 1.0) {
                        ASSERT_EQ(out.at<float>(y, x), 0.0f) << x << "," << y;
                    }
                    continue;
                }
                const double r = std::hypot(x - s.cx, y - s.cy);
                // floor matters just inside the first ring: a quotient of -0.3 becomes -1 and is
                // skipped, while a plain cast would give 0 and count the pixel in ring 0.
                const int k = static_cast<int>(std::floor((r - (s.R - 320)) / 20));
                if (k < 0 || k >= 16 || r > 0.94 * s.R)
                    continue;
                in_sum[static_cast<std::size_t>(k)] += m.L.at<float>(y, x);
                out_sum[static_cast<std::size_t>(k)] += out.at<float>(y, x);
                n[static_cast<std::size_t>(k)] += 1;
            }
        double in_lo = 1e9, in_hi = 0, out_lo = 1e9, out_hi = 0;
        for (std::size_t k = 0; k < 16; ++k) {
            // Skips rings with too few covered pixels for a steady mean, which also avoids
            // dividing by zero.
            if (n[k] < 100)
                continue;
            in_lo = std::min(in_lo, in_sum[k] / n[k]);
            in_hi = std::max(in_hi, in_sum[k] / n[k]);
            out_lo = std::min(out_lo, out_sum[k] / n[k]);
            out_hi = std::max(out_hi, out_sum[k] / n[k]);
        }
        // The input must fall off by more than 15 % between rings, or the 2 % limit on the output
        // would prove nothing.
        EXPECT_GT(in_hi / in_lo, 1.15);
        EXPECT_LT(out_hi / out_lo, 1.02) << out_lo << " .. " << out_hi;
        // The reference is the innermost covered ring: about its level.
        EXPECT_NEAR(out_hi, in_hi, 0.02);
    }
}

// Three panels cut along the limb of a quiet disc, at the initial
// sharpening: the panels' edges are sharpened from the covered ground
// alone, with no bright seam for the filament step to take as the
// chromosphere, so the boost changes the covered disc, near the edges too,
// no more than it changes the same pixels of the whole disc.
TEST(Pipeline, ThreePanelArc_FilamentBoostChangesTheQuietDiscAsTheWholeDisc)
{
    // Pixels changed by more than 10 levels.
    const auto changed = [](const cv::Mat& L, const cv::Mat& cover, const geometry::Disc& d) {
        // Uses the initial values, not neutral(), because the sharpening has to be on for a seam
        // to appear at the panel edges.
        ProcParams p;
        p.values = initial_values();
        p.disc = d;
        p.cover = cover;
        p.set("fil_boost", 100.0);
        const cv::Mat on = process_image(L, p, cv::Mat());
        p.set("fil_boost", 0.0);
        const cv::Mat off = process_image(L, p, cv::Mat());
        // The comparison gives a mask with 255 where the boost changed a pixel in either direction
        // and 0 elsewhere.
        return cv::Mat(cv::abs(on - off) > 10.0f / 255.0f);
    };
    // Under 1350 px: both measured unreduced.
    const geometry::testing::SmallDiscSpec s = geometry::testing::quiet_disc(1340, 1340, 670.4, 670.3, 640);
    const cv::Mat whole = geometry::testing::make_small_disc(s);
    const geometry::testing::PartialDisc m = geometry::testing::arc_mosaic(whole, s.cx, s.cy, s.R);
    // The whole disc runs without a coverage and sets the amount of change that is normal for this
    // image.
    const cv::Mat in_whole = changed(whole, cv::Mat(), {s.cx, s.cy, s.R});
    const cv::Mat in_arc = changed(m.L, m.cover, {m.spec.cx, m.spec.cy, m.spec.R});
    cv::Mat ground;
    // Gives each covered pixel its distance to the nearest uncovered one, which picks out the
    // strip along the panel edges.
    cv::distanceTransform(m.cover, ground, cv::DIST_L2, 5);
    // The covered disc, and its part within 40 px of the empty ground.
    std::array<int, 2> px{}, arc{}, same{};
    for (int y = 0; y < m.L.rows; ++y)
        for (int x = 0; x < m.L.cols; ++x)
            if (m.cover.at<uchar>(y, x) && std::hypot(x - m.spec.cx, y - m.spec.cy) < s.R)
                for (std::size_t k = 0; k < (ground.at<float>(y, x) < 40.0f ? 2u : 1u); ++k) {
                    ++px[k];
                    arc[k] += in_arc.at<uchar>(y, x) != 0;
                    // The mosaic is a cut-out of the whole image and m.at is its corner there, so
                    // the offset brings both masks to the same spot on the Sun.
                    same[k] += in_whole.at<uchar>(y + m.at.y, x + m.at.x) != 0;
                }
    // Makes sure the edge strip is large enough for the share-based limits below to mean
    // something.
    ASSERT_GT(px[1], 20000);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_LT(same[k], px[k] / 30) << k;
        // The arc may exceed the whole disc by 0.2 % of the pixels counted: for 50000 pixels, 100
        // more.
        EXPECT_LE(arc[k], same[k] + px[k] / 500) << k << ": " << px[k] << " pixels";
    }
}

// A coverage of the whole stack changes no pixel: grey and colour, at any
// preview, on one thread and on several.
TEST(Pipeline, FullCoverage_TheResultWithout)
{
    ProcParams p;
    p.values = initial_values();
    p.set("limb_flat", 70.0);
    p.set("fil_boost", 40.0);
    p.disc = disc_of(301);
    for (const cv::Mat& stack : {sun_grey(301), sun_colour(301)})
        for (const double preview : {1.0, 0.5})
            for (const int threads : {1, 4}) {
                SCOPED_TRACE(std::to_string(stack.channels()) + " " + std::to_string(preview) + " " +
                             std::to_string(threads));
                ProcParams q = p;
                if (preview < 1.0)
                    q.preview = preview;
                const cv::Mat none = process_image(stack, q, cv::Mat(), threads);
                // Set only after the first run, so the coverage is the one difference between the
                // two calls.
                q.cover = cv::Mat(stack.size(), CV_8U, cv::Scalar(255));
                EXPECT_EQ(maxdiff(process_image(stack, q, cv::Mat(), threads), none), 0.0);
            }
}

// A gain other than 1 turns grey output into three channels. Green and red must be exact copies of
// the clipped grey, and blue is clipped again after its gain: 0.95 * 1.1 gives 1.
TEST(Pipeline, GreyWithGains_TintsBlueOnly)
{
    const cv::Mat stack = sun_grey();
    ProcParams p = neutral();
    p.set("gain_b", 1.1);
    const cv::Mat out = process_image(stack, p, cv::Mat());
    ASSERT_EQ(out.type(), CV_32FC3);
    std::vector<cv::Mat> ch;
    cv::split(out, ch);
    const cv::Mat grey = cv::min(cv::max(stack, 0.0), 1.0);
    EXPECT_EQ(maxdiff(ch[1], grey), 0.0);
    EXPECT_EQ(maxdiff(ch[2], grey), 0.0);
    EXPECT_LT(maxdiff(ch[0], cv::min(grey * 1.1f, 1.0)), 1e-7);
}

TEST(Pipeline, ColourGains_EarlyWithoutTableLateWithOne)
{
    // Clipped beforehand, so that the channels without a gain can be compared exactly with the
    // input.
    const cv::Mat stack = cv::min(cv::max(sun_colour(), 0.0), 1.0);
    ProcParams p = neutral();
    p.set("gain_r", 0.8);
    const cv::Mat early = process_image(stack, p, cv::Mat());
    std::vector<cv::Mat> ch;
    cv::split(early, ch);
    std::vector<cv::Mat> in;
    cv::split(stack, in);
    // A gain below 1 cannot reach the upper clip, so the plain product is the whole expected
    // value.
    EXPECT_LT(maxdiff(ch[2], in[2] * 0.8f), 1e-7);
    EXPECT_EQ(maxdiff(ch[0], in[0]), 0.0);
    // With a table the gains tint the palette colours.
    const cv::Mat lut = get_lut("Hα naranja");
    ASSERT_FALSE(lut.empty());
    const cv::Mat pal = process_image(stack, neutral(), lut);
    // Had the gain acted before the table, it would have changed the level looked up and with it
    // the green channel, which must stay identical.
    const cv::Mat late = process_image(stack, p, lut);
    std::vector<cv::Mat> a, b;
    cv::split(pal, a);
    cv::split(late, b);
    EXPECT_LT(maxdiff(b[2], a[2] * 0.8f), 1e-7);
    EXPECT_EQ(maxdiff(b[1], a[1]), 0.0);
}

// The correction map takes the place of the picture: one channel at full size, although a palette
// was passed.
TEST(Pipeline, ShowCorr_GivesTheMapEvenWithAPalette)
{
    const cv::Mat stack = sun_grey(300);
    ProcParams p = neutral();
    p.disc = disc_of(300);
    p.set("illum", 100.0);
    p.show_corr = true;
    const cv::Mat out = process_image(stack, p, get_lut("Hα naranja"));
    ASSERT_EQ(out.type(), CV_32F);
    ASSERT_EQ(out.size(), stack.size());
    // Mid grey where nothing is corrected, away from the disc.
    EXPECT_NEAR(out.at<float>(2, 2), 0.5f, 0.2f);
}

// The red column holds k / 10, so ten times the red output tells which row was read. With five
// rows the halves are 0.125, 0.375, 0.625 and 0.875, all exact in float.
TEST(Pipeline, TableRows_AtTheEndsAndJustBelowTheHalves)
{
    const int n = 5;
    cv::Mat lut(n, 3, CV_32F);
    for (int k = 0; k < n; ++k)
    {
        lut.at<float>(k, 0) = k / 10.0f;
        lut.at<float>(k, 1) = 0.5f;
        lut.at<float>(k, 2) = 1.0f - k / 10.0f;
    }
    cv::Mat stack(1, 2 + 2 * (n - 1), CV_32F);
    stack.at<float>(0, 0) = 0.0f;
    stack.at<float>(0, 1) = 1.0f;
    for (int k = 0; k < n - 1; ++k) {
        const float half = (k + 0.5f) / (n - 1);
        // A level just below a half stays on row k and the half itself moves up. At 0.625 * 4 =
        // 2.5 this means row 3, where rounding halves to even would give 2.
        stack.at<float>(0, 2 + 2 * k) = half - 1e-6f;
        stack.at<float>(0, 3 + 2 * k) = half;
    }
    const cv::Mat out = process_image(stack, neutral(), lut);
    // Index 2 is red in the B, G, R output; lround absorbs the float error of k / 10.
    auto row_of = [&](int x) { return static_cast<int>(std::lround(out.at<cv::Vec3f>(0, x)[2] * 10)); };
    EXPECT_EQ(row_of(0), 0);
    EXPECT_EQ(row_of(1), n - 1);
    for (int k = 0; k < n - 1; ++k) {
        EXPECT_EQ(row_of(2 + 2 * k), k) << k;
        EXPECT_EQ(row_of(3 + 2 * k), k + 1) << k;
    }
    // B, G, R of the output are the table's B, G, R.
    EXPECT_FLOAT_EQ(out.at<cv::Vec3f>(0, 0)[0], 1.0f);
    // NaN reads as row 0.
    cv::Mat nan_stack(1, 1, CV_32F, cv::Scalar(std::nanf("")));
    EXPECT_EQ(process_image(nan_stack, neutral(), lut).at<cv::Vec3f>(0, 0)[2], 0.0f);
}

TEST(Pipeline, MissingRequiredKey_Throws)
{
    ProcParams p = neutral();
    p.values.erase("raw_blend");
    EXPECT_THROW(process_image(sun_grey(64), p, cv::Mat()), MissingParam);
}

// Turns on most of the grey chain together, so that errors in the handover between steps show as
// well as errors inside one. The disc must fit the stack, so both take the same size.
ProcParams heavy_grey(int size)
{
    ProcParams p = neutral();
    p.disc = disc_of(size);
    // The first element names the pair type, which the bare braces after it then take.
    for (auto [k, v] : {std::pair{"sharp_w1", 150.0}, {"raw_blend", 25.0}, {"fil_boost", 55.0}, {"fil_detail", 30.0},
                        {"contrast", 15.0}, {"clarity", 15.0}, {"prom_boost", 65.0}, {"prom_detail", 35.0},
                        {"prom_halo", 50.0}, {"texture", 15.0}, {"limb_flat", 50.0}, {"hdr_amount", 40.0},
                        {"hdr_detail", 30.0}, {"wden", 40.0}, {"illum", 100.0}, {"rl_amount", 60.0}})
        p.set(k, v);
    return p;
}

// The colour counterpart, with gains on both sides of 1 and the saturation steps on. It leaves
// hdr_amount at its initial value and sets other hdr keys.
ProcParams heavy_colour(int size)
{
    ProcParams p = neutral();
    p.disc = disc_of(size);
    for (auto [k, v] : {std::pair{"sharp_w1", 200.0}, {"raw_blend", 25.0}, {"clarity", 25.0}, {"texture", 30.0},
                        {"contrast", 15.0}, {"hdr_bg", 100.0}, {"hdr_chroma", 50.0}, {"gain_b", 1.1},
                        {"gain_r", 0.9}, {"sat", 20.0}, {"vib", 20.0}, {"hdr_gamma", 2.2}, {"wden", 40.0},
                        {"rl_amount", 60.0}})
        p.set(k, v);
    return p;
}

// One setting to run: colour picks the stack, and an empty lut means no palette.
struct Case {
    const char* name;
    bool colour;
    ProcParams p;
    cv::Mat lut;
};

std::vector<Case> cases(int size)
{
    ProcParams def = neutral();
    // Puts back the initial sharpening that neutral() had switched off.
    def.values = initial_values();
    ProcParams def_disc = def;
    def_disc.disc = disc_of(size);
    ProcParams prev = heavy_grey(size);
    // 301 * 0.7071 is about 212.8, so the reduced size has to be rounded, unlike with a clean
    // half.
    prev.preview = 0.7071;
    ProcParams orient = heavy_colour(size);
    // Adds flips, turns and a crop around the disc, so the output need not have the size of the
    // stack.
    orient.orient = geometry::OrientSpec{true, false, 1, 3.0};
    orient.crop = geometry::CropSpec{"disc", 10, std::nullopt};
    return {{"default grey", false, def, cv::Mat()},
            {"default grey disc palette", false, def_disc, get_lut("Hα naranja")},
            {"default colour disc", true, def_disc, cv::Mat()},
            {"heavy grey", false, heavy_grey(size), get_lut("Hα dorado")},
            {"heavy colour", true, heavy_colour(size), cv::Mat()},
            {"preview grey", false, prev, cv::Mat()},
            {"oriented colour", true, orient, cv::Mat()}};
}

// The plain steps may differ by float rounding, hence the 1e-5. One thread and eight must agree
// exactly, so no pixel may depend on how the work is split.
TEST(Pipeline, MatchesThePlainSteps_AndAnyThreadCount)
{
    const int size = 301;
    const cv::Mat grey = sun_grey(size), colour = sun_colour(size);
    for (const Case& c : cases(size)) {
        const cv::Mat& stack = c.colour ? colour : grey;
        const cv::Mat ref = plain_process_image(stack, c.p, c.lut);
        const cv::Mat one = process_image(stack, c.p, c.lut, 1);
        const cv::Mat eight = process_image(stack, c.p, c.lut, 8);
        EXPECT_LT(maxdiff(one, ref), 1e-5) << c.name;
        EXPECT_EQ(maxdiff(one, eight), 0.0) << c.name;
    }
}

TEST(Pipeline, InputsAndCachedArraysUnchanged)
{
    const int size = 301;
    const cv::Mat grey = sun_grey(size), colour = sun_colour(size);
    cv::Mat layer = sun_grey(size) * 1.5f;
    const cv::Mat lut = get_lut("Hα dorado");
    // Needs clone: assigning a cv::Mat shares the pixels, and an in-place write would then change
    // both sides of the check.
    const cv::Mat lut0 = lut.clone();
    for (const Case& c0 : cases(size)) {
        Case c = c0;
        const cv::Mat& stack = c.colour ? colour : grey;
        const cv::Mat before = stack.clone();
        // Only the grey cases take the layer, which has one channel; one of another shape than the
        // stack would be ignored.
        if (!c.colour) {
            c.p.prom = layer;
        }
        // This copy shares the layer's pixels, so it cannot reveal a write into them. The check
        // after the loop therefore compares the layer with a newly made one.
        const ProcParams p0 = c.p;
        // First run fills the caches; the second reads them.
        process_image(stack, c.p, c.lut);
        const cv::Mat cached_out = process_image(stack, c.p, c.lut);
        // A third run shows that the second did not alter the cached arrays it was given.
        const cv::Mat again = process_image(stack, c.p, c.lut);
        EXPECT_EQ(maxdiff(stack, before), 0.0) << c.name;
        EXPECT_TRUE(c.p == p0) << c.name;
        EXPECT_EQ(maxdiff(cached_out, again), 0.0) << c.name;
    }
    EXPECT_EQ(maxdiff(layer, sun_grey(size) * 1.5f), 0.0);
    EXPECT_EQ(maxdiff(lut, lut0), 0.0);
}

// A prominence layer: the same Sun, brighter and with its own noise, so that
// composing it shows outside the limb.
cv::Mat layer_of(const cv::Mat& stack, float gain, int seed)
{
    cv::Mat n(stack.size(), stack.type());
    // A generator of its own with a fixed seed makes the noise repeatable and independent of the
    // order of the tests.
    cv::RNG rng(seed);
    rng.fill(n, cv::RNG::NORMAL, 0.0, 0.01);
    return stack * gain + n;
}

TEST(PipelineLayer, ComposedOrAlone_AsTheStackMadeByHand)
{
    const int size = 201;
    const cv::Mat stack = sun_grey(size);
    const geometry::Disc disc = disc_of(size);
    const cv::Mat layer = layer_of(stack, 1.6f, 1);
    ProcParams plain = heavy_grey(size);
    // The gain is a percentage, so 150 corresponds to the 1.5 passed to compose_prominences, while
    // the transition of 6.0 is passed as it is.
    plain.set("prom_gain", 150.0);
    plain.set("prom_trans", 6.0);
    ProcParams with = plain;
    with.prom = layer;
    const cv::Mat composed = compose_prominences(stack, layer, disc, 1.5, 6.0);
    EXPECT_EQ(maxdiff(process_image(stack, with, cv::Mat()), process_image(composed, plain, cv::Mat())), 0.0);
    // Guards the check above: if the layer were ignored everywhere, this difference would vanish.
    EXPECT_GT(maxdiff(process_image(stack, with, cv::Mat()), process_image(stack, plain, cv::Mat())), 0.01);

    ProcParams only = with;
    // With prom_only the layer replaces the stack as the source, so nothing is composed and the
    // gain has no effect.
    only.prom_only = true;
    EXPECT_EQ(maxdiff(process_image(stack, only, cv::Mat()), process_image(layer, plain, cv::Mat())), 0.0);
}

// A layer that does not match the stack, or has no disc to be joined along, must leave the result
// as if none were set, even with prom_only. It does not throw.
TEST(PipelineLayer, WrongShapeOrNoDisc_LayerIgnored)
{
    const int size = 201;
    const cv::Mat stack = sun_grey(size);
    const ProcParams plain = heavy_grey(size);
    ProcParams no_disc = plain;
    no_disc.disc.reset();
    const cv::Mat want = process_image(stack, plain, cv::Mat());
    // Needs its own reference, because dropping the disc also changes the steps that depend on it.
    const cv::Mat want_no_disc = process_image(stack, no_disc, cv::Mat());
    cv::Mat colour;
    cv::merge(std::vector<cv::Mat>(3, layer_of(stack, 1.6f, 2)), colour);
    struct Case {
        const char* name;
        cv::Mat layer;
        bool disc;
    } const cases[] = {
        {"smaller", layer_of(sun_grey(size - 2), 1.6f, 3), true},
        {"three channels", colour, true},
        {"no disc", layer_of(stack, 1.6f, 4), false},
    };
    for (const Case& c : cases) {
        ProcParams p = plain;
        p.prom = c.layer;
        if (!c.disc)
            p.disc.reset();
        for (bool only : {false, true}) {
            p.prom_only = only;
            EXPECT_EQ(maxdiff(process_image(stack, p, cv::Mat()), c.disc ? want : want_no_disc), 0.0)
                << c.name << " only " << only;
        }
    }
}

TEST(PipelineLayer, LayerGainAndOnlyEnterTheCacheKey)
{
    // The correction chain is on, so a key that missed the layer would serve
    // the earlier layer's corrected image.
    const int size = 201;
    const cv::Mat stack = sun_grey(size);
    const geometry::Disc disc = disc_of(size);
    ProcParams plain = heavy_grey(size);
    const cv::Mat a = layer_of(stack, 1.6f, 5);
    const cv::Mat b = layer_of(stack, 2.2f, 6);
    // Each step changes one input against the step before: the layer, the gain, the only flag,
    // then the layer again. A cache key that misses one of them gives the previous image.
    struct Step {
        cv::Mat layer;
        double gain;
        bool only;
    } const steps[] = {{a, 100.0, false}, {b, 100.0, false}, {b, 250.0, false}, {b, 250.0, true}, {a, 250.0, true}};
    // What each step must give, each from a source no cache has seen.
    std::vector<cv::Mat> want;
    for (const Step& s : steps) {
        // The 4.0 takes the place of prom_trans, which plain leaves at its initial value, so the
        // two have to agree.
        const cv::Mat source = s.only ? s.layer : compose_prominences(stack, s.layer, disc, s.gain / 100.0, 4.0);
        ProcParams q = plain;
        q.set("prom_gain", s.gain);
        // For an only step source shares the layer's pixels; clone gives the run a buffer of its
        // own.
        want.push_back(process_image(source.clone(), q, cv::Mat()));
    }
    // Then the steps one after the other on the same stack, so each run
    // finds the previous one in the one-entry caches.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        ProcParams p = plain;
        p.prom = s.layer;
        p.set("prom_gain", s.gain);
        p.prom_only = s.only;
        EXPECT_EQ(maxdiff(process_image(stack, p, cv::Mat()), want[i]), 0.0) << "step " << i;
    }
}

// Two runs with different previews compete for the same caches, and each must still get its own
// result. The references are made one after the other before a thread starts.
TEST(Pipeline, PreviewAndFullSizeOnTwoThreads_AsOneAfterTheOther)
{
    const int size = 301;
    const cv::Mat stack = sun_colour(size);
    ProcParams full = heavy_colour(size);
    ProcParams prev = full;
    prev.preview = 0.7;
    const cv::Mat a0 = process_image(stack, prev, cv::Mat());
    const cv::Mat b0 = process_image(stack, full, cv::Mat());
    // Repeated because the threads interleave differently from round to round. Both only read the
    // stack and each writes its own result.
    for (int round = 0; round < 3; ++round) {
        cv::Mat a, b;
        std::thread t1([&] { a = process_image(stack, prev, cv::Mat()); });
        std::thread t2([&] { b = process_image(stack, full, cv::Mat()); });
        t1.join();
        t2.join();
        EXPECT_EQ(maxdiff(a, a0), 0.0);
        EXPECT_EQ(maxdiff(b, b0), 0.0);
    }
}

}  // namespace
}  // namespace brennic::processing

namespace brennic::processing {
namespace {

// Compares hdr_tonemap outside a strip scope, where it must match the plain steps exactly, with
// the runs inside one, where rounding may differ by up to 1e-5 but the thread count may not
// matter.
TEST(HdrStrips, FusedMatchesThePlainSteps)
{
    const cv::Mat grey = sun_grey(301), colour = sun_colour(301);
    for (const cv::Mat* img : {&grey, &colour}) {
        const cv::Mat ref = testing::plain_hdr_tonemap(*img, 40, 30, 3.0);
        EXPECT_EQ(maxdiff(hdr_tonemap(*img, 40, 30, 3.0), ref), 0.0);
        cv::Mat one, eight;
        {
            // Declared before the scope that refers to it, so it is destroyed after it. The block
            // ends the scope before the next one with eight threads begins.
            Strips st(1);
            const StripScope scope(st);
            one = hdr_tonemap(*img, 40, 30, 3.0);
        }
        {
            Strips st(8);
            const StripScope scope(st);
            eight = hdr_tonemap(*img, 40, 30, 3.0);
        }
        EXPECT_LT(maxdiff(one, ref), 1e-5);
        EXPECT_EQ(maxdiff(one, eight), 0.0);
    }
}

}  // namespace
}  // namespace brennic::processing
