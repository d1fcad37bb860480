// Canvas size and refusal, and the warped panels' masks and weights.
#include "batch/mosaic_canvas.h"
#include "core/cv_threads.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <opencv2/imgproc.hpp>

#include <limits>
#include <string>
#include <vector>

namespace brennic::batch {
namespace {

// Builds the homogeneous form in row-major order: the third column holds the offset in pixels and
// the last row stays 0, 0, 1, so shifts can be multiplied and inverted like the other transforms.
cv::Matx33d shift(double tx, double ty) { return {1, 0, tx, 0, 1, ty, 0, 0, 1}; }

// Returns the text of the SizeError, or an empty string when the canvas is accepted. Only
// SizeError is caught, so an exception of another type escapes and fails the calling test.
std::string refusal(const std::vector<cv::Size>& sizes, const std::vector<cv::Matx33d>& T)
{
    try {
        canvas_frame(sizes, T);
    } catch (const SizeError& e) {
        return e.what();
    }
    return {};
}

// The size is passed in already formatted, with the sign × between the sides. The comparison is
// byte for byte, so a change to the wording, the accents or the × must be made here as well.
std::string too_large_text(const std::string& size)
{
    return "El mosaico saldría de " + size +
        " píxeles: demasiado grande. Revisa que los paneles sean del mismo Sol y de la misma sesión.";
}

TEST(MosaicCanvas, FractionalShift_BoundsRoundOutward)
{
    // The second panel runs from 100.4 to 1100.4 across and from -20.6 to 779.4 down. Joined with
    // the first, x spans 0 to 1100.4, which rounds up to 1101, and y spans -21 to 800, which is
    // 821 rows.
    const CanvasFrame f = canvas_frame({{1000, 800}, {1000, 800}}, {cv::Matx33d::eye(), shift(100.4, -20.6)});
    EXPECT_EQ(f.CW, 1101);
    EXPECT_EQ(f.CH, 821);
    EXPECT_EQ(f.x0, 0.0);
    EXPECT_EQ(f.y0, -21.0);
    // The offset is the negated corner: adding 21 to y moves the top row at -21 to canvas row 0,
    // and x needs no move.
    EXPECT_EQ(f.off(0, 2), 0.0);
    EXPECT_EQ(f.off(1, 2), 21.0);
}

TEST(MosaicCanvas, Area_LimitIsInclusive)
{
    // 10000 × 8000 is exactly 80 million pixels and passes; one more column makes 80,008,000 and
    // is refused. The 10 × 10 panel lies inside the first one and does not change the bounds.
    const CanvasFrame ok = canvas_frame({{10000, 8000}, {10, 10}}, {cv::Matx33d::eye(), cv::Matx33d::eye()});
    EXPECT_EQ(ok.CW, 10000);
    EXPECT_EQ(ok.CH, 8000);
    EXPECT_EQ(refusal({{10001, 8000}, {10, 10}}, {cv::Matx33d::eye(), cv::Matx33d::eye()}),
              too_large_text("10001×8000"));
}

TEST(MosaicCanvas, WildTransforms_RefusedWithoutOverflow)
{
    // The shift of 4294967296 is 2^32, so a side kept in 32 bits would wrap round to 1000 and look
    // harmless. The message must show the true sum, 4294968296.
    const cv::Size s(1000, 800);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Sides that overflow 32 bits, a product that overflows 32 bits, a
    // translation far beyond 64-bit integers, and non-finite matrices.
    EXPECT_EQ(refusal({s, s}, {cv::Matx33d::eye(), shift(4294967296.0, 0)}),
              too_large_text("4294968296×800"));
    // Each side is 70000 and fits in 32 bits, but their product, 4.9e9, does not; the area has to
    // be computed in a wider type.
    EXPECT_EQ(refusal({s, s}, {cv::Matx33d::eye(), shift(69000, 69200)}), too_large_text("70000×70000"));
    // Only the refusal is checked here, because the digits printed for such a side are not part of
    // the contract.
    EXPECT_FALSE(refusal({s, s}, {cv::Matx33d::eye(), shift(1e300, 0)}).empty());
    // Comparisons with NaN are false, so a bare "larger than the limit" test would let this matrix
    // through. Both sides are reported as ∞ although only x is affected.
    EXPECT_EQ(refusal({s, s}, {cv::Matx33d::eye(), shift(nan, 0)}), too_large_text("∞×∞"));
    // Infinity times a corner coordinate of 0 gives NaN, so this matrix produces both kinds of
    // non-finite value among the corners.
    const cv::Matx33d inf(std::numeric_limits<double>::infinity(), 0, 0, 0, 1, 0, 0, 0, 1);
    EXPECT_EQ(refusal({s, s}, {cv::Matx33d::eye(), inf}), too_large_text("∞×∞"));
}

TEST(MosaicCanvas, WholePixelShift_MaskLosesThreePixelsPerSide)
{
    const int W = 40, H = 30;
    cv::Mat tile(H, W, CV_32F, cv::Scalar(0.5));
    // The shifted tile covers columns 5 to 44 and rows 7 to 36, inside the 60 × 50 panel, so the
    // canvas keeps that size and its origin stays at 0.
    const CanvasFrame f = canvas_frame({{60, 50}, {W, H}}, {cv::Matx33d::eye(), shift(5, 7)});
    const WarpedPanel p = warp_panel(tile, shift(5, 7), f);
    ASSERT_EQ(p.mask.size(), cv::Size(60, 50));
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 60; ++x) {
            // Three pixels go on each side, which leaves columns 8 to 41 and rows 10 to 33.
            const bool in = x >= 5 + 3 && x < 5 + W - 3 && y >= 7 + 3 && y < 7 + H - 3;
            ASSERT_EQ(p.mask.at<uchar>(y, x) != 0, in) << x << "," << y;
            // The weight is the number of steps to the nearest pixel outside the mask, diagonals
            // counting as one. It is 1 on the mask's border, as at (8, 10), and reaches 12 in the
            // middle rows 21 and 22.
            const float want = in
                ? float(std::min({x - (5 + 3) + 1, (5 + W - 3) - x, y - (7 + 3) + 1, (7 + H - 3) - y}))
                : 0.0f;
            ASSERT_EQ(p.wts.at<float>(y, x), want) << x << "," << y;
        }
    // The footprint keeps its resampled values beyond the mask, 0 beyond it.
    EXPECT_FLOAT_EQ(p.warped.at<float>(7, 5), 0.5f);
    // Row 6 is the first one above the footprint, which starts at row 7.
    EXPECT_EQ(p.warped.at<float>(6, 5), 0.0f);
    // A grey panel's luminance shares its pixels with the warped image, so writing to one changes
    // the other.
    EXPECT_EQ(p.lum.data, p.warped.data);
}

TEST(MosaicCanvas, Ringing_NegativesZeroOvershootKept)
{
    // A hard step resampled half a pixel off makes the Lanczos kernel swing below 0 and above 1
    // beside the edge.
    cv::Mat tile(40, 40, CV_32F, cv::Scalar(0.0));
    tile.colRange(20, 40).setTo(1.0);
    const cv::Matx33d half = shift(0.5, 0.0);
    // The panel's right edge falls at 40.5, so the canvas is 41 wide and its origin stays at 0.
    // That lets the plain warp further down use the same matrix without an offset.
    const WarpedPanel p = warp_panel(tile, half, canvas_frame({{41, 40}}, {half}));
    double lo, hi;
    cv::minMaxLoc(p.warped, &lo, &hi);
    EXPECT_EQ(lo, 0.0);
    EXPECT_GT(hi, 1.0);
    // Without the clamp the same warp rings below zero.
    cv::Mat raw;
    cv::warpAffine(tile, raw, cv::Matx23f(1, 0, 0.5f, 0, 1, 0), cv::Size(41, 40), cv::INTER_LANCZOS4);
    cv::minMaxLoc(raw, &lo, &hi);
    EXPECT_LT(lo, 0.0);
}

TEST(MosaicCanvas, ColourPanel_LuminanceIsItsGrey)
{
    // The channels are in OpenCV's blue, green, red order, so the expected grey is 0.0228 + 0.2348
    // + 0.1794 = 0.437. The pixel read is in the centre, away from edge effects.
    cv::Mat tile(30, 30, CV_32FC3, cv::Scalar(0.2, 0.4, 0.6));
    const CanvasFrame f = canvas_frame({{30, 30}}, {cv::Matx33d::eye()});
    const WarpedPanel p = warp_panel(tile, cv::Matx33d::eye(), f);
    EXPECT_EQ(p.warped.channels(), 3);
    EXPECT_EQ(p.lum.channels(), 1);
    EXPECT_NEAR(p.lum.at<float>(15, 15), 0.114 * 0.2 + 0.587 * 0.4 + 0.299 * 0.6, 1e-6);
}

TEST(MosaicCanvas, CancelAtPanel_NoPlacingReportForIt)
{
    // The four entries are headers over one pixel buffer, so a write into any tile would show up
    // in all of them.
    const std::vector<cv::Mat> tiles(4, cv::Mat(40, 50, CV_32F, cv::Scalar(0.5)));
    // Two by two panels of 50 × 40 overlapping by 20 pixels: 30 + 50 gives a width of 80, and 20 +
    // 40 a height of 60.
    const std::vector<cv::Matx33d> T{cv::Matx33d::eye(), shift(30, 0), shift(0, 20), shift(30, 20)};
    const std::vector<std::string> names{"A", "B", "C", "D"};
    for (int workers : {1, 3}) {
        CancelToken cancel;
        std::vector<std::string> texts;
        std::vector<double> fractions;
        // The callback appends to the vectors without a lock, so reports must come one at a time
        // even with three workers.
        const ProgressFn rec = [&](double f, const std::string& t) {
            texts.push_back(t);
            fractions.push_back(f);
            // Cancelling from inside B's report means B's text is already recorded, while C and D
            // must not be announced.
            if (t == "Colocando B")
                cancel.set();
        };
        EXPECT_FALSE(make_canvas(tiles, T, names, rec, cancel, workers));
        EXPECT_EQ(texts, (std::vector<std::string>{"Colocando A", "Colocando B"}));
        EXPECT_DOUBLE_EQ(fractions[0], 0.62);
        // Placing takes the stretch from 0.62 to 0.80, divided evenly among the panels: B, with
        // index 1 of 4, reports 0.665.
        EXPECT_DOUBLE_EQ(fractions[1], 0.62 + 0.18 / 4);

        // An empty callback and a fresh token must be accepted, and the full set of panels comes
        // back.
        const std::optional<Canvas> all = make_canvas(tiles, T, names, {}, {}, workers);
        ASSERT_TRUE(all);
        EXPECT_EQ(all->panels.size(), 4u);
        EXPECT_EQ(all->frame.CW, 80);
        EXPECT_EQ(all->frame.CH, 60);
    }
}

// Every image of the part equals the whole canvas's within the reach, and
// the whole canvas is 0 beyond it.
void expect_same_panel(const cv::Mat& whole, const cv::Mat& part, const cv::Rect& reach, const std::string& what)
{
    // A failed ASSERT leaves only this helper; the caller goes on with its next image.
    ASSERT_EQ(part.size(), reach.size()) << what;
    const cv::Mat inside = whole(reach);
    cv::Mat diff;
    // Flattening the channels into one lets countNonZero, which takes a single channel, handle
    // colour images too.
    cv::compare(inside.reshape(1), part.reshape(1), diff, cv::CMP_NE);
    ASSERT_EQ(cv::countNonZero(diff), 0) << what;
    // The copy keeps the caller's image intact: a grey panel's warped image is compared again
    // later as its luminance.
    cv::Mat outside = whole.clone();
    outside(reach).setTo(cv::Scalar::all(0));
    EXPECT_EQ(cv::countNonZero(outside.reshape(1)), 0) << what;
}

TEST(MosaicCanvas, PanelPart_SamePixelsAsTheWholeCanvas)
{
    // As in the program: OpenCV on one thread, so that no strip of its own
    // ends inside the canvas.
    CvSingleThreadGuard one;
    cv::Mat grey(90, 120, CV_32F);
    // Noise makes neighbouring pixels differ, so a part misplaced by one pixel cannot pass; the
    // fixed seed keeps runs alike.
    cv::RNG(3).fill(grey, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat colour(90, 120, CV_32FC3);
    cv::RNG(4).fill(colour, cv::RNG::UNIFORM, 0.0, 1.0);
    auto turn = [](double deg, double s, double tx, double ty) {
        const double a = deg * CV_PI / 180.0;
        return cv::Matx33d(s * std::cos(a), -s * std::sin(a), tx, s * std::sin(a), s * std::cos(a), ty, 0, 0, 1);
    };
    struct Case {
        std::string what;
        cv::Matx33d T;
    };
    // Panel 0 (the reference, 120 x 90) and the other one placed by T.
    const std::vector<Case> cases{
        {"whole-pixel shift", shift(70, 40)},
        {"fractional shift", shift(61.37, -23.81)},
        {"turned", turn(2.5, 1.0, 80.2, 30.6)},
        {"turned the other way, larger", turn(-4.0, 1.15, -50.7, 55.1)},
        {"smaller, overlapping", turn(1.0, 0.87, 20.4, 10.9)},
        {"far away", turn(0.3, 1.02, 910.6, 5.3)},
    };
    for (const Case& c : cases)
        for (const cv::Mat& tile : {grey, colour}) {
            const std::string what = c.what + (tile.channels() == 3 ? " colour" : " grey");
            const CanvasFrame f = canvas_frame({tile.size(), tile.size()}, {cv::Matx33d::eye(), c.T});
            // The same tile serves as both panels, so the reference is checked as well, on a
            // canvas whose size and origin depend on the other panel.
            for (const cv::Matx33d& T : {cv::Matx33d::eye(), c.T}) {
                const WarpedPanel whole = warp_panel(tile, T, f);
                const WarpedPanel part = warp_panel_part(tile, T, f);
                const cv::Rect reach = panel_reach(tile.size(), T, f);
                // A part carries its top left corner in canvas coordinates; a whole panel starts
                // at (0, 0).
                EXPECT_EQ(part.at, reach.tl()) << what;
                EXPECT_EQ(whole.at, cv::Point(0, 0)) << what;
                expect_same_panel(whole.warped, part.warped, reach, what + " warped");
                expect_same_panel(whole.mask, part.mask, reach, what + " mask");
                expect_same_panel(whole.wts, part.wts, reach, what + " weights");
                expect_same_panel(whole.lum, part.lum, reach, what + " luminance");
            }
        }
}

}  // namespace
}  // namespace brennic::batch
