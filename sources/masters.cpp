/*
 * Builds, loads and saves calibration masters. build_master picks frame indices, then streams the
 * frames through running sums instead of holding them all: one pass gives the mean and deviation
 * of each value, and a second pass, reading the same frames again, averages those close to the
 * mean. Both passes go through read_as_double, which insists on one shape. Saving encodes the
 * whole file in memory before anything on disk is touched.
 */
#include "sources/masters.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/text.h"
#include "sources/image_io.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>


namespace brennic::sources {

namespace {

cv::Mat read_as_double(const FrameSource& src, int index, const cv::Mat& like)
{
    // An empty `like` accepts any non-empty frame, which is how the first one sets the shape for
    // the rest.
    const cv::Mat frame = src.get_raw_frame(index);
    if (frame.empty() || (!like.empty() && (frame.size() != like.size() || frame.channels() != like.channels())))
        throw UserError("El fotograma " + std::to_string(index + 1)
                        + " no tiene el tamaño de los demás.");
    cv::Mat d;
    frame.convertTo(d, CV_MAKETYPE(CV_64F, frame.channels()));
    return d;
}

// Channels are interleaved, so a row of 640 pixels in three channels is walked as 1920 separate
// values.
std::size_t row_values(const cv::Mat& m) { return static_cast<std::size_t>(m.cols) * m.channels(); }

}  // namespace

std::vector<int> master_frame_indices(int n_frames, int max_frames)
{
    // A max_frames of zero or less counts as 1; a source without frames leaves k at 0 or below and
    // yields an empty list.
    const int k = std::min(n_frames, std::max(max_frames, 1));
    if (k <= 0)
        return {};
    if (k == 1)
        return {0};
    // Six frames with k = 3 give a step of 2.5 and the indices 0, 2 and 5, as nearbyint takes the
    // tie 2.5 to the even 2 in the default rounding mode. k = 1 has returned earlier, since it
    // would divide by zero here.
    const double s = static_cast<double>(n_frames - 1) / static_cast<double>(k - 1);
    std::vector<int> idx;
    idx.reserve(static_cast<std::size_t>(k));
    for (int j = 0; j < k - 1; ++j)
        idx.push_back(static_cast<int>(std::nearbyint(j * s)));
    // Added as a plain integer, so rounding cannot miss the last frame.
    idx.push_back(n_frames - 1);
    std::sort(idx.begin(), idx.end());
    // unique drops neighbouring repeats, hence the sort first; no frame can then weigh twice in
    // the mean.
    idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
    return idx;
}

std::optional<cv::Mat> build_master(const FrameSource& src, const ProgressFn& progress,
                                    const CancelToken& cancel, int max_frames)
{
    const std::vector<int> idx = master_frame_indices(src.n_frames, max_frames);
    if (idx.empty())
        throw UserError("La fuente no contiene ningún fotograma.");
    const int k = static_cast<int>(idx.size());
    const std::string ks = std::to_string(k);

    // Sum and sum of squares of each value, enough for both mean and deviation without keeping a
    // frame.
    cv::Mat s1, s2;
    for (int c = 1; c <= k; ++c) {
        if (cancel.is_set())
            return std::nullopt;
        const cv::Mat f = read_as_double(src, idx[static_cast<std::size_t>(c - 1)], s1);
        if (s1.empty()) {
            s1 = cv::Mat::zeros(f.size(), f.type());
            s2 = cv::Mat::zeros(f.size(), f.type());
        }
        const std::size_t nv = row_values(f);
        for (int y = 0; y < f.rows; ++y) {
            const double* v = f.ptr<double>(y);
            double* a = s1.ptr<double>(y);
            double* b = s2.ptr<double>(y);
            for (std::size_t x = 0; x < nv; ++x) {
                a[x] += v[x];
                b[x] += v[x] * v[x];
            }
        }
        report(progress, 0.5 * c / k, "Promediando " + std::to_string(c) + "/" + ks);
    }

    const cv::Mat mean = s1 / static_cast<double>(k);
    cv::Mat out;
    // Too few frames to judge outliers: the plain mean is the result and the second pass is
    // skipped.
    if (k < 5) {
        mean.convertTo(out, CV_MAKETYPE(CV_32F, mean.channels()));
        return out;
    }

    // Population deviation, never negative under rounding and never zero.
    cv::Mat sd(mean.size(), mean.type());
    // The deviation is the root of mean square minus squared mean. Rounding can push that
    // difference just below zero, where sqrt would give NaN. The small addend gives a constant
    // pixel a band of some width, so its own values pass despite a rounded mean.
    const std::size_t nv = row_values(mean);
    for (int y = 0; y < mean.rows; ++y) {
        const double* m = mean.ptr<double>(y);
        const double* b = s2.ptr<double>(y);
        double* d = sd.ptr<double>(y);
        for (std::size_t x = 0; x < nv; ++x)
            d[x] = std::sqrt(std::max(b[x] / k - m[x] * m[x], 0.0)) + 0.000001;
    }
    // The sums are freed before two more double matrices of the same size are allocated, which
    // keeps the peak memory down.
    s1.release();
    s2.release();

    cv::Mat acc = cv::Mat::zeros(mean.size(), mean.type());
    cv::Mat cnt = cv::Mat::zeros(mean.size(), mean.type());
    for (int c = 1; c <= k; ++c) {
        if (cancel.is_set())
            return std::nullopt;
        const cv::Mat f = read_as_double(src, idx[static_cast<std::size_t>(c - 1)], mean);
        for (int y = 0; y < f.rows; ++y) {
            const double* v = f.ptr<double>(y);
            const double* m = mean.ptr<double>(y);
            const double* d = sd.ptr<double>(y);
            double* a = acc.ptr<double>(y);
            double* n = cnt.ptr<double>(y);
            // Twenty frames, nineteen at 0 and one at 100, have mean 5 and deviation about 21.8.
            // The limit is about 65.4, so 100, at distance 95, is dropped and the result is 0.
            for (std::size_t x = 0; x < nv; ++x)
                if (std::abs(v[x] - m[x]) <= 3.0 * d[x]) {
                    a[x] += v[x];
                    n[x] += 1.0;
                }
        }
        report(progress, 0.5 + 0.5 * c / k, "Rechazando valores raros " + std::to_string(c) + "/" + ks);
    }

    out.create(mean.size(), CV_MAKETYPE(CV_32F, mean.channels()));
    for (int y = 0; y < mean.rows; ++y) {
        const double* m = mean.ptr<double>(y);
        const double* a = acc.ptr<double>(y);
        const double* n = cnt.ptr<double>(y);
        float* o = out.ptr<float>(y);
        // Where no value passed, as with NaN, whose comparisons are false, the first pass's mean
        // is used and no division by zero occurs.
        for (std::size_t x = 0; x < nv; ++x)
            o[x] = static_cast<float>(n[x] > 0 ? a[x] / n[x] : m[x]);
    }
    return out;
}

cv::Mat load_master_file(const std::string& path)
{
    const cv::Mat img = read_image_float(path);
    cv::Mat out;
    img.convertTo(out, CV_MAKETYPE(CV_32F, img.channels()));
    return out.isContinuous() ? out : out.clone();
}

std::string master_file_name(const std::string& path)
{
    if (has_ext(path, FITS_EXT))
        throw UserError("Guarda el master como TIFF.");
    if (ends_with_ci(path, ".tif") || ends_with_ci(path, ".tiff"))
        return path;
    // Another ending is kept, not replaced: "dark.png" becomes "dark.png.tif".
    return path + ".tif";
}

void save_master_file(const std::string& path, const cv::Mat& arr)
{
    // Comes first, so a FITS name throws before any encoding or clean-up.
    const std::string target = master_file_name(path);
    cv::Mat f;
    arr.convertTo(f, CV_MAKETYPE(CV_32F, arr.channels()));
    std::vector<unsigned char> bytes;
    bool ok = false;
    try {
        // OpenCV's default for three float channels is the lossy LogLuv
        // coding; an explicit lossless compression keeps every value.
        ok = !f.empty() && cv::imencode(".tif", f, bytes, {cv::IMWRITE_TIFF_COMPRESSION, 5});
    } catch (const cv::Exception&) {
        ok = false;
    }
    if (!ok)
        throw UserError("No se ha podido codificar la imagen.");

    // Older versions wrote the master as "NAME.tmp" first; one cut off
    // midway is theirs.
    const std::filesystem::path t(target);
    const std::string own = t.filename().string() + ".tmp";
    // A bare file name has no parent path, so the search runs in ".".
    remove_stale_leftovers(t.parent_path().empty() ? std::filesystem::path(".") : t.parent_path(),
                           t.filename().string(), [&own](const std::filesystem::path& file) {
                               return file.filename() == own && shows_cut_off_write(file);
                           });
    replace_file(target, bytes.data(), bytes.size());
}

}  // namespace brennic::sources
