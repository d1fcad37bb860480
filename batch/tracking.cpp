/*
 * Shifts an image so that the Sun keeps its place from one image of a run to the next. track_image
 * drives the work: it measures an offset on a small grey copy, rejects or skips it by size, and
 * then warps the full image. A disc fit is tried first, and phase correlation is the fallback in
 * "first" mode alone. The reference kept in TrackState links the calls, so in that mode the first
 * image passed in sets the position for the rest.
 */
#include "batch/tracking.h"

#include "core/numeric.h"
#include "geometry/disc_fit.h"

#include <opencv2/imgproc.hpp>

#include <array>
#include <charconv>
#include <cmath>

namespace brennic::batch {

namespace {

// Half-even rounding to `decimals` that keeps the sign of a negative value
// rounding to zero ("-0.0"), as the log notes show it.
std::string note_number(double x, int decimals, bool plus)
{
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
    std::string s = ec == std::errc() ? std::string(buf.data(), end) : std::string("nan");
    // Testing the sign bit, not x >= 0, keeps a plus off negative zero: with one decimal, 0.04
    // gives "+0.0" and -0.04 gives "-0.0".
    if (plus && !std::signbit(x))
        s.insert(s.begin(), '+');
    return s;
}

}  // namespace

std::pair<cv::Mat, double> _track_gray(const cv::Mat& img, int max_side)
{
    cv::Mat f;
    if (img.depth() == CV_8U)
        img.convertTo(f, CV_32F, 1.0 / 255.0);
    else if (img.depth() == CV_16U)
        img.convertTo(f, CV_32F, 1.0 / 65535.0);
    else
        img.convertTo(f, CV_32F);
    cv::Mat g;
    if (f.channels() >= 3) {
        cv::Mat bgr;
        if (f.channels() == 3) {
            bgr = f;
        } else {
            bgr.create(f.size(), CV_32FC3);
            const int from_to[] = {0, 0, 1, 1, 2, 2};
            cv::mixChannels(&f, 1, &bgr, 1, from_to, 3);
        }
        cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    } else {
        g = f;
    }
    // Capped at 1 so small images are not enlarged. A 6000 x 4000 image gets 0.15 and becomes 900
    // x 600; callers divide by this factor to return to full-image pixels.
    const double s = std::min(1.0, max_side / static_cast<double>(std::max(g.rows, g.cols)));
    if (s < 1.0) {
        cv::Mat r;
        cv::resize(g, r, cv::Size(), s, s, cv::INTER_AREA);
        g = r;
    }
    if (!g.isContinuous())
        g = g.clone();
    return {g, s};
}

cv::Mat _corr_img(const cv::Mat& g)
{
    cv::Mat c = g.clone();
    const double med = num::median(c);
    // With 600 rows, rows 552 to 599 are flattened. Text fixed in the frame would otherwise pull
    // the correlation towards zero shift.
    const int y0 = static_cast<int>(std::trunc(0.92 * c.rows));
    if (y0 < c.rows)
        c.rowRange(y0, c.rows).setTo(cv::Scalar(med));
    return c;
}

TrackReference make_track_ref(const cv::Mat& img)
{
    auto [g, s] = _track_gray(img);
    TrackReference ref;
    // Without a disc the centre stays empty, and measure_offset then relies on the correlation
    // image.
    if (auto d = geometry::fit_disc_checked(g, 0.3))
        ref.center = cv::Point2d(d->cx / s, d->cy / s);
    ref.corr = _corr_img(g);
    return ref;
}

std::optional<Offset> measure_offset(const cv::Mat& img, const TrackReference* ref, const std::string& mode)
{
    const double H = img.rows, W = img.cols;
    auto [g, s] = _track_gray(img);
    if (auto d = geometry::fit_disc_checked(g, 0.3)) {
        const double cx = d->cx / s, cy = d->cy / s, R = d->R / s;
        if (mode == "frame") {
            // The disc may stick out by 2 % of its radius, so R = 1000 allows 20 px. Beyond that
            // there is no offset, and correlation is not tried.
            const double tol = 0.02 * R;
            if (cx - R < -tol || cy - R < -tol || cx + R > W + tol || cy + R > H + tol)
                return std::nullopt;
            return Offset{W / 2 - cx, H / 2 - cy, "disco"};
        }
        if (ref && ref->center)
            return Offset{ref->center->x - cx, ref->center->y - cy, "disco"};
    }
    if (mode == "first" && ref) {
        const cv::Mat b = _corr_img(g);
        // phaseCorrelate needs inputs of equal size, so an image whose reduced size differs gets
        // no offset here.
        if (ref->corr.size() == b.size()) {
            cv::Mat win;
            cv::createHanningWindow(win, b.size(), CV_32F);
            // phaseCorrelate may multiply its inputs by the window in place.
            cv::Mat a_copy = ref->corr.clone(), b_copy = b.clone();
            double response = 0.0;
            const cv::Point2d sh = cv::phaseCorrelate(a_copy, b_copy, win, &response);
            // The shift runs from the reference to this image, so it is negated to bring the
            // content back: 3 px at s = 0.15 becomes -20 px.
            if (response > 0.03)
                return Offset{-sh.x / s, -sh.y / s, "correlación"};
        }
    }
    return std::nullopt;
}

cv::Mat translate_image(const cv::Mat& img, double tx, double ty)
{
    const cv::Matx23f m(1.f, 0.f, static_cast<float>(tx), 0.f, 1.f, static_cast<float>(ty));
    cv::Mat out;
    cv::warpAffine(img, out, m, img.size(), cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    // Cubic interpolation can overshoot near sharp edges; integer types saturate by themselves,
    // floats need the clamp.
    if (out.depth() == CV_32F)
        cv::min(cv::max(out, 0.0), 1.0, out);
    return out;
}

std::pair<cv::Mat, std::string> track_image(const cv::Mat& img, const std::string& mode, TrackState& track)
{
    if (mode == "first" && !track.ref) {
        track.ref = make_track_ref(img);
        return {img, "(referencia de posición)"};
    }
    const auto m = measure_offset(img, track.ref ? &*track.ref : nullptr, mode);
    if (!m) {
        const char* why = mode == "frame" ? "el disco no se ve entero" : "no se ha encontrado el Sol";
        return {img, std::string("(sin centrar: ") + why + ")"};
    }
    // For 4000 x 3000 the limit is 1200 px, measured along the diagonal of the shift.
    const double lim = TRACK_MAX_JUMP * std::min(img.rows, img.cols);
    if (std::sqrt(m->tx * m->tx + m->ty * m->ty) > lim)
        return {img, "(sin centrar: desplazamiento absurdo de " + note_number(m->tx, 0, false) + "," +
                         note_number(m->ty, 0, false) + " px)"};
    // Shifts this small would print as 0.0, so the image is returned as it is and not resampled.
    if (std::abs(m->tx) < 0.05 && std::abs(m->ty) < 0.05)
        return {img, "(ya centrada)"};
    return {translate_image(img, m->tx, m->ty), "(movida " + note_number(m->tx, 1, true) + ", " +
                                                    note_number(m->ty, 1, true) + " px por " + m->method + ")"};
}

}  // namespace brennic::batch
