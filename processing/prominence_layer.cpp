/*
 * Brings a separate prominence image onto the main image's disc and blends the two across the
 * limb. The first function scales and shifts the layer until both discs coincide and gives it the
 * requested size and channel count; the second mixes such a layer with the base by distance from
 * the disc centre. The blend has no upper clip, so a large gain can give values above 1.
 */
#include "processing/prominence_layer.h"

#include "geometry/warp_strips.h"
#include "sources/pixels.h"
#include "processing/strips.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace brennic::processing {

cv::Mat align_layer(const cv::Mat& src, int dst_rows, int dst_cols, int dst_channels,
                    const geometry::Disc& src_disc, const geometry::Disc& dst_disc, double dx, double dy,
                    double user_scale, int threads)
{
    // The shift puts the layer's disc centre on the other centre plus dx, dy, whatever the scale.
    // With radii 400 and 800, user_scale 1, dx 0 and centres at x 500 and 1100, s is 2 and tx is
    // 1100 - 1000 = 100.
    const double s = dst_disc.R / src_disc.R * user_scale;
    const double tx = dst_disc.cx + dx - s * src_disc.cx;
    const double ty = dst_disc.cy + dy - s * src_disc.cy;
    const cv::Matx23f M(static_cast<float>(s), 0.0f, static_cast<float>(tx), 0.0f, static_cast<float>(s),
                        static_cast<float>(ty));
    // Only read: a dense float32 layer is used as it is, without a copy.
    cv::Mat f;
    if (src.depth() == CV_32F && src.isContinuous())
        f = src;
    else
        src.convertTo(f, CV_32F);
    if (!f.isContinuous())
        f = f.clone();
    cv::Mat out;
    // Both branches use the coefficients already rounded to float, so the thread count does not
    // alter the mapping.
    if (threads > 1)
        out = geometry::warp_affine_strips(f, cv::Matx23d(M), cv::Size(dst_cols, dst_rows), threads);
    else
        cv::warpAffine(f, out, M, cv::Size(dst_cols, dst_rows), cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar(0));
    if (dst_channels == 3 && out.channels() == 1) {
        cv::Mat m;
        cv::merge(std::vector<cv::Mat>{out, out, out}, m);
        out = m;
    } else if (dst_channels != 3 && out.channels() == 3) {
        out = sources::to_gray(out);
    }
    // out is this call's own array here, so the clip may run in place.
    cv::max(out, 0.0, out);
    return out.isContinuous() ? out : out.clone();
}

cv::Mat compose_prominences(const cv::Mat& base_in, const cv::Mat& prom_in, const geometry::Disc& disc,
                            double gain, double trans)
{
    // These headers share the callers' pixels. A conversion changes the type and so allocates a
    // new array, which leaves the arguments unwritten.
    cv::Mat base = base_in, prom = prom_in;
    if (base.depth() != CV_32F)
        base_in.convertTo(base, CV_32F);
    if (prom.depth() != CV_32F)
        prom_in.convertTo(prom, CV_32F);
    const cv::Mat r = strip_radius_map(base.rows, base.cols, disc.cx, disc.cy);
    const double t = std::max(0.5, trans);
    // float32 weight, as the distance map is.
    const auto Rt = static_cast<float>(disc.R + t);
    const auto t2 = static_cast<float>(2.0 * t);
    const auto g = static_cast<float>(gain);
    const int nch = base.channels();
    cv::Mat out(base.size(), CV_32FC(nch));
    for (int y = 0; y < base.rows; ++y) {
        const float* rr = r.ptr<float>(y);
        const float* b = base.ptr<float>(y);
        const float* p = prom.ptr<float>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < base.cols; ++x) {
            // With R 100 and t 2, radius 98 gives 1, 100 gives 0.5 and 102 gives 0; the divisor is
            // never below 1.
            float w = std::clamp((Rt - rr[x]) / t2, 0.0f, 1.0f);
            w = w * w * (3.0f - 2.0f * w);
            const float wo = 1.0f - w;
            for (int c = 0; c < nch; ++c)
                o[x * nch + c] = b[x * nch + c] * w + (p[x * nch + c] * g) * wo;
        }
    }
    return out;
}

}  // namespace brennic::processing
