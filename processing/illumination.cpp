/*
 * Estimates a smooth brightness gain over the disc by fitting a polynomial to each pixel's ratio
 * to the mean of its ring. The luminance is first reduced, and the disc is scaled by the same
 * factor, so the whole fit runs in reduced pixels. Selected ratios go through a least-squares fit
 * that drops outliers, and the coefficients are then evaluated on the full reduced grid with the
 * same basis. That gain is normalised, limited, raised to the requested strength and only then
 * enlarged to the input's size. Where no fit is possible an empty optional is passed up instead of
 * a neutral gain.
 */
#include "processing/illumination.h"

#include "core/numeric.h"
#include "processing/strips.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace brennic::processing {

namespace {

// The result can share its pixels with m, so writing to it could change the caller's image.
cv::Mat as_f32(const cv::Mat& m)
{
    if (m.type() == CV_32F && m.isContinuous())
        return m;
    cv::Mat out;
    m.convertTo(out, CV_32F);
    if (!out.isContinuous())
        out = out.clone();
    return out;
}

// Power 0 gives 1 even for v = 0, which keeps the constant column of the basis at 1 on the disc's
// centre lines.
float ipow(float v, int n)
{
    float p = 1.0f;
    for (int k = 0; k < n; ++k)
        p *= v;
    return p;
}

// Normalised coordinates of every pixel of a rows x cols grid, in float32.
void grid_coords(int rows, int cols, double cx, double cy, double R, cv::Mat& X, cv::Mat& Y)
{
    // Coordinates are 0 at the disc's centre and have length 1 at its edge, which keeps the powers
    // moderate and the coefficients independent of the image scale. With cx = 300 and R = 300,
    // column 450 becomes 0.5.
    const float fcx = static_cast<float>(cx), fcy = static_cast<float>(cy), fR = static_cast<float>(R);
    X.create(rows, cols, CV_32F);
    Y.create(rows, cols, CV_32F);
    for (int y = 0; y < rows; ++y) {
        float* px = X.ptr<float>(y);
        float* py = Y.ptr<float>(y);
        const float vy = (static_cast<float>(y) - fcy) / fR;
        for (int x = 0; x < cols; ++x) {
            px[x] = (static_cast<float>(x) - fcx) / fR;
            py[x] = vy;
        }
    }
}

// basis (N x ncol, float32) times coef (float32), accumulated in float32.
cv::Mat apply_coef(const cv::Mat& basis, const std::vector<float>& coef)
{
    const int n = basis.rows, nc = basis.cols;
    cv::Mat out(n, 1, CV_32F);
    for (int i = 0; i < n; ++i) {
        const float* b = basis.ptr<float>(i);
        float s = 0.0f;
        for (int c = 0; c < nc; ++c)
            s += b[c] * coef[static_cast<std::size_t>(c)];
        out.at<float>(i) = s;
    }
    return out;
}

}  // namespace

std::pair<cv::Mat, double> small_luma(const cv::Mat& L, double target)
{
    // The cap at 1 means a small image is never enlarged. A longer side of 2800 with a target of
    // 700 gives s = 0.25.
    const double s = std::min(1.0, target / static_cast<double>(std::max(L.rows, L.cols)));
    if (s < 1.0) {
        cv::Mat small;
        strip_resize(L, small, cv::Size(), s, s, cv::INTER_AREA);
        return {as_f32(small), s};
    }
    return {as_f32(L), s};
}

// Works in two passes: the first averages the luminance per one-pixel ring, the second divides
// each pixel by its ring's mean. A pixel of 0.55 in a ring averaging 0.5 gets 1.1.
std::optional<RadialRatio> radial_ratio(const cv::Mat& Ls, double cx, double cy, double R)
{
    const cv::Mat r = strip_radius_map(Ls.rows, Ls.cols, cx, cy);
    // R = 300.7 gives nb = 302, hence 303 bins from 0 to 302; larger distances share the last one.
    const int nb = static_cast<int>(std::trunc(R)) + 2;
    const float inside = static_cast<float>(0.96 * R);
    std::vector<double> sum(static_cast<std::size_t>(nb) + 1, 0.0);
    std::vector<long long> cnt(static_cast<std::size_t>(nb) + 1, 0);
    auto bin_of = [nb](float d) {
        const double f = std::floor(static_cast<double>(d));
        if (!(f > 0.0))  // NaN too: converting it would be undefined
            return std::size_t{0};
        // The limit is applied in double before the conversion, so a huge distance cannot overflow
        // the integer.
        return static_cast<std::size_t>(std::min(f, static_cast<double>(nb)));
    };
    // Only pixels up to 0.96 R enter the means, which keeps the limb's edge and the sky out of the
    // profile.
    for (int y = 0; y < Ls.rows; ++y) {
        const float* pl = Ls.ptr<float>(y);
        const float* pr = r.ptr<float>(y);
        for (int x = 0; x < Ls.cols; ++x)
            if (pr[x] <= inside) {
                const std::size_t b = bin_of(pr[x]);
                sum[b] += pl[x];
                ++cnt[b];
            }
    }
    std::vector<double> xp, fpv;
    for (std::size_t b = 0; b < sum.size(); ++b)
        if (cnt[b] > 0) {
            xp.push_back(static_cast<double>(b));
            fpv.push_back(sum[b] / static_cast<double>(cnt[b]));
        }
    if (xp.size() < 5)
        return std::nullopt;
    // Bins without pixels are filled from the measured ones, and the floor keeps the division
    // below finite on black rings.
    std::vector<float> prof(sum.size());
    for (std::size_t b = 0; b < prof.size(); ++b)
        prof[b] = std::max(static_cast<float>(num::interp(static_cast<double>(b), xp, fpv)), 0.0001f);
    RadialRatio out;
    out.r = r;
    out.ratio.create(Ls.size(), CV_32F);
    // Ratios are written for the whole image, also beyond the measured radius, so users of the
    // result must select by distance themselves.
    for (int y = 0; y < Ls.rows; ++y) {
        const float* pl = Ls.ptr<float>(y);
        const float* pr = r.ptr<float>(y);
        float* po = out.ratio.ptr<float>(y);
        for (int x = 0; x < Ls.cols; ++x)
            po[x] = pl[x] / prof[bin_of(pr[x])];
    }
    return out;
}

cv::Mat poly_basis(const cv::Mat& X, const cv::Mat& Y, int order)
{
    CV_Assert(X.type() == CV_32F && Y.type() == CV_32F && X.size() == Y.size());
    // Order 2 gives 3 * 4 / 2 = 6 columns. They are stored as channels, so the order must stay
    // within OpenCV's channel limit.
    const int nc = (order + 1) * (order + 2) / 2;
    cv::Mat out(X.size(), CV_32FC(nc));
    for (int y = 0; y < X.rows; ++y) {
        const float* px = X.ptr<float>(y);
        const float* py = Y.ptr<float>(y);
        float* po = out.ptr<float>(y);
        for (int x = 0; x < X.cols; ++x) {
            // The coefficients are matched to the columns by position alone, so the fit and the
            // later evaluation depend on this loop order being the same for both.
            float* o = po + static_cast<std::ptrdiff_t>(x) * nc;
            int c = 0;
            for (int i = 0; i <= order; ++i)
                for (int j = 0; j <= order - i; ++j)
                    o[c++] = ipow(px[x], i) * ipow(py[x], j);
        }
    }
    return out;
}

std::pair<std::optional<cv::Mat>, double> illum_fit_small(const cv::Mat& L, const geometry::Disc& disc,
                                                          int order)
{
    const auto [Ls, s] = small_luma(L, 700);
    const double cxs = disc.cx * s, cys = disc.cy * s, Rs = disc.R * s;
    const auto rr = radial_ratio(Ls, cxs, cys, Rs);
    if (!rr || Rs < 20)
        return {std::nullopt, s};
    cv::Mat X, Y;
    grid_coords(Ls.rows, Ls.cols, cxs, cys, Rs, X, Y);

    // Candidates on every second row and column, row-major.
    const float rin = static_cast<float>(0.93 * Rs);
    // A sample must lie inside 0.93 R, a little within the profile's own limit, and have a ratio
    // strictly between about 0.65 and 1.35. This removes strong local features before the first
    // fit, and a NaN ratio fails the test too.
    std::vector<float> sx, sy, target;
    for (int y = 0; y < Ls.rows; y += 2) {
        const float* pr = rr->r.ptr<float>(y);
        const float* pq = rr->ratio.ptr<float>(y);
        const float* px = X.ptr<float>(y);
        const float* py = Y.ptr<float>(y);
        for (int x = 0; x < Ls.cols; x += 2)
            if (pr[x] < rin && std::abs(pq[x] - 1.0f) < 0.35f) {
                sx.push_back(px[x]);
                sy.push_back(py[x]);
                target.push_back(pq[x]);
            }
    }
    if (target.size() < 200)
        return {std::nullopt, s};
    const int n = static_cast<int>(target.size());
    // These headers wrap the vectors' storage without copying, so the vectors must not grow or go
    // away while the matrices are in use.
    const cv::Mat mx(n, 1, CV_32F, sx.data()), my(n, 1, CV_32F, sy.data());
    const cv::Mat basis = poly_basis(mx, my, order).reshape(1, n);
    const cv::Mat tv(n, 1, CV_32F, target.data());
    const int nc = basis.cols;

    std::vector<char> use(static_cast<std::size_t>(n), 1);
    std::vector<float> coef(static_cast<std::size_t>(nc), 0.0f);
    // Each round fits the samples in use but measures the residuals of all of them, so a sample
    // dropped earlier can come back once the fit has improved.
    for (int it = 0; it < 5; ++it) {
        // At least 200 samples enter the first round and at least 100 each later one, because the
        // loop stops below that.
        const int m = static_cast<int>(std::count(use.begin(), use.end(), 1));
        cv::Mat A(m, nc, CV_32F), b(m, 1, CV_32F);
        for (int i = 0, k = 0; i < n; ++i)
            if (use[static_cast<std::size_t>(i)]) {
                std::copy_n(basis.ptr<float>(i), nc, A.ptr<float>(k));
                b.at<float>(k) = tv.at<float>(i);
                ++k;
            }
        const cv::Mat x = num::lstsq(A, b);
        for (int c = 0; c < nc; ++c)
            coef[static_cast<std::size_t>(c)] = static_cast<float>(x.at<double>(c));
        const cv::Mat pred = apply_coef(basis, coef);
        std::vector<float> res(static_cast<std::size_t>(n));
        std::vector<float> used_abs;
        for (int i = 0; i < n; ++i) {
            res[static_cast<std::size_t>(i)] = std::abs(target[static_cast<std::size_t>(i)] - pred.at<float>(i));
            if (use[static_cast<std::size_t>(i)])
                used_abs.push_back(res[static_cast<std::size_t>(i)]);
        }
        // The factor turns a median absolute residual into a standard deviation for normal noise,
        // and outliers hardly move it. A median of 0.01 gives a cut near 0.037. The added term
        // keeps sigma positive on an exact fit, where the strict comparison would otherwise reject
        // every sample.
        const double sigma = 1.4826 * static_cast<double>(num::median_f32(std::move(used_abs))) + 0.000001;
        int in_use = 0;
        for (int i = 0; i < n; ++i) {
            use[static_cast<std::size_t>(i)] = res[static_cast<std::size_t>(i)] < 2.5 * sigma;
            in_use += use[static_cast<std::size_t>(i)];
        }
        // Too few samples remain for another fit, so the coefficients just computed stand.
        if (in_use < 100)
            break;
    }

    // Beyond 1.6 radii the polynomial is held at 1.6 R along each ray.
    cv::Mat Xk(X.size(), CV_32F), Yk(X.size(), CV_32F);
    // A polynomial can grow quickly outside the fitted area, so distant points are pulled back
    // along their ray: X = 3.2, Y = 0 has k = 0.5 and is evaluated at X = 1.6. The lower bound on
    // rho avoids dividing by zero at the centre, where k stays 1.
    for (int y = 0; y < X.rows; ++y) {
        const float* px = X.ptr<float>(y);
        const float* py = Y.ptr<float>(y);
        float* qx = Xk.ptr<float>(y);
        float* qy = Yk.ptr<float>(y);
        for (int x = 0; x < X.cols; ++x) {
            const float rho = std::sqrt(px[x] * px[x] + py[x] * py[x]);
            const float k = std::min(1.0f, 1.6f / std::max(rho, 0.000001f));
            qx[x] = px[x] * k;
            qy[x] = py[x] * k;
        }
    }
    const int total = X.rows * X.cols;
    // The grid is flattened to one row per pixel for the product, then folded back to the image's
    // rows; both reshapes rely on freshly allocated, contiguous matrices.
    cv::Mat gain = apply_coef(poly_basis(Xk, Yk, order).reshape(1, total), coef).reshape(1, X.rows);

    const float rnorm = static_cast<float>(0.9 * Rs);
    double acc = 0.0;
    long long cnt = 0;
    for (int y = 0; y < gain.rows; ++y) {
        const float* pg = gain.ptr<float>(y);
        const float* pr = rr->r.ptr<float>(y);
        for (int x = 0; x < gain.cols; ++x)
            if (pr[x] < rnorm) {
                acc += pg[x];
                ++cnt;
            }
    }
    // No reduced pixel near the centre: a mean of nothing, so no fit.
    if (cnt == 0)
        return {std::nullopt, s};
    // The floor guards against a mean that is zero or negative. Normalising comes before the
    // limits so that 0.5 and 2 are relative to the disc's mean level.
    const float norm = static_cast<float>(std::max(acc / static_cast<double>(cnt), 0.001));
    gain /= norm;
    gain = cv::min(cv::max(gain, 0.5f), 2.0f);
    return {gain, s};
}

std::optional<cv::Mat> illumination_gain(const cv::Mat& L, const geometry::Disc& disc, int order,
                                         double strength)
{
    auto [gain, s] = illum_fit_small(L, disc, order);
    if (!gain)
        return std::nullopt;
    cv::Mat g;
    // The limits leave the gain positive, so fractional strengths are defined. A strength of 0
    // gives 1 everywhere, and 0.5 turns 1.21 into 1.1.
    cv::pow(*gain, strength, g);
    cv::Mat full;
    // The target is L's own size rather than a factor of 1 / s, because the reduced size was
    // rounded and might not scale back exactly.
    strip_resize(g, full, L.size(), 0, 0, cv::INTER_LINEAR);
    return full;
}

}  // namespace brennic::processing
