/*
 * Computes a cubic affine warp in strips of output rows, in a plain loop or shared out by a
 * ParallelFor. Both entry points invert the forward matrix once, then move its translation to each
 * strip's first row, so a strip samples the source where the whole warp would. Strips share their
 * inputs read-only and write separate rows. One entry point fills a single image; the other also
 * orients and crops, and hands each strip to a callback.
 */
#include "geometry/warp_strips.h"

#include "core/parallel_for.h"
#include "core/warp_inverse.h"
#include "geometry/crop.h"
#include "geometry/orient.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace brennic::geometry {

namespace {

constexpr double kMinAngle = 1e-6;
constexpr int kStripRows = 64;

// Rows [y0, y1) of the warp by the forward matrix F into dst (full width,
// already allocated).
void warp_rows(const cv::Mat& src, const cv::Matx23d& F, cv::Mat& dst, int y0, int y1, int threads)
{
    const cv::Matx23d I = inverse_as_warp(F);
    // Rounds up so that a shorter last strip counts: 130 rows give (130 + 63) / 64 = 3 strips, of
    // 64, 64 and 2 rows.
    const int n = (y1 - y0 + kStripRows - 1) / kStripRows;
    auto strip = [&](int i, int) {
        const int a = y0 + i * kStripRows;
        const int b = std::min(y1, a + kStripRows);
        // Row r of the strip is row a + r of the whole.
        cv::Matx23d Is = I;
        // The inverse takes output (x, y) to a source point. Putting a + r in place of y adds a
        // times the second column to the translation, so with a = 64 the strip's row 0 samples as
        // row 64 of the whole.
        Is(0, 2) += I(0, 1) * a;
        Is(1, 2) += I(1, 1) * a;
        // A header on dst's own memory: size and type already fit, so warpAffine writes in place
        // instead of allocating.
        cv::Mat part = dst.rowRange(a, b);
        cv::warpAffine(src, part, Is, part.size(), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                       cv::Scalar::all(0));
    };
    if (threads <= 1 || n <= 1) {
        for (int i = 0; i < n; ++i)
            strip(i, 0);
        return;
    }
    ParallelFor pf(std::min(threads, n));
    pf.run(n, strip);
}

}  // namespace

cv::Mat warp_affine_strips(const cv::Mat& src, const cv::Matx23d& M, cv::Size dsize, int threads)
{
    cv::Mat dst(dsize, src.type());
    warp_rows(src, M, dst, 0, dsize.height, threads);
    return dst;
}

ImageShape output_view_rows(const cv::Mat& img, ImageShape stack_shape, const std::optional<OrientSpec>& orient,
                            const std::optional<CropSpec>& crop, const std::optional<Disc>& disc, int threads,
                            const std::function<void(int, const cv::Mat&)>& sink)
{
    if (!orient || std::fabs(orient->angle) <= kMinAngle) {
        cv::Mat v = output_view(img, stack_shape, orient, crop, disc);
        if (!v.isContinuous())
            v = v.clone();
        sink(0, v);
        return shape_of(v);
    }
    OrientSpec turns = *orient;
    // The angle is taken out here so that the picture is interpolated once, in the strips below.
    turns.angle = 0.0;
    cv::Mat cur = apply_orient(img, turns);
    if (!cur.isContinuous())
        cur = cur.clone();
    const ImageShape sh = shape_of(cur);
    const cv::Matx23d I = inverse_as_warp(fine_rotation(orient->angle, sh));
    std::optional<RegionRect> box;
    if (crop)
        box = crop_box(sh, crop, oriented_disc(disc, stack_shape, orient));
    const RegionRect b = box ? *box : RegionRect{0, 0, sh.w, sh.h};
    const int n = (b.height() + kStripRows - 1) / kStripRows;
    auto strip = [&](int i, int) {
        const int r0 = i * kStripRows;
        const int r1 = std::min(b.height(), r0 + kStripRows);
        // Output rows r0..r1 are rows b.y0 + r of the rotated picture; rows
        // and columns outside it stay black, as apply_crop leaves them.
        cv::Mat out(r1 - r0, b.width(), cur.type(), cv::Scalar::all(0));
        // The crop box may reach past the picture. With b.y0 = -10 the first strip covers rows -10
        // to 54: a = 0, z = 54, and the copy starts at row 10 of out.
        const int a = std::clamp(b.y0 + r0, 0, sh.h);
        const int z = std::clamp(b.y0 + r1, 0, sh.h);
        const int c0 = std::clamp(b.x0, 0, sh.w);
        const int c1 = std::clamp(b.x1, 0, sh.w);
        if (z > a && c1 > c0) {
            cv::Matx23d Is = I;
            Is(0, 2) += I(0, 1) * a;
            Is(1, 2) += I(1, 1) * a;
            cv::Mat rows(z - a, sh.w, cur.type());
            cv::warpAffine(cur, rows, Is, rows.size(), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                           cv::Scalar::all(0));
            rows.colRange(c0, c1).copyTo(out(cv::Rect(c0 - b.x0, a - (b.y0 + r0), c1 - c0, z - a)));
        }
        // Strips wholly outside the picture are handed over too, as black rows, so the sink gets
        // the full output height.
        sink(r0, out);
    };
    if (threads <= 1 || n <= 1) {
        for (int i = 0; i < n; ++i)
            strip(i, 0);
    } else {
        ParallelFor pf(std::min(threads, n));
        pf.run(n, strip);
    }
    return {b.height(), b.width()};
}

}  // namespace brennic::geometry
