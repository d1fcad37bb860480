/*
 * Fits a smooth polynomial to the dark cells of a reduced image and subtracts it at full size. In
 * the fit, luminance alone chooses the cells, then each channel gets its own coefficients over
 * that shared choice. The subtraction looks for a cached fit of the same image first and computes
 * one on a miss, so a new amount costs no new fit. The cache entry is shared between threads under
 * one mutex, and the fit counter is atomic. The sky level measurement stands apart and uses
 * neither.
 */
#include "processing/sky.h"

#include "core/numeric.h"
#include "processing/helpers.h"
#include "processing/illumination.h"
#include "processing/pixel_ops.h"
#include "sources/pixels.h"
#include "processing/strips.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

namespace brennic::processing {

namespace {

struct SkyKey {
    std::vector<int> shape;
    std::optional<Fingerprint> print;
    bool operator==(const SkyKey&) const = default;
};

// The models and, since the key fixes the image size, the same models
// brought up to that size, so a repeated call only subtracts.
struct SkyFit {
    SkyModels models;
    std::vector<cv::Mat> up;
};

struct SkyEntry {
    SkyKey key;
    // Shared ownership keeps a fit alive for a call still subtracting it after another call has
    // replaced the entry.
    std::shared_ptr<const SkyFit> fit;
};

std::mutex SKY_LOCK;
std::optional<SkyEntry> SKY_CACHE;
// Atomic because it is incremented and read outside the lock.
std::atomic<long> SKY_FITS{0};

// The channel count is added only for colour, so a 100 x 80 grey image gives {100, 80} and a
// colour one {100, 80, 3}.
std::vector<int> shape_of(const cv::Mat& m)
{
    std::vector<int> s{m.rows, m.cols};
    if (m.channels() > 1)
        s.push_back(m.channels());
    return s;
}

// Monomials X^i Y^j, i + j <= order, in the column order of poly_basis.
std::vector<double> terms(double X, double Y, int order)
{
    // Order 3 gives ten terms: 1, Y, Y^2, Y^3, X, XY, XY^2, X^2, X^2 Y, X^3.
    std::vector<double> t;
    for (int i = 0; i <= order; ++i)
        for (int j = 0; j <= order - i; ++j)
            t.push_back(std::pow(X, i) * std::pow(Y, j));
    return t;
}

// Walks the flags in the same order as values_of, so row k of the matrix and value k belong to the
// same cell.
cv::Mat rows_of(const cv::Mat& A, const std::vector<char>& use)
{
    const int n = static_cast<int>(std::count(use.begin(), use.end(), 1));
    cv::Mat out(n, A.cols, CV_64F);
    for (int i = 0, k = 0; i < A.rows; ++i)
        if (use[static_cast<std::size_t>(i)])
            A.row(i).copyTo(out.row(k++));
    return out;
}

cv::Mat values_of(const std::vector<double>& v, const std::vector<char>& use)
{
    cv::Mat out(0, 1, CV_64F);
    for (std::size_t i = 0; i < v.size(); ++i)
        if (use[i])
            out.push_back(v[i]);
    return out;
}

float block_median(const cv::Mat& plane, const cv::Rect& r, std::vector<float>& buf)
{
    // The caller's buffer is refilled for each block, which lets its memory serve the whole grid.
    buf.clear();
    for (int y = r.y; y < r.y + r.height; ++y) {
        const float* p = plane.ptr<float>(y);
        buf.insert(buf.end(), p + r.x, p + r.x + r.width);
    }
    return num::median_f32(buf);
}

}  // namespace

SkyModels sky_model(const cv::Mat& img, int order, int cell)
{
    const int H = img.rows, W = img.cols;
    // Only ever shrinks: a long side of 4000 gives 0.1, while 400 or less keeps its size.
    const double s = std::min(1.0, 400.0 / std::max(H, W));
    cv::Mat f;
    img.convertTo(f, CV_32F);
    cv::Mat sm;
    strip_resize(f, sm, cv::Size(), s, s, cv::INTER_AREA);
    const int h = sm.rows, w = sm.cols;
    // For h = 400 and cell = 24 the cell height is 25 and ny is 16. Both lower limits of 4 matter
    // on small images, where the division could otherwise give a tiny grid.
    const int ny = std::max(4, h / std::max(4, static_cast<int>(cell * h / 400.0 + 1)));
    const int nx = std::max(4, w / std::max(4, static_cast<int>(cell * w / 400.0 + 1)));
    auto bounds = [](int n, int len) {
        std::vector<int> b(static_cast<std::size_t>(n) + 1);
        const double step = static_cast<double>(len) / n;
        // The last bound is set to the length itself, so truncation cannot leave out the final
        // rows or columns.
        for (int k = 0; k <= n; ++k)
            b[static_cast<std::size_t>(k)] = k == n ? len : static_cast<int>(k * step);
        return b;
    };
    const std::vector<int> ys = bounds(ny, h), xs = bounds(nx, w);

    std::vector<cv::Mat> planes;
    cv::Mat Lsm;
    if (sm.channels() == 3) {
        cv::split(sm, planes);
        Lsm = sources::to_gray(sm);
    } else {
        planes = {sm};
        Lsm = sm;
    }
    const int nch = static_cast<int>(planes.size());

    // Cells without pixels (a copy under 4 rows or columns) have no median
    // and stay out of the fit.
    std::vector<double> PX, PY, Lv;
    std::vector<std::vector<double>> V(static_cast<std::size_t>(nch));
    std::vector<float> buf;
    for (int i = 0; i < ny; ++i)
        for (int j = 0; j < nx; ++j) {
            const int y0 = ys[static_cast<std::size_t>(i)], y1 = ys[static_cast<std::size_t>(i) + 1];
            const int x0 = xs[static_cast<std::size_t>(j)], x1 = xs[static_cast<std::size_t>(j) + 1];
            if (y1 <= y0 || x1 <= x0)
                continue;
            const cv::Rect blk(x0, y0, x1 - x0, y1 - y0);
            // Cell centre on a -1..1 axis: columns 0 to 25 of 400 give 12.5 / 400 * 2 - 1 =
            // -0.9375. The output grid uses the same range, so the coefficients carry over between
            // sizes.
            PX.push_back((x0 + x1) / 2.0 / w * 2.0 - 1.0);
            PY.push_back((y0 + y1) / 2.0 / h * 2.0 - 1.0);
            Lv.push_back(block_median(Lsm, blk, buf));
            for (int c = 0; c < nch; ++c)
                V[static_cast<std::size_t>(c)].push_back(block_median(planes[static_cast<std::size_t>(c)], blk, buf));
        }
    const int n = static_cast<int>(Lv.size());
    // Number of monomials, 10 for order 3; it must equal the length of what terms returns.
    const int m = (order + 1) * (order + 2) / 2;
    cv::Mat A(n, m, CV_64F);
    for (int i = 0; i < n; ++i) {
        const std::vector<double> t = terms(PX[static_cast<std::size_t>(i)], PY[static_cast<std::size_t>(i)], order);
        std::copy(t.begin(), t.end(), A.ptr<double>(i));
    }

    std::vector<char> use(static_cast<std::size_t>(n), 0);
    if (n > 0) {
        // Starts from the darkest 70 % of the cells, so a bright disc does not pull the first fit
        // upwards.
        const double p70 = num::percentile(Lv, 70.0);
        for (int i = 0; i < n; ++i)
            use[static_cast<std::size_t>(i)] = Lv[static_cast<std::size_t>(i)] <= p70;
    }
    for (int it = 0; it < 8; ++it) {
        // With fewer than m + 3 cells, 13 for order 3, the refinement stops and the present choice
        // goes to the final fit.
        if (std::count(use.begin(), use.end(), 1) < m + 3)
            break;
        const cv::Mat c = num::lstsq(rows_of(A, use), values_of(Lv, use));
        const cv::Mat fit = A * c;
        std::vector<double> res(static_cast<std::size_t>(n)), sel;
        for (int i = 0; i < n; ++i) {
            res[static_cast<std::size_t>(i)] = Lv[static_cast<std::size_t>(i)] - fit.at<double>(i);
            if (use[static_cast<std::size_t>(i)])
                sel.push_back(std::abs(res[static_cast<std::size_t>(i)]));
        }
        // Robust spread of the cells in use. The small addition keeps the limit above 0 when the
        // fit is exact, so cells with zero residual still pass the strict test below.
        const double sig = 1.4826 * num::median(sel) + 1e-9;
        std::vector<char> nu(static_cast<std::size_t>(n));
        // One-sided: cells far above the model go, cells below it stay. The test covers all cells,
        // so one rejected earlier can return once the model has moved.
        for (int i = 0; i < n; ++i)
            nu[static_cast<std::size_t>(i)] = res[static_cast<std::size_t>(i)] < 2.0 * sig;
        // An unchanged choice would give the same fit again.
        if (nu == use)
            break;
        use = nu;
    }

    const double s2 = std::min(1.0, 600.0 / std::max(H, W));
    // At least 2 each way, because the coordinates below divide by the size minus 1.
    const int gh = std::max(2, static_cast<int>(H * s2)), gw = std::max(2, static_cast<int>(W * s2));
    cv::Mat X(gh, gw, CV_32F), Y(gh, gw, CV_32F);
    for (int r = 0; r < gh; ++r)
        for (int q = 0; q < gw; ++q) {
            X.at<float>(r, q) = static_cast<float>(q) / static_cast<float>(gw - 1) * 2.0f - 1.0f;
            Y.at<float>(r, q) = static_cast<float>(r) / static_cast<float>(gh - 1) * 2.0f - 1.0f;
        }
    // Holds m values per pixel, in the same monomial order as terms; a different order would pair
    // coefficients with the wrong powers.
    const cv::Mat B = poly_basis(X, Y, order);
    const cv::Mat As = rows_of(A, use);
    SkyModels models;
    for (int c = 0; c < nch; ++c) {
        // Every channel uses the cells chosen by luminance, so the channel models rest on the same
        // parts of the image.
        const cv::Mat coef = num::lstsq(As, values_of(V[static_cast<std::size_t>(c)], use));
        cv::Mat mdl(gh, gw, CV_32F);
        for (int r = 0; r < gh; ++r) {
            const float* b = B.ptr<float>(r);
            float* o = mdl.ptr<float>(r);
            for (int q = 0; q < gw; ++q) {
                double v = 0.0;
                for (int k = 0; k < m; ++k)
                    v += static_cast<double>(b[q * m + k]) * coef.at<double>(k);
                o[q] = static_cast<float>(v);
            }
        }
        models.push_back(mdl);
    }
    return models;
}

cv::Mat subtract_sky(const cv::Mat& img, double amount)
{
    if (amount < 0.001 || img.empty())
        return img;
    SkyKey key{shape_of(img), fp(img)};
    std::shared_ptr<const SkyFit> fit;
    {
        std::lock_guard lock(SKY_LOCK);
        if (SKY_CACHE && SKY_CACHE->key == key)
            fit = SKY_CACHE->fit;
    }
    // The fit runs without the lock, so two calls that miss together both fit. Each uses its own
    // result and the later store stays in the cache.
    if (!fit) {
        auto fresh = std::make_shared<SkyFit>();
        fresh->models = sky_model(img);
        for (const cv::Mat& mdl : fresh->models) {
            cv::Mat up;
            strip_resize(mdl, up, cv::Size(img.cols, img.rows), 0, 0, cv::INTER_CUBIC);
            fresh->up.push_back(up);
        }
        // Filled completely before it is published; from here on it is reached as const.
        fit = fresh;
        ++SKY_FITS;
        std::lock_guard lock(SKY_LOCK);
        SKY_CACHE = SkyEntry{std::move(key), fit};
    }
    cv::Mat out;
    img.convertTo(out, CV_32F);
    const auto famount = static_cast<float>(amount);
    const int nch = out.channels();
    for (int c = 0; c < nch; ++c) {
        const cv::Mat& up = fit->up[static_cast<std::size_t>(c)];
        // Writes only the rows it is given, so strips can run side by side.
        auto sub = [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                float* o = out.ptr<float>(y);
                const float* u = up.ptr<float>(y);
                for (int x = 0; x < out.cols; ++x)
                    o[x * nch + c] -= u[x] * famount;
            }
        };
        // Without a runner the whole height is done in this thread.
        if (Strips* st = element_runner())
            st->rows(out.rows, sub);
        else
            sub(0, out.rows);
    }
    // Clipped once the full amount is off, so a sky model above the pixel leaves 0 and not a
    // negative value.
    each(out, [](float v) { return std::max(v, 0.0f); });
    return out;
}

std::vector<float> sky_level(const cv::Mat& img)
{
    cv::Mat sub;
    {
        cv::Mat f;
        img.convertTo(f, CV_32F);
        const int nch = f.channels();
        // Rounds up so that row and column 0 count: 10 rows give 3, read from rows 0, 4 and 8.
        sub.create((f.rows + 3) / 4, (f.cols + 3) / 4, f.type());
        for (int y = 0; y < sub.rows; ++y) {
            const float* s = f.ptr<float>(4 * y);
            float* d = sub.ptr<float>(y);
            for (int x = 0; x < sub.cols; ++x)
                for (int c = 0; c < nch; ++c)
                    d[x * nch + c] = s[4 * x * nch + c];
        }
    }
    const cv::Mat g = sources::to_gray(sub);
    const double p20 = num::percentile(g, 20.0);
    const int nch = sub.channels();
    std::vector<std::vector<float>> vals(static_cast<std::size_t>(nch));
    for (int y = 0; y < sub.rows; ++y) {
        const float* gp = g.ptr<float>(y);
        const float* sp = sub.ptr<float>(y);
        // The comparison includes ties, so in a flat image every sample takes part. Grey decides
        // for all channels at once, which keeps their medians on the same pixels.
        for (int x = 0; x < sub.cols; ++x)
            if (gp[x] <= p20)
                for (int c = 0; c < nch; ++c)
                    vals[static_cast<std::size_t>(c)].push_back(sp[x * nch + c]);
    }
    std::vector<float> out;
    for (auto& v : vals)
        out.push_back(num::median_f32(std::move(v)));
    return out;
}

long sky_fit_count() { return SKY_FITS.load(); }

void clear_sky_cache()
{
    // A call that already holds the fit goes on with it; the fit counter is not reset.
    std::lock_guard lock(SKY_LOCK);
    SKY_CACHE.reset();
}

}  // namespace brennic::processing
