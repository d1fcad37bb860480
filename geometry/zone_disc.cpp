/*
 * Maps a disc from frame pixels into a stack that was cut to a region and scaled, then corrects it
 * by the limb seen in the stack. The radius stays as mapped; the centre moves only along the mean
 * direction of the visible arc. A failed fit or too large a correction leaves the mapped disc as
 * it is.
 */
#include "geometry/disc_fit.h"

#include <cmath>
#include <exception>

namespace brennic::geometry {

std::optional<Disc> zone_disc_for_stack(const cv::Mat& stack, const std::optional<Disc>& disc_frame,
                                        const std::optional<RegionRect>& roi, double scale)
{
    if (!disc_frame || !roi)
        return std::nullopt;
    const Disc m{(disc_frame->cx - roi->x0) * scale, (disc_frame->cy - roi->y0) * scale, disc_frame->R * scale};
    const int h = stack.rows, w = stack.cols;

    constexpr int kSamples = 720;
    int visible = 0;
    double sum_sin = 0.0, sum_cos = 0.0;
    for (int k = 0; k < kSamples; ++k) {
        const double t = k * 2 * M_PI / kSamples;
        const double xs = m.cx + m.R * std::cos(t);
        const double ys = m.cy + m.R * std::sin(t);
        if (xs >= 0 && xs < w && ys >= 0 && ys < h) {
            ++visible;
            sum_sin += std::sin(t);
            sum_cos += std::cos(t);
        }
    }
    if (visible < 6)
        return std::nullopt;
    // With the whole circle in the zone the mean direction is rounding
    // noise; the mapped disc is already a whole-disc fit.
    if (visible == kSamples)
        return m;

    std::optional<Disc> d;
    try {
        d = fit_disc_checked(stack, 0.3, 8.0);
    } catch (const std::exception&) {
        d.reset();
    }
    if (!d)
        return m;

    // Both edges are compared at the middle of the arc. Looking along +x, a mapped disc with cx
    // 100 and R 500 ends at 600, a fitted one with cx 110 and R 493 at 603: corr is 3 and cx
    // becomes 103.
    const double th = std::atan2(sum_sin / visible, sum_cos / visible);
    const double ux = std::cos(th), uy = std::sin(th);
    const double pmx = m.cx + m.R * ux, pmy = m.cy + m.R * uy;
    const double pdx = d->cx + d->R * ux, pdy = d->cy + d->R * uy;
    const double corr = (pdx - pmx) * ux + (pdy - pmy) * uy;
    if (std::fabs(corr) > 0.04 * m.R)
        return m;
    return Disc{m.cx + corr * ux, m.cy + corr * uy, m.R};
}

}  // namespace brennic::geometry
