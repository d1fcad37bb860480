#include "processing/denoise.h"

#include "core/numeric.h"
#include "processing/nlm.h"
#include "processing/noise.h"
#include "processing/strips.h"
#include "processing/wavelets.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brennic::processing {

namespace {

// Content key: no buffer address, so equal pixels in another array hit.
// Doubles compare by ==, so a NaN sum never matches anything.
struct Key {
    int rows = 0, cols = 0, channels = 0;
    double k = 0.0;
    double sum = 0.0;
    double sparse_sum = 0.0;
    bool operator==(const Key&) const = default;
};

Key make_key(const cv::Mat& c, double k)
{
    Key key{c.rows, c.cols, c.channels(), num::round_to(k, 3), 0.0, 0.0};
    const int nc = c.channels();
    const int row_len = c.cols * nc;
    // Row sums by strips, added up in row order as one pass would.
    std::vector<double> rows(static_cast<std::size_t>(c.rows));
    split_rows(c.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* p = c.ptr<float>(y);
            double s = 0.0;
            for (int x = 0; x < row_len; ++x)
                s += p[x];
            rows[static_cast<std::size_t>(y)] = s;
        }
    });
    for (int y = 0; y < c.rows; ++y) {
        key.sum += rows[static_cast<std::size_t>(y)];
        if (y % 37 == 0) {
            const float* p = c.ptr<float>(y);
            for (int x = 0; x < c.cols; x += 53)
                for (int ch = 0; ch < nc; ++ch)
                    key.sparse_sum += p[x * nc + ch];
        }
    }
    return key;
}

struct Cache {
    std::mutex mutex;
    std::deque<std::pair<Key, cv::Mat>> entries;  // oldest inserted first
};

Cache& cache()
{
    static Cache c;
    return c;
}

constexpr std::size_t kMaxEntries = 2;

std::optional<cv::Mat> lookup(const Key& key)
{
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    for (const auto& [k, m] : c.entries)
        if (k == key)
            return m;
    return std::nullopt;
}

void store(const Key& key, const cv::Mat& m)
{
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    // A second thread that computed the same key replaces the first result.
    std::erase_if(c.entries, [&](const auto& e) { return e.first == key; });
    if (c.entries.size() >= kMaxEntries)
        c.entries.pop_front();
    c.entries.emplace_back(key, m);
}

double max_of(const cv::Mat& m)
{
    double v = 0.0;
    cv::minMaxIdx(m.reshape(1), nullptr, &v);
    return v;
}

// Every channel of c denoised at strength h, in channel order; need as for
// _nlm_channel.
cv::Mat run(const cv::Mat& c, double h, double top, const cv::Mat& need)
{
    if (c.channels() == 1)
        return _nlm_channel(c, h, top, need);
    std::vector<cv::Mat> chans(static_cast<std::size_t>(c.channels()));
    for (int i = 0; i < c.channels(); ++i) {
        cv::Mat ch;
        cv::extractChannel(c, ch, i);
        chans[static_cast<std::size_t>(i)] = _nlm_channel(ch, h, top, need);
    }
    cv::Mat out;
    cv::merge(chans, out);
    return out;
}

// t out + (1 - t) out_sky, in float32, t shared by every channel.
cv::Mat blend(const cv::Mat& t, const cv::Mat& out, const cv::Mat& out_sky)
{
    cv::Mat res(out.size(), out.type());
    const int nc = out.channels();
    split_rows(out.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* tp = t.ptr<float>(y);
            const float* a = out.ptr<float>(y);
            const float* b = out_sky.ptr<float>(y);
            float* r = res.ptr<float>(y);
            for (int x = 0; x < out.cols; ++x) {
                const float w = tp[x];
                for (int ch = 0; ch < nc; ++ch) {
                    const int i = x * nc + ch;
                    r[i] = w * a[i] + (1.0f - w) * b[i];
                }
            }
        }
    });
    return res;
}

}  // namespace

cv::Mat _to_u16(const cv::Mat& ch, double top)
{
    cv::Mat u(ch.size(), CV_16U);
    const float ftop = static_cast<float>(top);
    split_rows(ch.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* p = ch.ptr<float>(y);
            uint16_t* o = u.ptr<uint16_t>(y);
            for (int x = 0; x < ch.cols; ++x) {
                const float v = std::clamp(p[x] / ftop * 65535.0f, 0.0f, 65535.0f);
                // A NaN pixel has no level; converting it would be undefined.
                o[x] = std::isnan(v) ? 0 : static_cast<uint16_t>(v);
            }
        }
    });
    return u;
}

double _nlm_strength(double h, double top) { return std::max(1.0, h / top); }

cv::Mat _nlm_channel(const cv::Mat& ch, double h, double top, const cv::Mat& need)
{
    const cv::Mat d = nlm_u16(_to_u16(ch, top), static_cast<float>(_nlm_strength(h, top)), need);
    // The conversion and the scaling (what `Mat * scale` does), on rows.
    const double scale = static_cast<float>(top / 65535.0);
    cv::Mat out(d.size(), CV_32F);
    row_views(d.rows, [&](int y0, int y1) {
        cv::Mat f, o = out.rowRange(y0, y1);
        d.rowRange(y0, y1).convertTo(f, CV_32F);
        f.convertTo(o, CV_32F, scale);
    });
    return out;
}

cv::Mat _disc_weight_of_level(const cv::Mat& lv)
{
    const double M = max_of(lv);
    if (!(M > 0.0) || !std::isfinite(M))
        return {};
    const float lo = static_cast<float>(0.1 * M), span = static_cast<float>(0.45 * M);
    cv::Mat t(lv.size(), CV_32F);
    for (int y = 0; y < lv.rows; ++y) {
        const float* p = lv.ptr<float>(y);
        float* o = t.ptr<float>(y);
        for (int x = 0; x < lv.cols; ++x)
            o[x] = std::clamp((p[x] - lo) / span, 0.0f, 1.0f);
    }
    return t;
}

cv::Mat _disc_weight(const cv::Mat& grey)
{
    cv::Mat lv;
    gaussian_blur(grey, lv, 3.0);
    return _disc_weight_of_level(lv);
}

cv::Mat guided_denoise(const cv::Mat& img, double k)
{
    if (!(k > 0.0) || img.empty())
        return img;
    cv::Mat c;
    if (img.depth() == CV_32F && img.isContinuous())
        c = img;
    else
        img.convertTo(c, CV_32F);

    const Key key = make_key(c, k);
    if (std::optional<cv::Mat> hit = lookup(key))
        return *hit;

    const auto [sig, sig_sky] = estimate_noise_levels(c);
    cv::Mat t_disc;
    if (sig_sky && *sig_sky < 0.7 * sig)
        t_disc = _disc_weight(_channel_mean(c));
    const double top = std::max(1.0, max_of(c));

    cv::Mat out;
    if (t_disc.empty()) {
        out = run(c, k * sig * 65535.0, top, cv::Mat());
    } else {
        // Where the weight is 1 the blend gives the disc pass's own value
        // (0 times a finite value adds nothing), where it is 0 the sky
        // pass's: each pass is only needed where the other does not decide.
        const cv::Mat disc_px = t_disc > 0.0f, sky_px = t_disc < 1.0f;
        out = blend(t_disc, run(c, k * sig * 65535.0, top, disc_px), run(c, k * *sig_sky * 65535.0, top, sky_px));
    }
    store(key, out);
    return out;
}

cv::Mat _guided_pass(const cv::Mat& img, int r, double eps)
{
    const cv::Size ks(2 * r + 1, 2 * r + 1);
    auto box = [&](const cv::Mat& a) {
        cv::Mat o;
        cv::boxFilter(a, o, -1, ks, cv::Point(-1, -1), true, cv::BORDER_REFLECT);
        return o;
    };
    const cv::Mat m = box(img);
    const cv::Mat v = cv::max(box(img.mul(img)) - m.mul(m), 0.0);
    const cv::Mat a = v / (v + eps);
    return box(a).mul(img) + box(m - a.mul(m));
}

std::size_t denoise_cache_size()
{
    std::lock_guard lock(cache().mutex);
    return cache().entries.size();
}

void clear_denoise_cache()
{
    std::lock_guard lock(cache().mutex);
    cache().entries.clear();
}

}  // namespace brennic::processing
