/*
 * Turns an already coloured picture of the disc into palette points, going from pixels to
 * luminance bins to rounded colours. The sampler keeps inner disc pixels with their luminance, the
 * binning step reduces them to one median colour per bin, and the public function smooths, rounds
 * and adds both ends. Bins leave in increasing luminance, which the smoothing across neighbours
 * and the final position check both rely on. No state is kept between calls.
 */
#include "processing/reference_palette.h"

#include "core/errors.h"
#include "core/numeric.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace brennic::processing {

namespace {

struct Samples {
    // Parallel to lum: index i in all four vectors is the same pixel, so the indices binned by
    // luminance can also pick the colours.
    std::array<std::vector<float>, 3> rgb;
    std::vector<float> lum;
};

// The pixels of the largest region above grey 40 that lie strictly within
// 0.85 of its equal-area radius from its centroid, in row-major order.
Samples sample_disc(const cv::Mat& bgr)
{
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    const cv::Mat mask = g > 40;
    cv::Mat lab, stats, cen;
    const int n = cv::connectedComponentsWithStats(mask, lab, stats, cen, 8, CV_32S);
    // Label 0 is the background, so a count of 1 means that no pixel was above the threshold.
    if (n < 2)
        throw UserError("No se ha encontrado el disco solar en la imagen.");
    int k = 1;
    for (int i = 2; i < n; ++i)
        if (stats.at<int>(i, cv::CC_STAT_AREA) > stats.at<int>(k, cv::CC_STAT_AREA))
            k = i;
    // Radius of a circle with the region's area: 31416 px give about 100, and so a limit of 85.
    const double r = std::sqrt(stats.at<int>(k, cv::CC_STAT_AREA) / CV_PI);
    const double cx = cen.at<double>(k, 0), cy = cen.at<double>(k, 1);
    const double limit = 0.85 * r;
    Samples s;
    for (int y = 0; y < bgr.rows; ++y) {
        const int* lrow = lab.ptr<int>(y);
        const cv::Vec3b* prow = bgr.ptr<cv::Vec3b>(y);
        for (int x = 0; x < bgr.cols; ++x) {
            // Dark holes inside the disc carry another label and are left out too.
            if (lrow[x] != k)
                continue;
            const double dx = x - cx, dy = y - cy;
            if (!(std::sqrt(dx * dx + dy * dy) < limit))
                continue;
            const float R = prow[x][2], G = prow[x][1], B = prow[x][0];
            s.rgb[0].push_back(R);
            s.rgb[1].push_back(G);
            s.rgb[2].push_back(B);
            // Kept as an unrounded float, so a bin's median position is not tied to whole grey
            // levels.
            s.lum.push_back(0.299f * R + 0.587f * G + 0.114f * B);
        }
    }
    return s;
}

struct BinPoint {
    double pos;
    std::array<float, 3> rgb;
};

// One point per bin [lo, lo + bin_w) with at least min_px samples, lo = 0,
// bin_w, ... below 256, in increasing order.
std::vector<BinPoint> bin_medians(const Samples& s, int bin_w, int min_px)
{
    // Rounds 256 / bin_w up: width 5 gives 52 bins, the last starting at 255.
    const int nbins = (255 + bin_w) / bin_w;
    std::vector<std::vector<std::size_t>> members(static_cast<std::size_t>(nbins));
    for (std::size_t i = 0; i < s.lum.size(); ++i) {
        const float v = s.lum[i];
        // The quotient may round across a boundary; the comparisons decide.
        int b = static_cast<int>(std::floor(v / static_cast<float>(bin_w)));
        while (b > 0 && v < static_cast<float>(b * bin_w))
            --b;
        while (v >= static_cast<float>((b + 1) * bin_w))
            ++b;
        if (b >= 0 && b < nbins)
            members[static_cast<std::size_t>(b)].push_back(i);
    }
    std::vector<BinPoint> pts;
    for (const auto& idx : members) {
        // The empty test matters when min_px is 0: without it a bin with no samples would reach
        // the median.
        if (idx.empty() || idx.size() < static_cast<std::size_t>(min_px))
            continue;
        std::vector<float> vals(idx.size());
        for (std::size_t j = 0; j < idx.size(); ++j)
            vals[j] = s.lum[idx[j]];
        BinPoint p{};
        p.pos = static_cast<double>(num::median_f32(vals)) / 255.0;
        for (std::size_t ch = 0; ch < 3; ++ch) {
            for (std::size_t j = 0; j < idx.size(); ++j)
                vals[j] = s.rgb[ch][idx[j]];
            p.rgb[ch] = num::median_f32(vals);
        }
        pts.push_back(p);
    }
    return pts;
}

// (1, 2, 3, 2, 1) / 9 along the list with the end rows repeated, in float32.
void smooth_colours(std::vector<BinPoint>& pts)
{
    const int m = static_cast<int>(pts.size());
    float ker[5];
    for (int i = 0; i < 5; ++i)
        ker[i] = static_cast<float>(i < 3 ? i + 1 : 5 - i) / 9.0f;
    // A separate output, so that each colour is averaged from unsmoothed neighbours.
    std::vector<std::array<float, 3>> out(pts.size());
    for (int i = 0; i < m; ++i)
        for (std::size_t ch = 0; ch < 3; ++ch) {
            float acc = 0.0f;
            for (int t = 0; t < 5; ++t) {
                // For i = 0 the indices are 0, 0, 0, 1, 2, so the first colour weighs 6/9, the
                // second 2/9 and the third 1/9.
                const int j = std::clamp(i + t - 2, 0, m - 1);
                acc += pts[static_cast<std::size_t>(j)].rgb[ch] * ker[t];
            }
            out[static_cast<std::size_t>(i)][ch] = acc;
        }
    for (std::size_t i = 0; i < pts.size(); ++i)
        pts[i].rgb = out[i];
}

}  // namespace

PalettePoints lut_points_from_reference(const cv::Mat& img_bgr, int bin_w, int min_px)
{
    if (img_bgr.depth() != CV_8U || (img_bgr.channels() != 3 && img_bgr.channels() != 4))
        throw std::invalid_argument("lut_points_from_reference: expected 8-bit BGR or BGRA");
    if (bin_w < 1)
        throw std::invalid_argument("lut_points_from_reference: bin width below 1");
    // An alpha channel carries no colour: reversing four channels would
    // read alpha as red.
    cv::Mat bgr = img_bgr;
    if (img_bgr.channels() == 4)
        cv::cvtColor(img_bgr, bgr, cv::COLOR_BGRA2BGR);

    std::vector<BinPoint> pts = bin_medians(sample_disc(bgr), bin_w, min_px);
    // Counts measured points only; the black start and the closing point are added later.
    if (pts.size() < 3)
        throw UserError("La imagen tiene muy pocos niveles de luminosidad para extraer una paleta.");
    if (pts.size() >= 5)
        smooth_colours(pts);

    PalettePoints out{{0.0, {0, 0, 0}}};
    for (const BinPoint& p : pts) {
        // Keeps positions strictly increasing and drops a first bin that sits at 0, where black
        // already stands.
        if (!(p.pos > out.back().pos + 0.0001))
            continue;
        Rgb c{};
        for (std::size_t ch = 0; ch < 3; ++ch)
            c[ch] = static_cast<int>(num::round_half_even(p.rgb[ch]));
        out.push_back({p.pos, c});
    }
    // Holds the brightest measured colour up to 1 when the last median lies below full luminance.
    if (out.back().pos < 1.0)
        out.push_back({1.0, out.back().rgb});
    return out;
}

}  // namespace brennic::processing
