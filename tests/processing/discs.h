#pragma once
// Synthetic discs for the processing tests.
#include <opencv2/core.hpp>

#include <cmath>
#include <functional>

namespace brennic::processing::testing {

// A disc of level `in` on a sky of level `out` whose edge is an ideal step
// smoothed by a Gaussian of `sigma` px (sigma 0: `in` where r < R).
// `shade` multiplies the disc level by a function of the normalised
// coordinates (X, Y) = ((x - cx) / R, (y - cy) / R).
inline cv::Mat erf_disc(int h, int w, double cx, double cy, double R, double sigma, double in = 1.0,
                        double out = 0.0, const std::function<double(double, double)>& shade = {})
{
    cv::Mat img(h, w, CV_32F);
    for (int y = 0; y < h; ++y) {
        float* p = img.ptr<float>(y);
        for (int x = 0; x < w; ++x) {
            const double r = std::hypot(x - cx, y - cy);
            const double t = sigma > 0 ? 0.5 * std::erfc((r - R) / (sigma * std::sqrt(2.0))) : (r < R ? 1.0 : 0.0);
            const double lvl = shade ? in * shade((x - cx) / R, (y - cy) / R) : in;
            p[x] = static_cast<float>(out + (lvl - out) * t);
        }
    }
    return img;
}

}  // namespace brennic::processing::testing
