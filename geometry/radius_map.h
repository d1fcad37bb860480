#pragma once
// Distance of every pixel from a centre, cached process-wide.
//
// Threading: the cache is shared by the interface thread and every worker.
// A mutex guards each table operation; the map itself is computed outside
// the lock, so two threads missing on one key may both compute it and the
// later store wins. Stored maps are never written again: callers share them
// and must treat them as read-only (use them only in new expressions).
#include <opencv2/core.hpp>

#include <cstddef>
#include <functional>

namespace brennic::geometry {

// float32 rows x cols map of sqrt((x - cx)^2 + (y - cy)^2), all in float32,
// at pixel centres (x, y).
// The cache key rounds cx and cy to one decimal, so a later centre within
// about 0.1 px of a stored one gets the stored map unchanged. At most four
// maps are kept; a fifth key empties the table first.
cv::Mat radius_map(int rows, int cols, double cx, double cy);

// split(rows, fn) runs fn(y0, y1) over rows [0, rows) in any parts, on any
// threads; the rows of a map are independent.
using RowSplit = std::function<void(int rows, const std::function<void(int, int)>& fn)>;
// As above, a map that is not cached computed through split.
cv::Mat radius_map(int rows, int cols, double cx, double cy, const RowSplit& split);

// Number of cached maps (for tests) and emptying the cache.
std::size_t radius_map_cache_size();
void clear_radius_map_cache();

}  // namespace brennic::geometry
