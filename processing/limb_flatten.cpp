#include "processing/limb_flatten.h"

#include "core/numeric.h"
#include "processing/strips.h"
#include "sources/pixels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brennic::processing {

namespace {

// Pixels [x0, x1) of a row whose bins all belong to one part (or, part -1,
// to none: beyond the limit).
struct Run {
    int x0, x1, part;
};

// Per bin k (0..nb) of the pixels with r <= lim (bin min(int(r), nb)) that
// are covered (all with an empty cover), the sum of L in double and the
// count, each added in row-major order. Under a pipeline call the bins are
// split into parts of about equal area, each part's sums made on one thread
// over the runs of its pixels, so that every sum sees its pixels in the
// order of one pass.
void ring_sums(const cv::Mat& L, const cv::Mat& r, const cv::Mat& cover, float lim, int nb,
               std::vector<double>& sums, std::vector<double>& cnt)
{
    const auto bin = [&](float rv) { return std::min(static_cast<int>(rv), nb); };
    const auto row_cover = [&](int y) { return cover.empty() ? nullptr : cover.ptr<uchar>(y); };
    const auto add = [&](int y, int x0, int x1, int k0, int k1) {
        const float* l = L.ptr<float>(y);
        const float* rr = r.ptr<float>(y);
        const uchar* c = row_cover(y);
        for (int x = x0; x < x1; ++x)
            if (rr[x] <= lim && (!c || c[x])) {
                const int k = bin(rr[x]);
                if (k >= k0 && k < k1) {
                    sums[static_cast<std::size_t>(k)] += static_cast<double>(l[x]);
                    cnt[static_cast<std::size_t>(k)] += 1.0;
                }
            }
    };
    Strips* st = current_strips();
    if (!st || st->busy() || st->threads() < 2 || L.rows < 2 * Strips::kRows) {
        for (int y = 0; y < L.rows; ++y)
            add(y, 0, L.cols, 0, nb + 1);
        return;
    }
    constexpr int kParts = 32;
    // Parts of about equal area: bin k in part P k^2 / (nb + 1)^2.
    std::vector<int> first(kParts + 1, nb + 1);
    for (int k = nb; k >= 0; --k) {
        const double f = static_cast<double>(k) / (nb + 1);
        first[static_cast<std::size_t>(std::min(kParts - 1, static_cast<int>(kParts * f * f)))] = k;
    }
    for (int p = kParts - 1; p >= 0; --p)
        first[static_cast<std::size_t>(p)] = std::min(first[static_cast<std::size_t>(p)], first[static_cast<std::size_t>(p) + 1]);
    std::vector<int> part_of(static_cast<std::size_t>(nb) + 1);
    for (int p = 0; p < kParts; ++p)
        for (int k = first[static_cast<std::size_t>(p)]; k < first[static_cast<std::size_t>(p) + 1]; ++k)
            part_of[static_cast<std::size_t>(k)] = p;
    // A row of more runs than this is looked at whole by every part.
    constexpr std::size_t kMaxRuns = 4 * kParts + 8;
    std::vector<std::vector<Run>> runs(static_cast<std::size_t>(L.rows));
    st->rows(L.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* rr = r.ptr<float>(y);
            const uchar* c = row_cover(y);
            std::vector<Run>& row = runs[static_cast<std::size_t>(y)];
            for (int x = 0; x < L.cols; ++x) {
                const int p = rr[x] <= lim && (!c || c[x]) ? part_of[static_cast<std::size_t>(bin(rr[x]))] : -1;
                if (!row.empty() && row.back().part == p)
                    row.back().x1 = x + 1;
                else
                    row.push_back({x, x + 1, p});
            }
            if (row.size() > kMaxRuns)
                row.assign(1, Run{0, L.cols, kParts});
        }
    });
    st->rows(kParts, [&](int p0, int p1) {
        for (int p = p0; p < p1; ++p) {
            const int k0 = first[static_cast<std::size_t>(p)], k1 = first[static_cast<std::size_t>(p) + 1];
            if (k0 >= k1)
                continue;
            for (int y = 0; y < L.rows; ++y)
                for (const Run& run : runs[static_cast<std::size_t>(y)])
                    if (run.part == p || run.part == kParts)
                        add(y, run.x0, run.x1, k0, k1);
        }
    }, 1);
}

}  // namespace

std::vector<float> limb_gain_table(const cv::Mat& L, const cv::Mat& r, const geometry::Disc& disc,
                                   double strength, const cv::Mat& covered)
{
    CV_Assert(covered.empty() || (covered.type() == CV_8UC1 && covered.size() == L.size()));
    const double R = disc.R;
    const int nb = static_cast<int>(R) + 2;
    const auto lim = static_cast<float>(0.985 * R);
    std::vector<double> sums(static_cast<std::size_t>(nb) + 1, 0.0), cnt(sums.size(), 0.0);
    ring_sums(L, r, covered, lim, nb, sums, cnt);
    std::vector<double> gx, gy;
    for (int k = 0; k <= nb; ++k)
        if (cnt[static_cast<std::size_t>(k)] > 0) {
            gx.push_back(k);
            gy.push_back(sums[static_cast<std::size_t>(k)] / std::max(cnt[static_cast<std::size_t>(k)], 1.0));
        }
    if (gx.size() < 10)
        return {};
    // A ring without samples takes its measured neighbours' level: the
    // uncovered centre of a partial disc that of its innermost covered ring,
    // which then is the reference.
    std::vector<double> prof(static_cast<std::size_t>(nb) + 1);
    for (int k = 0; k <= nb; ++k)
        prof[static_cast<std::size_t>(k)] = num::interp(k, gx, gy);

    const double sig = std::max(2.0, R / 60.0);
    const int hw = static_cast<int>(3.0 * sig);
    std::vector<double> ker(static_cast<std::size_t>(2 * hw + 1));
    double ks = 0.0;
    for (int j = -hw; j <= hw; ++j) {
        const double v = std::exp(-0.5 * (j / sig) * (j / sig));
        ker[static_cast<std::size_t>(j + hw)] = v;
        ks += v;
    }
    for (double& v : ker)
        v /= ks;
    const int n = nb + 1;
    std::vector<double> ext(static_cast<std::size_t>(n + 2 * hw));
    for (int i = 0; i < n + 2 * hw; ++i)
        ext[static_cast<std::size_t>(i)] = prof[static_cast<std::size_t>(std::clamp(i - hw, 0, n - 1))];
    // np.convolve reverses the kernel; this one is symmetric.
    std::vector<double> sm(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i) {
        double acc = 0.0;
        for (int j = 0; j < 2 * hw + 1; ++j)
            acc += ext[static_cast<std::size_t>(i + j)] * ker[static_cast<std::size_t>(2 * hw - j)];
        sm[static_cast<std::size_t>(i)] = acc;
    }
    const int kref = std::max(3, static_cast<int>(0.3 * R));
    double ref = 0.0;
    const int nref = std::min(kref, n);
    for (int i = 0; i < nref; ++i)
        ref += sm[static_cast<std::size_t>(i)];
    ref /= nref;
    if (!(ref > 0.0001))
        return {};
    std::vector<float> g(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double gain = std::clamp(ref / std::max(sm[static_cast<std::size_t>(i)], 0.0001), 0.5, 3.0);
        g[static_cast<std::size_t>(i)] = static_cast<float>(std::pow(gain, strength));
    }
    return g;
}

void apply_limb_gain_rows(const cv::Mat& img, const cv::Mat& r, const std::vector<float>& g,
                          const geometry::Disc& disc, cv::Mat& out, int y0, int y1)
{
    const int nb = static_cast<int>(g.size()) - 1;
    const int nch = img.channels();
    // float32 arithmetic, as the distance map is.
    const auto R2 = static_cast<float>(disc.R + 2.0);
    for (int y = y0; y < y1; ++y) {
        const float* rr = r.ptr<float>(y);
        const float* s = img.ptr<float>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < img.cols; ++x) {
            const float rv = rr[x];
            // int() of a huge or NaN distance: the outermost bin.
            const int bin = rv < static_cast<float>(nb) ? static_cast<int>(rv) : nb;
            const float edge = std::clamp((R2 - rv) / 4.0f, 0.0f, 1.0f);
            const float gp = 1.0f + (g[static_cast<std::size_t>(bin)] - 1.0f) * edge;
            for (int c = 0; c < nch; ++c)
                o[x * nch + c] = s[x * nch + c] * gp;
        }
    }
}

cv::Mat limb_flatten(const cv::Mat& img, const geometry::Disc& disc, double strength, const cv::Mat& covered)
{
    if (img.empty())
        return img;
    const cv::Mat L = img.channels() == 3 ? sources::to_gray(img) : img;
    const cv::Mat r = strip_radius_map(L.rows, L.cols, disc.cx, disc.cy);
    const std::vector<float> g = limb_gain_table(L, r, disc, strength, covered);
    if (g.empty())
        return img;
    cv::Mat out(img.size(), img.type());
    split_rows(img.rows, [&](int y0, int y1) { apply_limb_gain_rows(img, r, g, disc, out, y0, y1); });
    return out;
}

}  // namespace brennic::processing
