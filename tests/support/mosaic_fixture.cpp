/*
 * Makes synthetic mosaics whose true geometry is known. A textured disc with a darkened limb and
 * dark filaments is drawn once as the source; each panel is then resampled from it by a rotation
 * and shift, and given its own gain, slope, vignette and noise. The two mosaic builders fill the
 * list of cuts first and cut the panels in the same order, so one index, including the centre's,
 * serves both lists. Randomness comes only from seeds, so equal arguments give equal images.
 */
#include "tests/support/mosaic_fixture.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace brennic::batch::testing {

namespace {

// Zero-mean texture of unit spread with structure between sigma_lo and
// sigma_hi pixels.
cv::Mat band_noise(cv::Size size, double sigma_lo, double sigma_hi, cv::RNG& rng)
{
    cv::Mat n(size, CV_32F);
    rng.fill(n, cv::RNG::NORMAL, 0.0, 1.0);
    cv::Mat a, b;
    cv::GaussianBlur(n, a, cv::Size(0, 0), sigma_lo);
    cv::GaussianBlur(n, b, cv::Size(0, 0), sigma_hi);
    // The narrow blur removes detail finer than sigma_lo and the subtraction removes what is
    // broader than sigma_hi, leaving the band between.
    cv::Mat d = a - b;
    cv::Scalar mean, sd;
    cv::meanStdDev(d, mean, sd);
    // Scaling to unit spread makes the factors used in make_source the actual standard deviations
    // of the texture.
    return (d - mean[0]) / sd[0];
}

// Dark, curved filaments, blurred so that they stay band-limited.
cv::Mat filaments(cv::Size size, cv::RNG& rng)
{
    cv::Mat f(size, CV_32F, cv::Scalar(0));
    // One filament per 60000 pixels, rounded down: 900 x 800 gets 12, and an image below 60000
    // pixels none.
    const int count = size.area() / 60000;
    for (int k = 0; k < count; ++k) {
        std::vector<cv::Point> pts;
        double x = rng.uniform(0.0, double(size.width)), y = rng.uniform(0.0, double(size.height));
        double dir = rng.uniform(0.0, 2 * CV_PI);
        const int steps = rng.uniform(6, 16);
        // Each step goes 12 px and turns by at most 0.5 rad, which keeps the curve smooth. The
        // upper bound of uniform is excluded, so there are 6 to 15 points.
        for (int s = 0; s < steps; ++s) {
            pts.emplace_back(int(x), int(y));
            dir += rng.uniform(-0.5, 0.5);
            x += 12 * std::cos(dir);
            y += 12 * std::sin(dir);
        }
        cv::polylines(f, pts, false, cv::Scalar(1.0), rng.uniform(2, 5), cv::LINE_AA);
    }
    cv::GaussianBlur(f, f, cv::Size(0, 0), 1.8);
    return f;
}

}  // namespace

cv::Mat make_source(const SourceSpec& s)
{
    // One generator passes through all three calls, so their order is part of what a seed means;
    // swapping them changes every image.
    cv::RNG rng(s.seed);
    const cv::Mat cells = band_noise(s.size, 1.6, 5.0, rng);
    const cv::Mat large = band_noise(s.size, 12.0, 40.0, rng);
    const cv::Mat fil = filaments(s.size, rng);
    cv::Mat img(s.size, CV_32F);
    for (int y = 0; y < img.rows; ++y) {
        float* o = img.ptr<float>(y);
        const float* c = cells.ptr<float>(y);
        const float* l = large.ptr<float>(y);
        const float* f = fil.ptr<float>(y);
        for (int x = 0; x < img.cols; ++x) {
            const double r = std::hypot(x - s.centre.x, y - s.centre.y) / s.R;
            // Cosine-like height on the disc: 1 at the centre, 0 at the limb and beyond. For r =
            // 0.6 it is 0.8, and the limb darkening below gives 1 - 0.55 * 0.2 = 0.89.
            const double mu = std::sqrt(std::max(0.0, 1.0 - std::min(r, 1.0) * std::min(r, 1.0)));
            // Soft edge about 1.5 px wide, so resampling does not ring.
            const double edge = 0.5 * (1.0 - std::tanh((r - 1.0) * s.R / 1.5));
            const double tex = 1.0 + 0.05 * c[x] + 0.03 * l[x] - 0.25 * std::min(1.0f, f[x]);
            // At r = 1 the edge is 0.5 and the darkening 0.45, so 0.225 of the level remains,
            // times the texture; further out only the sky is left.
            o[x] = float(s.sky + s.level * edge * (1.0 - 0.55 * (1.0 - mu)) * tex);
        }
    }
    return img;
}

// The panel's middle lands on c.at. With angle 0, size 900 x 800 and at (1000, 900), the shift is
// (550, 500), so panel pixel (0, 0) reads source pixel (550, 500).
cv::Matx33d panel_to_source(const PanelCut& c)
{
    const double t = c.angle_deg * CV_PI / 180.0, ct = std::cos(t), st = std::sin(t);
    const double px = c.size.width / 2.0, py = c.size.height / 2.0;
    // src = R (p - centre of panel) + at
    return cv::Matx33d(ct, -st, c.at.x - ct * px + st * py, st, ct, c.at.y - st * px - ct * py, 0, 0, 1);
}

cv::Mat cut_panel(const cv::Mat& source, const PanelCut& c, bool colour)
{
    const cv::Matx33d M = panel_to_source(c);
    const cv::Matx23d A(M(0, 0), M(0, 1), M(0, 2), M(1, 0), M(1, 1), M(1, 2));
    cv::Mat g;
    // The matrix already leads from panel to source; without WARP_INVERSE_MAP OpenCV would invert
    // it first. Reflection fills whatever reaches past the source.
    cv::warpAffine(source, g, A, c.size, cv::INTER_LANCZOS4 | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
    // Seeded from the cut alone, so a panel's noise does not depend on the other panels.
    cv::RNG rng(c.seed * 7919u + 13u);
    const double w[3] = {0.85, 1.0, 1.12};
    const int ch = colour ? 3 : 1;
    const double hx = c.size.width / 2.0, hy = c.size.height / 2.0, corner2 = hx * hx + hy * hy;
    cv::Mat out(c.size, CV_32FC(ch));
    for (int y = 0; y < g.rows; ++y) {
        const float* s = g.ptr<float>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < g.cols; ++x) {
            // A gradient is the total change across the panel: 0.04 runs from 0.98 to 1.02. The
            // vignette reaches its full value at the corners, where the squared distance equals
            // corner2.
            const double shade = c.gain *
                (1.0 + c.grad_x * (x - c.size.width / 2.0) / c.size.width +
                 c.grad_y * (y - c.size.height / 2.0) / c.size.height) *
                (1.0 - c.vignette * ((x - hx) * (x - hx) + (y - hy) * (y - hy)) / corner2);
            for (int k = 0; k < ch; ++k)
                o[x * ch + k] = float(s[x] * shade * (colour ? w[k] : 1.0) + rng.gaussian(c.noise));
        }
    }
    return out;
}

MosaicFixture cross_mosaic(bool colour)
{
    MosaicFixture f;
    f.source = make_source(f.scene);
    // Cuts are placed from the disc's centre. The left one, 900 wide at -640, reaches -190 and the
    // centre one, 1000 wide, starts at -500, so they share about 310 px before rotation.
    const double cx = f.scene.centre.x, cy = f.scene.centre.y;
    // left, top, centre, right, bottom: the centre is neither first nor last.
    f.cuts = {
        {{900, 800}, {cx - 640, cy + 10}, 5.0, 0.8, 0, 0.04, 0.004, 11},
        {{860, 800}, {cx + 15, cy - 550}, -3.0, 1.25, -0.04, 0, 0.004, 12},
        {{1000, 900}, {cx, cy}, 1.0, 1.0, 0, 0, 0.004, 13},
        {{900, 820}, {cx + 640, cy - 5}, -4.0, 1.1, 0, -0.03, 0.004, 14},
        {{880, 800}, {cx - 10, cy + 550}, 2.0, 0.9, 0.03, 0, 0.004, 15},
    };
    // Index of the cut at (cx, cy); it must change if the list is reordered.
    f.centre = 2;
    for (const PanelCut& c : f.cuts)
        f.panels.push_back(cut_panel(f.source, c, colour));
    return f;
}

MosaicFixture grid_mosaic(int cols, int rows, cv::Size panel, double overlap, bool colour, double vignette)
{
    MosaicFixture f;
    // A 1000 px panel with overlap 0.2 steps by 800, so three columns need 1000 + 1600 + 80 = 2680
    // px with both margins.
    const double step_x = panel.width * (1.0 - overlap), step_y = panel.height * (1.0 - overlap);
    const int margin = 40;
    f.scene.size = cv::Size(int(panel.width + step_x * (cols - 1)) + 2 * margin,
                           int(panel.height + step_y * (rows - 1)) + 2 * margin);
    f.scene.centre = cv::Point2d(f.scene.size.width / 2.0, f.scene.size.height / 2.0);
    // In a square scene the middles of the sides (0.5) lie on the disc and the corners (0.707) in
    // the sky.
    f.scene.R = 0.62 * std::max(f.scene.size.width, f.scene.size.height);
    f.source = make_source(f.scene);
    unsigned seed = 21;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            PanelCut cut;
            cut.size = panel;
            cut.at = cv::Point2d(margin + panel.width / 2.0 + c * step_x,
                                 margin + panel.height / 2.0 + r * step_y);
            // Gains cycle through 0.9 to 1.1 with period five, and the slope's sign alternates by
            // column, so neighbours in a row differ in brightness at their seam.
            cut.gain = 0.9 + 0.05 * ((r * cols + c) % 5);
            cut.grad_x = 0.02 * ((c % 2) ? 1 : -1);
            cut.seed = seed++;
            cut.vignette = vignette;
            f.cuts.push_back(cut);
        }
    // Row-major index of the middle panel: 4 for 3 x 3. Even counts take the later one, so 2 x 2
    // gives 3.
    f.centre = (rows / 2) * cols + cols / 2;
    for (const PanelCut& c : f.cuts)
        f.panels.push_back(cut_panel(f.source, c, colour));
    return f;
}

}  // namespace brennic::batch::testing
