#include "geometry/radius_map.h"

#include "core/numeric.h"

#include <cmath>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace brennic::geometry {

namespace {

using Key = std::tuple<int, int, double, double>;

struct Cache {
    std::mutex mutex;
    std::map<Key, cv::Mat> maps;
};

Cache& cache()
{
    static Cache c;
    return c;
}

constexpr std::size_t kMaxEntries = 4;

cv::Mat compute(int rows, int cols, double cx, double cy, const RowSplit& split)
{
    cv::Mat m(rows, cols, CV_32F);
    if (rows == 0 || cols == 0)
        return m;
    // All in float32, as the distances of every ring stage are defined.
    const float fcx = static_cast<float>(cx);
    const float fcy = static_cast<float>(cy);
    std::vector<float> dx(static_cast<std::size_t>(cols));
    for (int x = 0; x < cols; ++x)
        dx[static_cast<std::size_t>(x)] = static_cast<float>(x) - fcx;
    const auto body = [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float dy = static_cast<float>(y) - fcy;
            float* row = m.ptr<float>(y);
            const float dy2 = dy * dy;
            // sqrt of the float sum of squares, not hypot: the two differ in
            // the last bit, and limb thresholds compare these distances exactly.
            for (int x = 0; x < cols; ++x) {
                const float ddx = dx[static_cast<std::size_t>(x)];
                row[x] = std::sqrt(ddx * ddx + dy2);
            }
        }
    };
    if (split)
        split(rows, body);
    else
        cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& r) { body(r.start, r.end); });
    return m;
}

}  // namespace

cv::Mat radius_map(int rows, int cols, double cx, double cy) { return radius_map(rows, cols, cx, cy, RowSplit()); }

cv::Mat radius_map(int rows, int cols, double cx, double cy, const RowSplit& split)
{
    // A NaN key would break the table's ordering; such maps are not kept.
    if (!std::isfinite(cx) || !std::isfinite(cy))
        return compute(rows, cols, cx, cy, split);
    const Key key{rows, cols, num::round_to(cx, 1), num::round_to(cy, 1)};
    Cache& c = cache();
    {
        std::lock_guard lock(c.mutex);
        if (auto it = c.maps.find(key); it != c.maps.end())
            return it->second;
    }
    cv::Mat m = compute(rows, cols, cx, cy, split);
    std::lock_guard lock(c.mutex);
    if (!c.maps.contains(key) && c.maps.size() >= kMaxEntries)
        c.maps.clear();
    c.maps[key] = m;
    return m;
}

std::size_t radius_map_cache_size()
{
    std::lock_guard lock(cache().mutex);
    return cache().maps.size();
}

void clear_radius_map_cache()
{
    std::lock_guard lock(cache().mutex);
    cache().maps.clear();
}

}  // namespace brennic::geometry
