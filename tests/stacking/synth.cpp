/*
 * Makes repeatable test recordings with known shifts and warps, and measures how well an image
 * recovers the scene. A seeded DiscModel is rendered at displaced coordinates, optionally through
 * warp_field, and degrade adds blur and noise; MemorySource then serves such frames to the code
 * under test. warp_field and degrade draw from the caller's cv::RNG, so reordering the calls
 * changes every later frame.
 */
#include "synth.h"

#include "stacking/registration.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stdexcept>

namespace brennic::stacking::test {

MemorySource::MemorySource(std::vector<cv::Mat> f) : frames(std::move(f))
{
    // The first frame speaks for the rest, so all frames passed in must share its size and type.
    if (frames.empty())
        throw std::invalid_argument("MemorySource: no frames");
    width = frames[0].cols;
    height = frames[0].rows;
    n_frames = int(frames.size());
    is_color = frames[0].channels() == 3;
    path = "/memoria/prueba.ser";
}

cv::Mat MemorySource::get_frame(int i) const
{
    // Counted before the hook and the failure check, so a read that throws still shows in reads
    // and still reaches on_read.
    reads.fetch_add(1);
    if (on_read)
        on_read(i);
    if (failing && *failing == i)
        throw std::runtime_error("No se puede leer el fotograma " + std::to_string(i));
    return frames.at(std::size_t(i));
}

DiscModel DiscModel::make(int W, int H, double R, unsigned seed, int n_blobs)
{
    DiscModel m;
    m.W = W;
    m.H = H;
    m.cx = W / 2.0;
    m.cy = H / 2.0;
    m.R = R;
    cv::RNG rng(seed);
    for (int k = 0; k < n_blobs; ++k) {
        // The square root spreads blobs evenly by area: a draw of 0.25 gives r = R/2, the circle
        // holding a quarter of the disc.
        double r = R * std::sqrt(rng.uniform(0.0, 1.0));
        double a = rng.uniform(0.0, 2 * CV_PI);
        m.blobs.push_back({m.cx + r * std::cos(a), m.cy + r * std::sin(a), rng.uniform(1.6, 4.0),
                           rng.uniform(-0.25, 0.25)});
    }
    return m;
}

cv::Mat DiscModel::render(double dx, double dy, const cv::Mat& wx, const cv::Mat& wy) const
{
    cv::Mat px(H, W, CV_64F), py(H, W, CV_64F);
    double wmax = 0;
    for (int y = 0; y < H; ++y) {
        double* ax = px.ptr<double>(y);
        double* ay = py.ptr<double>(y);
        const float* fx = wx.empty() ? nullptr : wx.ptr<float>(y);
        const float* fy = wy.empty() ? nullptr : wy.ptr<float>(y);
        for (int x = 0; x < W; ++x) {
            double ox = dx + (fx ? fx[x] : 0.0), oy = dy + (fy ? fy[x] : 0.0);
            wmax = std::max({wmax, std::abs(ox), std::abs(oy)});
            ax[x] = x - ox;
            ay[x] = y - oy;
        }
    }
    cv::Mat tex = cv::Mat::zeros(H, W, CV_64F);
    for (const Blob& b : blobs) {
        // A pixel at x shows the model at x - ox, so a blob can appear up to wmax from its own
        // place. Past 4 sigma its weight is below exp(-8), about 0.0003, and is dropped. With
        // sigma 2 and wmax 3 the reach is 12 pixels.
        const double reach = 4 * b.sigma + wmax + 1;
        const int x0 = std::max(0, int(b.x - reach)), x1 = std::min(W - 1, int(b.x + reach));
        const int y0 = std::max(0, int(b.y - reach)), y1 = std::min(H - 1, int(b.y + reach));
        const double k = -0.5 / (b.sigma * b.sigma);
        for (int y = y0; y <= y1; ++y) {
            const double* ax = px.ptr<double>(y);
            const double* ay = py.ptr<double>(y);
            double* t = tex.ptr<double>(y);
            for (int x = x0; x <= x1; ++x) {
                const double ex = ax[x] - b.x, ey = ay[x] - b.y;
                t[x] += b.amp * std::exp(k * (ex * ex + ey * ey));
            }
        }
    }
    cv::Mat out(H, W, CV_32F);
    for (int y = 0; y < H; ++y) {
        const double* ax = px.ptr<double>(y);
        const double* ay = py.ptr<double>(y);
        const double* t = tex.ptr<double>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < W; ++x) {
            const double ex = ax[x] - cx, ey = ay[x] - cy;
            const double r = std::sqrt(ex * ex + ey * ey);
            const double edge = 1.0 / (1.0 + std::exp((r - R) / 0.9));
            // Holding r / R at 1 keeps the root real and mu at 0 outside the disc. Without texture
            // the centre comes to about 0.82 and the rim, where edge is 0.5, to 0.02 + 0.5 * 0.45
            // = 0.245.
            const double mu = std::sqrt(std::max(0.0, 1.0 - std::min(1.0, r / R) * std::min(1.0, r / R)));
            o[x] = float(0.02 + edge * (0.45 + 0.35 * mu) * (1.0 + t[x]));
        }
    }
    return out;
}

cv::Mat warp_field(int W, int H, double amp, double wavelength, cv::RNG& rng)
{
    const double ax = rng.uniform(0.0, 2 * CV_PI), ay = rng.uniform(0.0, 2 * CV_PI);
    const double ang = rng.uniform(0.0, CV_PI);
    // The cosine below uses (0.7 ky, -0.7 kx), at right angles to this wave; the product of the
    // two stays within amp.
    const double kx = std::cos(ang) * 2 * CV_PI / wavelength, ky = std::sin(ang) * 2 * CV_PI / wavelength;
    cv::Mat f(H, W, CV_32F);
    for (int y = 0; y < H; ++y) {
        float* p = f.ptr<float>(y);
        for (int x = 0; x < W; ++x)
            p[x] = float(amp * std::sin(kx * x + ky * y + ax) * std::cos(0.7 * ky * x - 0.7 * kx * y + ay));
    }
    return f;
}

cv::Mat degrade(const cv::Mat& img, double sigma, double noise, cv::RNG& rng)
{
    cv::Mat out;
    if (sigma > 0)
        cv::GaussianBlur(img, out, cv::Size(0, 0), sigma);
    else
        out = img.clone();
    if (noise > 0) {
        cv::Mat n(img.size(), img.type());
        rng.fill(n, cv::RNG::NORMAL, 0.0, noise);
        // Added in place, which is why the unblurred case starts from a clone: img would change
        // otherwise.
        out += n;
    }
    return out;
}

double registered_error(const cv::Mat& truth, const cv::Mat& img, const DiscModel& m, double margin)
{
    cv::Mat win;
    cv::createHanningWindow(win, truth.size(), CV_32F);
    const cv::Point2d s = phase_corr(truth, img, win).shift;
    const cv::Mat al = shift_image(img, s.x, s.y);
    // Least-squares gain and offset over the inner disc.
    double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0;
    const double rmax = m.R - margin;
    for (int y = 0; y < truth.rows; ++y) {
        const float* t = truth.ptr<float>(y);
        const float* a = al.ptr<float>(y);
        for (int x = 0; x < truth.cols; ++x) {
            if (std::hypot(x - m.cx, y - m.cy) > rmax)
                continue;
            sx += a[x];
            sy += t[x];
            sxx += double(a[x]) * a[x];
            sxy += double(a[x]) * t[x];
            n += 1;
        }
    }
    // Maps al onto truth. For a = 0.1, 0.3 and t = 0.2, 0.6: (0.4 - 0.32) / (0.2 - 0.16) = 2, and
    // the offset is 0. The inner disc must hold pixels of differing value, or this divides by
    // zero.
    const double gain = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double off = (sy - gain * sx) / n;
    double e = 0;
    for (int y = 0; y < truth.rows; ++y) {
        const float* t = truth.ptr<float>(y);
        const float* a = al.ptr<float>(y);
        for (int x = 0; x < truth.cols; ++x) {
            // The same mask as in the fit, so that n also counts these residuals.
            if (std::hypot(x - m.cx, y - m.cy) > rmax)
                continue;
            const double d = gain * a[x] + off - t[x];
            e += d * d;
        }
    }
    return std::sqrt(e / n);
}

cv::Mat texture(int W, int H, unsigned seed)
{
    cv::RNG rng(seed);
    cv::Mat n(H, W, CV_32F);
    rng.fill(n, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat t;
    cv::GaussianBlur(n, t, cv::Size(0, 0), 2.0, 2.0, cv::BORDER_REFLECT_101);
    // Fixes the range at 0.2 to 0.8, whatever the blur left of the noise's contrast.
    cv::normalize(t, t, 0.2, 0.8, cv::NORM_MINMAX);
    return t;
}

cv::Mat hann(cv::Size s)
{
    cv::Mat w;
    cv::createHanningWindow(w, s, CV_32F);
    return w;
}

}  // namespace brennic::stacking::test
