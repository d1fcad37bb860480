#pragma once
// Synthetic solar discs with a known centre and radius for the fit tests.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace brennic::geometry::testing {

struct Blob {
    double angle_deg;  // direction from the centre
    double dist;       // distance of the blob centre beyond the limb, px
    double sigma;      // px
    double amp;        // relative to the disc centre
};

struct SunSpec {
    int h = 600, w = 800;
    double cx = 400, cy = 300, R = 200;
    double sky = 0.05;
    double level = 0.8;  // disc centre above the sky
    double limb_u = 0.0; // linear limb darkening: I = 1 - u (1 - mu)
    double seeing = 0.0; // Gaussian blur sigma, px
    double noise = 0.0;  // Gaussian noise sigma
    std::vector<Blob> blobs;
    bool dark_centre = false;  // a ring: inside 0.5 R is sky
    unsigned seed = 7;
};

// A uniform sharp disc on the sky, no noise.
inline SunSpec plain_disc(int h, int w, double cx, double cy, double R)
{
    SunSpec s;
    s.h = h;
    s.w = w;
    s.cx = cx;
    s.cy = cy;
    s.R = R;
    return s;
}

// A disc on a black sky with the given level and limb darkening, the base
// of the feature fixtures below.
inline SunSpec black_sky_disc(int h, int w, double cx, double cy, double R, double level, double limb_u)
{
    SunSpec s = plain_disc(h, w, cx, cy, R);
    s.sky = 0.0;
    s.level = level;
    s.limb_u = limb_u;
    return s;
}

// A disc as recorded: mild limb darkening, seeing blur and noise.
inline SunSpec recorded(int h, int w, double cx, double cy, double R)
{
    SunSpec s = plain_disc(h, w, cx, cy, R);
    s.limb_u = 0.35;
    s.seeing = 1.5;
    s.noise = 0.01;
    return s;
}

// Pixel centres at integer coordinates; the edge is anti-aliased by the
// fraction of a 4 x 4 supersampled pixel inside the circle.
inline cv::Mat make_sun(const SunSpec& s)
{
    cv::Mat img(s.h, s.w, CV_32F, cv::Scalar(0));
    const double R = s.R;
    for (int y = 0; y < s.h; ++y) {
        float* row = img.ptr<float>(y);
        for (int x = 0; x < s.w; ++x) {
            const double r0 = std::hypot(x - s.cx, y - s.cy);
            double v = 0.0;
            if (r0 < R + 1.0) {
                double acc = 0.0;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i) {
                        const double px = x - 0.375 + 0.25 * i, py = y - 0.375 + 0.25 * j;
                        const double r = std::hypot(px - s.cx, py - s.cy);
                        if (r < R) {
                            const double mu = std::sqrt(std::max(0.0, 1.0 - (r / R) * (r / R)));
                            double iv = 1.0 - s.limb_u * (1.0 - mu);
                            if (s.dark_centre && r < 0.5 * R)
                                iv = 0.0;
                            acc += iv;
                        }
                    }
                v = acc / 16.0;
            }
            for (const Blob& b : s.blobs) {
                const double t = b.angle_deg * CV_PI / 180.0;
                const double bx = s.cx + (R + b.dist) * std::cos(t), by = s.cy + (R + b.dist) * std::sin(t);
                const double d2 = (x - bx) * (x - bx) + (y - by) * (y - by);
                if (d2 < 25 * b.sigma * b.sigma && r0 >= R)
                    v += b.amp * std::exp(-d2 / (2 * b.sigma * b.sigma));
            }
            row[x] = static_cast<float>(v * s.level);
        }
    }
    if (s.seeing > 0)
        cv::GaussianBlur(img, img, cv::Size(0, 0), s.seeing, s.seeing);
    img += cv::Scalar(s.sky);
    if (s.noise > 0) {
        cv::Mat n(img.size(), CV_32F);
        cv::RNG rng(s.seed);
        rng.fill(n, cv::RNG::NORMAL, 0.0, s.noise);
        img += n;
    }
    return img;
}

inline cv::Mat to_bgr(const cv::Mat& g, double b = 0.9, double gr = 1.0, double r = 1.1)
{
    std::vector<cv::Mat> ch{g * b, g * gr, g * r};
    cv::Mat out;
    cv::merge(ch, out);
    return out;
}

// img (CV_32F, one channel) plus Gaussian noise of disc_sigma on the disc
// of s (r < R) and sky_sigma outside it: an H-alpha sky is quieter.
inline cv::Mat with_zone_noise(const cv::Mat& img, const SunSpec& s, double disc_sigma, double sky_sigma,
                               unsigned seed = 11)
{
    cv::Mat n(img.size(), CV_32F);
    cv::RNG rng(seed);
    rng.fill(n, cv::RNG::NORMAL, 0.0, 1.0);
    cv::Mat out = img.clone();
    for (int y = 0; y < out.rows; ++y) {
        float* o = out.ptr<float>(y);
        const float* np = n.ptr<float>(y);
        for (int x = 0; x < out.cols; ++x) {
            const double sg = std::hypot(x - s.cx, y - s.cy) < s.R ? disc_sigma : sky_sigma;
            o[x] += static_cast<float>(sg * np[x]);
        }
    }
    return out;
}

// H-alpha-like disc: limb darkening, an asymmetric diffuse halo beyond the
// limb and prominences of known height standing on it, then noise.
struct Prominence {
    double angle_deg;  // direction from the centre, image frame (y down)
    double height;     // px beyond the limb where it ends
    double width_deg;  // angular full width at half maximum
    double amp;        // above the halo, relative to the disc centre
};

struct HalphaSpec {
    int size = 512;
    double cx = 253.4, cy = 258.7, R = 180;
    double level = 0.7, sky = 0.02, limb_u = 0.5;
    double halo_amp = 0.08;    // halo at the limb, relative to the disc centre
    double halo_scale = 0.07;  // e-folding distance in radii
    double halo_tilt = 0.6;    // brighter by 1 + tilt cos(angle - halo_dir)
    double halo_dir_deg = 30;
    double noise = 0.003;
    std::vector<Prominence> proms{{60, 25, 6, 0.10}, {200, 40, 4, 0.06}, {300, 15, 8, 0.12}};
    unsigned seed = 11;
};

inline double prominence_profile(const HalphaSpec& s, double x, double y)
{
    const double r = std::hypot(x - s.cx, y - s.cy);
    const double h = r - s.R;
    if (h < 0)
        return 0.0;
    const double ang = std::atan2(y - s.cy, x - s.cx) * 180.0 / CV_PI;
    const double halo = s.halo_amp * std::exp(-h / (s.halo_scale * s.R)) *
                        (1.0 + s.halo_tilt * std::cos((ang - s.halo_dir_deg) * CV_PI / 180.0));
    double v = halo;
    for (const Prominence& p : s.proms) {
        double da = std::fmod(std::abs(ang - p.angle_deg), 360.0);
        da = std::min(da, 360.0 - da);
        const double sa = p.width_deg / 2.3548;
        v += p.amp * std::exp(-0.5 * da * da / (sa * sa)) * std::clamp((p.height - h) / 2.0, 0.0, 1.0);
    }
    return v;
}

inline cv::Mat make_halpha_sun(const HalphaSpec& s)
{
    const SunSpec d = black_sky_disc(s.size, s.size, s.cx, s.cy, s.R, 1.0, s.limb_u);
    cv::Mat img = make_sun(d);
    for (int y = 0; y < img.rows; ++y) {
        float* row = img.ptr<float>(y);
        for (int x = 0; x < img.cols; ++x)
            row[x] = static_cast<float>((row[x] + prominence_profile(s, x, y)) * s.level + s.sky);
    }
    cv::Mat n(img.size(), CV_32F);
    cv::RNG rng(s.seed);
    rng.fill(n, cv::RNG::NORMAL, 0.0, s.noise);
    return img + n;
}

// Disc with a filament (a long streak darkened to a fraction of its
// surroundings) and a compact dark spot of a given area.
struct FilamentSpec {
    int size = 1100;
    double cx = 550.3, cy = 549.6, R = 500;
    double level = 0.8, sky = 0.02, limb_u = 0.4, noise = 0.003;
    cv::Point2d fil_a{330, 430}, fil_b{560, 360};
    double fil_half_width = 4, fil_factor = 0.8;
    cv::Point2d spot{680, 660};
    double spot_area = 300, spot_factor = 0.25;
    unsigned seed = 5;
};

inline double segment_distance(cv::Point2d p, cv::Point2d a, cv::Point2d b)
{
    const cv::Point2d ab = b - a, ap = p - a;
    const double t = ab.dot(ab) > 0 ? std::clamp(ap.dot(ab) / ab.dot(ab), 0.0, 1.0) : 0.0;
    const cv::Point2d q = a + t * ab;
    return std::hypot(p.x - q.x, p.y - q.y);
}

inline cv::Mat make_filament_sun(const FilamentSpec& s)
{
    const SunSpec d = black_sky_disc(s.size, s.size, s.cx, s.cy, s.R, s.level, s.limb_u);
    cv::Mat img = make_sun(d);
    const double spot_r = std::sqrt(s.spot_area / CV_PI);
    for (int y = 0; y < img.rows; ++y) {
        float* row = img.ptr<float>(y);
        for (int x = 0; x < img.cols; ++x) {
            double f = 1.0;
            if (segment_distance({double(x), double(y)}, s.fil_a, s.fil_b) <= s.fil_half_width)
                f = s.fil_factor;
            if (std::hypot(x - s.spot.x, y - s.spot.y) <= spot_r)
                f = s.spot_factor;
            row[x] = static_cast<float>(row[x] * f + s.sky);
        }
    }
    cv::Mat n(img.size(), CV_32F);
    cv::RNG rng(s.seed);
    rng.fill(n, cv::RNG::NORMAL, 0.0, s.noise);
    return img + n;
}

// A small full disc as a 1024 x 768 recording shows it: chromospheric
// texture, thin curved filaments (circular arcs of a Gaussian cross-section,
// darkened to `fil_factor` on their spine) and sunspots with a penumbra,
// one of them long: two umbrae joined by a dark lane.
struct FilamentArc {
    cv::Point2d c;   // centre of curvature
    double rad;      // radius of curvature, px
    double a0, a1;   // angles of the ends, radians, a0 < a1
    double length() const { return rad * (a1 - a0); }
};

struct SpotSpec {
    cv::Point2d a, b;    // umbra centres (a == b: a round spot)
    double umbra = 8;    // umbra radius, px
    double factor = 0.25;
    double lane_half_width = 3, lane_factor = 0.3;
};

struct SmallDiscSpec {
    int w = 1024, h = 768;
    double cx = 512.4, cy = 383.7, R = 320;
    double level = 0.8, sky = 0.02, limb_u = 0.4, noise = 0.003;
    double texture = 0.06;  // relative spread of the cells, 1.5 to 6 px
    std::vector<FilamentArc> filaments{
        {{420, 240}, 160, 0.35, 1.35},  // 160 px, across the centre
        {{300, 470}, 90, -1.6, -0.7},   // 81 px
        {{700, 300}, 260, 1.9, 2.8},    // 234 px
        {{640, 560}, 120, -2.9, -1.9},  // 120 px
        {{330, 300}, 300, -0.45, 0.05}, // 150 px, along a ring
    };
    double fil_fwhm = 4, fil_factor = 0.65;
    std::vector<SpotSpec> spots{{{700, 470}, {700, 470}}, {{330, 330}, {366, 338}, 7}};
    double penumbra = 2.2, penumbra_factor = 0.75;  // penumbra radius / umbra radius
    unsigned seed = 17;
};

inline double arc_distance(const FilamentArc& f, cv::Point2d p)
{
    const double ang = std::atan2(p.y - f.c.y, p.x - f.c.x);
    const double da = std::fmod(ang - f.a0 + 4 * CV_PI, 2 * CV_PI);
    if (da <= f.a1 - f.a0)
        return std::abs(std::hypot(p.x - f.c.x, p.y - f.c.y) - f.rad);
    const cv::Point2d e0 = f.c + f.rad * cv::Point2d(std::cos(f.a0), std::sin(f.a0));
    const cv::Point2d e1 = f.c + f.rad * cv::Point2d(std::cos(f.a1), std::sin(f.a1));
    return std::min(std::hypot(p.x - e0.x, p.y - e0.y), std::hypot(p.x - e1.x, p.y - e1.y));
}

// A point of the arc, t from 0 (first end) to 1.
inline cv::Point2d arc_point(const FilamentArc& f, double t)
{
    const double a = f.a0 + t * (f.a1 - f.a0);
    return f.c + f.rad * cv::Point2d(std::cos(a), std::sin(a));
}

inline cv::Mat make_small_disc(const SmallDiscSpec& s)
{
    const SunSpec d = black_sky_disc(s.h, s.w, s.cx, s.cy, s.R, s.level, s.limb_u);
    cv::Mat img = make_sun(d);
    cv::RNG rng(s.seed);
    cv::Mat n(img.size(), CV_32F), lo, hi;
    rng.fill(n, cv::RNG::NORMAL, 0.0, 1.0);
    cv::GaussianBlur(n, lo, cv::Size(0, 0), 1.5);
    cv::GaussianBlur(n, hi, cv::Size(0, 0), 6.0);
    cv::Mat cells = lo - hi;
    cv::Scalar mean, sd;
    cv::meanStdDev(cells, mean, sd);
    cells = (cells - mean[0]) / sd[0];
    const double sig = s.fil_fwhm / 2.3548;
    for (int y = 0; y < img.rows; ++y) {
        float* row = img.ptr<float>(y);
        const float* c = cells.ptr<float>(y);
        for (int x = 0; x < img.cols; ++x) {
            const cv::Point2d p(x, y);
            double f = 1.0 + s.texture * c[x];
            for (const FilamentArc& a : s.filaments) {
                const double dd = arc_distance(a, p);
                f *= 1.0 - (1.0 - s.fil_factor) * std::exp(-0.5 * dd * dd / (sig * sig));
            }
            for (const SpotSpec& sp : s.spots) {
                const double du = std::min(std::hypot(x - sp.a.x, y - sp.a.y), std::hypot(x - sp.b.x, y - sp.b.y));
                const double dl = segment_distance(p, sp.a, sp.b);
                // Soft edges about a pixel wide.
                const auto inside = [](double dist, double edge) { return std::clamp(edge - dist + 0.5, 0.0, 1.0); };
                double k = 1.0 - (1.0 - s.penumbra_factor) * inside(dl, s.penumbra * sp.umbra);
                k = std::min(k, 1.0 - (1.0 - sp.lane_factor) * inside(dl, sp.a == sp.b ? -1.0 : sp.lane_half_width));
                k = std::min(k, 1.0 - (1.0 - sp.factor) * inside(du, sp.umbra));
                f *= k;
            }
            row[x] = static_cast<float>(row[x] * f + s.sky);
        }
    }
    cv::Mat noise(img.size(), CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, s.noise);
    return img + noise;
}

// A mosaic's partial disc without filaments: the panels' band along the
// limb of a disc of radius 679 centred past the lower right corner, the
// ground beyond the band empty (0); cover is 1 on the band.
struct PartialDisc {
    SunSpec spec;
    cv::Mat L, cover;
    cv::Point at;  // the frame's origin in the image it was cut from
};

inline PartialDisc partial_disc_mosaic()
{
    PartialDisc p;
    p.spec = black_sky_disc(700, 900, 1000.0, 830.0, 679.0, 0.8, 0.35);
    p.spec.seeing = 1.5;
    p.spec.noise = 0.01;
    p.L = make_sun(p.spec);
    p.cover = cv::Mat::zeros(p.L.size(), CV_8U);
    for (int y = 0; y < p.L.rows; ++y)
        for (int x = 0; x < p.L.cols; ++x) {
            const double r = std::hypot(x - p.spec.cx, y - p.spec.cy);
            if (r < p.spec.R + 90 && r > p.spec.R - 330)
                p.cover.at<uchar>(y, x) = 1;
        }
    p.L.setTo(0.0f, p.cover == 0);
    return p;
}

// A quiet disc of fine cells alone, as make_small_disc draws them.
inline SmallDiscSpec quiet_disc(int w, int h, double cx, double cy, double R)
{
    SmallDiscSpec s;
    s.w = w;
    s.h = h;
    s.cx = cx;
    s.cy = cy;
    s.R = R;
    s.filaments.clear();
    s.spots.clear();
    return s;
}

// Three panels of 440 x 380 cut from a whole disc along its upper left
// limb, as a mosaic lays them: the lowest panel's straight lower edge and
// the last one's right side cut across the disc. The frame is the panels'
// bounding box with the few pixels of empty ground that slightly turned
// panels leave around it (within the whole image), at `at` of it; the
// ground beyond the panels is empty (0), cover is 1 on the panels.
inline PartialDisc arc_mosaic(const cv::Mat& whole, double cx, double cy, double R)
{
    PartialDisc p;
    cv::Mat cover = cv::Mat::zeros(whole.size(), CV_8U);
    const cv::Rect all(0, 0, whole.cols, whole.rows);
    cv::Rect box;
    for (const double deg : {200.0, 225.0, 250.0}) {
        const double a = deg * CV_PI / 180;
        const cv::Point c(cvRound(cx + R * std::cos(a)), cvRound(cy + R * std::sin(a)));
        const cv::Rect panel = cv::Rect(c.x - 220, c.y - 190, 440, 380) & all;
        cover(panel).setTo(1);
        box = box.empty() ? panel : box | panel;
    }
    box = (box + cv::Size(12, 12) - cv::Point(6, 6)) & all;
    p.at = box.tl();
    p.cover = cover(box).clone();
    p.L = cv::Mat::zeros(box.size(), CV_32F);
    whole(box).copyTo(p.L, p.cover);
    p.spec = black_sky_disc(box.height, box.width, cx - box.x, cy - box.y, R, 0.8, 0.4);
    return p;
}

}  // namespace brennic::geometry::testing
