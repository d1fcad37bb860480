/*
 * Turns still image files into matrices and back. Bytes are read whole and probed before OpenCV
 * may decode them; read_image_float then drops alpha, scales by sample type and folds equal
 * channels to grey, while FITS and RAW names leave for their own readers first. Writing runs the
 * other way: the image is encoded in memory, and only finished bytes are handed to replace_file.
 * The remaining functions list a folder in natural order, fit frames to one shape and derive names
 * and times from paths.
 */
#include "sources/image_io.h"

#include "sources/natural_key.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/posix_file.h"
#include "core/text.h"
#include "sources/fits_reader.h"
#include "sources/formats.h"
#include "sources/image_probe.h"
#include "sources/pixels.h"
#include "sources/raw_reader.h"

#include <QChar>
#include <QList>
#include <QString>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace brennic::sources {

namespace fs = std::filesystem;

namespace {

// Reads until end of file rather than trusting the reported size, so a file that grows meanwhile
// or reports zero bytes still comes in whole. An empty file gives an empty vector, not an error.
std::vector<uchar> read_file_bytes(const std::string& path)
{
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0)
        throw_errno(errno, path);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        throw_errno(errno, path);
    // Opening a directory read-only succeeds, so it has to be turned away here.
    if (S_ISDIR(st.st_mode))
        throw_errno(EISDIR, path);
    // The size only saves reallocations; the loop below decides how much is read.
    std::vector<uchar> buf;
    if (st.st_size > 0)
        buf.reserve(static_cast<std::size_t>(st.st_size));
    uchar chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(f.fd, chunk, sizeof chunk);
        if (n < 0) {
            // A signal arrived before any byte was transferred, so trying again loses nothing.
            if (errno == EINTR)
                continue;
            throw_errno(errno, path);
        }
        if (n == 0)
            break;
        buf.insert(buf.end(), chunk, chunk + n);
    }
    return buf;
}

// "a/b.png" gives "b.png"; a path ending in "/" gives an empty name.
std::string last_component(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Divides every sample of a float32 image by `div` in single precision.
void divide_in_place(cv::Mat& m, float div)
{
    // Counts samples, not pixels, so one loop serves any channel count; rows are addressed one by
    // one because they may have padding between them.
    const int n = m.cols * m.channels();
    for (int y = 0; y < m.rows; ++y) {
        float* p = m.ptr<float>(y);
        for (int x = 0; x < n; ++x)
            p[x] = p[x] / div;
    }
}

// Runs after the conversion to float32, so it also catches 64-bit values too large for a float:
// 1e300 has become infinite by then and ends as FLT_MAX.
void fix_non_finite(cv::Mat& m)
{
    const int n = m.cols * m.channels();
    for (int y = 0; y < m.rows; ++y) {
        float* p = m.ptr<float>(y);
        for (int x = 0; x < n; ++x) {
            const float v = p[x];
            if (std::isnan(v))
                p[x] = 0.0f;
            else if (std::isinf(v))
                p[x] = v > 0 ? FLT_MAX : -FLT_MAX;
        }
    }
}

cv::Mat to_float_samples(const cv::Mat& a)
{
    cv::Mat f;
    a.convertTo(f, CV_32F);
    // The divisor follows the depth of the source, since f is float32 already. An 8-bit 51 becomes
    // 0.2; a signed 8-bit -128 becomes about -1.008, so signed images can fall slightly below -1.
    switch (a.depth()) {
    case CV_8U: divide_in_place(f, 255.0f); break;
    case CV_16U: divide_in_place(f, 65535.0f); break;
    case CV_32F:
    case CV_64F: fix_non_finite(f); break;
    case CV_8S: divide_in_place(f, 127.0f); break;
    case CV_16S: divide_in_place(f, 32767.0f); break;
    // As a float this divisor rounds to 2147483648, and so does the largest sample, which
    // therefore still gives exactly 1.
    case CV_32S: divide_in_place(f, 2147483647.0f); break;
    default: break;  // half floats and the like pass unscaled
    }
    return f;
}

// Needs a float32 image of three interleaved channels. The comparison is exact, and the first
// differing pixel ends it, so colour images usually cost little.
bool channels_equal(const cv::Mat& f)
{
    for (int y = 0; y < f.rows; ++y) {
        const float* p = f.ptr<float>(y);
        for (int x = 0; x < f.cols; ++x)
            if (!(p[3 * x] == p[3 * x + 1] && p[3 * x + 1] == p[3 * x + 2]))
                return false;
    }
    return true;
}

// The PNG decoder inflates every compressed text chunk ("zTXt", "iTXt") up
// to 8 MB and keeps them all, which a small file turns into gigabytes; the
// program reads none, and these chunks may go without changing the pixels.
// The bytes without them, or empty when there are none. Chunks are walked
// by their lengths as the decoder walks them; from a length that breaks the
// framing on, the rest is kept as it is, for the decoder to refuse.
std::vector<uchar> png_without_text(const std::vector<uchar>& bytes)
{
    std::vector<uchar> out;
    if (bytes.size() < 8)
        return out;
    std::size_t pos = 8, kept = 0;  // bytes from `kept` to `pos` go unchanged
    // Twelve bytes are the smallest chunk: length, type and checksum, four each. The length check
    // below keeps pos within the data, so this subtraction cannot wrap.
    while (bytes.size() - pos >= 12) {
        const std::size_t len = std::size_t{bytes[pos]} << 24 | std::size_t{bytes[pos + 1]} << 16 |
                                std::size_t{bytes[pos + 2]} << 8 | bytes[pos + 3];
        if (len > 0x7FFFFFFF || len > bytes.size() - pos - 12)
            break;
        const uchar* type = bytes.data() + pos + 4;
        if (std::memcmp(type, "zTXt", 4) == 0 || std::memcmp(type, "iTXt", 4) == 0) {
            // Copies the run before the chunk, then moves kept past it. A text chunk of 100 data
            // bytes at position 33 copies everything from kept up to 33 and sets kept to 33 + 12 +
            // 100 = 145.
            out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(kept),
                       bytes.begin() + static_cast<std::ptrdiff_t>(pos));
            kept = pos + 12 + len;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        pos += 12 + len;
    }
    // Removing a chunk puts kept beyond the signature, so zero means nothing was removed and the
    // caller can use its own bytes without a copy.
    if (kept == 0)
        return {};
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(kept), bytes.end());
    return out;
}

}  // namespace

std::optional<cv::Mat> imread_unicode(const std::string& path)
{
    return decode_image_bytes(read_file_bytes(path));
}

std::optional<cv::Mat> decode_image_bytes(const std::vector<uchar>& bytes)
{
    // The probe must come before the decoder, which would otherwise allocate whatever size the
    // header claims.
    const std::optional<ImageProbe> probe = probe_image(bytes);
    if (!probe || !plausible_image_size(*probe, bytes.size()) || !jpeg_scans_admitted(*probe))
        return std::nullopt;
    const std::vector<uchar> without_text =
        probe->kind == ImageKind::Png ? png_without_text(bytes) : std::vector<uchar>{};
    cv::Mat img;
    try {
        img = cv::imdecode(without_text.empty() ? bytes : without_text, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        return std::nullopt;  // damaged data the decoder refused loudly
    }
    // More pixels (or bytes, where they were counted) than the header
    // announced means the check above read another header than the decoder
    // did; refuse rather than trust it.
    if (img.empty() || std::uint64_t(img.cols) * std::uint64_t(img.rows) > probe->width * probe->height)
        return std::nullopt;
    // Zero means the probe did not count the bytes. For TIFF the bound includes the strip or tile
    // buffer as well as the image.
    if (probe->decoded_bytes != 0 && std::uint64_t(img.total()) * img.elemSize() > probe->decoded_bytes)
        return std::nullopt;
    return img;
}

std::string path_extension(const std::string& path)
{
    const std::string name = last_component(path);
    // Skipping the leading dots first makes ".hidden" have no extension, while "..a.b" still gives
    // ".b".
    const auto first = name.find_first_not_of('.');
    if (first == std::string::npos)
        return {};
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot < first)
        return {};
    return name.substr(dot);
}

std::string source_base(const std::string& path)
{
    std::string p = path;
    // Stops at one character so that the root "/" survives. Without the trimming, "run.ser/" would
    // have an empty last component and keep its extension.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    std::error_code ec;
    // With the error code a failed lookup does not throw; the path is then treated as a file and
    // loses its extension.
    if (std::filesystem::is_directory(std::filesystem::path(p), ec))
        return p;
    return p.substr(0, p.size() - path_extension(p).size());
}

std::vector<int> encode_params(const std::string& ext, double jpeg_quality, bool jpeg_small)
{
    std::vector<int> params;
    const std::string low = to_lower_ascii(ext);
    if (low == ".jpg" || low == ".jpeg") {
        // The fraction is cut, not rounded: 97.9 encodes at 97.
        params = {cv::IMWRITE_JPEG_QUALITY, static_cast<int>(std::trunc(jpeg_quality))};
        if (jpeg_small) {
            // Both options only pack the same coefficients more tightly, so the file shrinks
            // without further loss.
            params.insert(params.end(), {cv::IMWRITE_JPEG_OPTIMIZE, 1});
            params.insert(params.end(), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
        }
    } else if (low == ".tif" || low == ".tiff") {
        // OpenCV's default for three float channels is the lossy LogLuv
        // coding; LZW keeps every value of every depth.
        params = {cv::IMWRITE_TIFF_COMPRESSION, 5};
    }
    return params;
}

void imwrite_unicode(const std::string& path, const cv::Mat& img, double jpeg_quality, bool jpeg_small)
{
    std::string ext = path_extension(path);
    if (ext.empty())
        ext = ".png";
    std::vector<uchar> buf;
    // Encoding ends before the target is touched, so a refused image leaves an existing file
    // alone.
    if (!cv::imencode(ext, img, buf, encode_params(ext, jpeg_quality, jpeg_small)))
        throw UserError("No se ha podido codificar la imagen.");
    replace_file(path, buf.data(), buf.size());
}

cv::Mat read_image_float(const std::string& path)
{
    if (has_ext(path, FITS_EXT))
        return read_fits(path);
    if (has_ext(path, RAW_EXT))
        return read_raw(path);
    const std::vector<uchar> bytes = read_file_bytes(path);
    const std::optional<cv::Mat> dec = decode_image_bytes(bytes);
    if (!dec) {
        std::string text = "No se ha podido leer la imagen: " + last_component(path);
        // decode_image_bytes gives no reason, so the header is probed again to find one. The order
        // of the tests matters: plausible_image_size also rejects a refused compression, and
        // jpeg_scans_admitted also rejects too many scans, so the narrower reason is asked first.
        const std::optional<ImageProbe> probe = probe_image(bytes);
        if (probe && !probe->refused_compression.empty())
            text += ". El TIFF usa una compresión que el programa no lee (" + probe->refused_compression + ").";
        else if (probe && !plausible_image_size(*probe, bytes.size()))
            text += ". El archivo declara una imagen mucho mayor de lo que su tamaño permite.";
        else if (probe && probe->scans > JPEG_MAX_SCANS)
            text += ". El JPEG tiene " + fmt_int(static_cast<long long>(probe->scans)) +
                    " pasadas y el programa lee como mucho " + fmt_int(static_cast<long long>(JPEG_MAX_SCANS)) + ".";
        else if (probe && !jpeg_scans_admitted(*probe)) {
            // The count is in tenths and printed with a decimal comma: 125 reads "12,5" and 120
            // reads "12".
            const auto tenths = static_cast<long long>(probe->pass_tenths);
            text += ". Las pasadas del JPEG recorren la imagen " + fmt_int(tenths / 10) +
                    (tenths % 10 != 0 ? "," + fmt_int(tenths % 10) : "") + " veces y el programa lee como mucho " +
                    fmt_int(static_cast<long long>(JPEG_MAX_PASSES)) + ".";
        }
        throw UserError(text);
    }
    cv::Mat a = *dec;
    if (a.channels() == 4 || a.channels() == 2) {
        // Alpha is dropped; a grey image with alpha keeps its grey plane.
        const int keep = a.channels() == 4 ? 3 : 1;
        cv::Mat out(a.rows, a.cols, CV_MAKETYPE(a.depth(), keep));
        std::vector<int> pairs;
        for (int c = 0; c < keep; ++c)
            pairs.insert(pairs.end(), {c, c});
        // The pairs map each source channel to the same output channel, 0-0, 1-1, 2-2 for colour;
        // mixChannels does not allocate, so out is made beforehand.
        cv::mixChannels(&a, 1, &out, 1, pairs.data(), static_cast<std::size_t>(keep));
        a = out;
    }
    cv::Mat f = to_float_samples(a);
    if (f.channels() == 3 && channels_equal(f)) {
        cv::Mat g;
        cv::extractChannel(f, g, 0);
        f = g;
    }
    if (!f.isContinuous())
        f = f.clone();
    return f;
}

bool natural_name_less(const std::string& a, const std::string& b)
{
    // Both keys are built on every call; list_image_files stores them beside the paths so that its
    // sort does not rebuild them.
    return key_less(natural_key(a), natural_key(b));
}

std::vector<std::string> list_image_files(const std::string& folder)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        throw std::system_error(ec, folder);
    struct Item {
        std::string path;
        NaturalKey key;
    };
    std::vector<Item> items;
    const bool has_sep = !folder.empty() && folder.back() == '/';
    for (const fs::directory_iterator end; it != end;) {
        const std::string name = it->path().filename().string();
        // The name is tested first, so the file system is asked only about likely images.
        if (has_ext(name, IMG_SEQ_EXT) && !name.empty() && name[0] != '.') {
            std::string joined = folder.empty() ? name : folder + (has_sep ? "" : "/") + name;
            // A separate code, because a failure on one entry, such as a dangling link, only
            // leaves that entry out, while a failure in ec ends the listing.
            std::error_code ec2;
            if (fs::is_regular_file(joined, ec2))
                items.push_back({std::move(joined), natural_key(name)});
        }
        // A failure part-way (the folder's device gone) is the listing's too.
        it.increment(ec);
        if (ec)
            throw std::system_error(ec, folder);
    }
    // Names with equal keys, such as "A.png" and "a.png", keep the order in which the folder gave
    // them.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& x, const Item& y) { return key_less(x.key, y.key); });
    std::vector<std::string> out;
    out.reserve(items.size());
    for (auto& item : items)
        out.push_back(std::move(item.path));
    return out;
}

cv::Mat fit_to_shape(const cv::Mat& img, const FrameShape& shape)
{
    cv::Mat f;
    // Only the type changes here, with no scaling: an 8-bit 255 becomes 255.0, not 1.
    if (img.depth() == CV_32F)
        f = img;
    else
        img.convertTo(f, CV_32F);
    // The channel count changes, so the result gets new memory and the caller's pixels stay
    // untouched even where f shares them.
    if (f.channels() == 4)
        cv::cvtColor(f, f, cv::COLOR_BGRA2BGR);
    if (shape.three_d() && f.channels() == 1) {
        cv::Mat c;
        cv::merge(std::vector<cv::Mat>{f, f, f}, c);
        f = c;
    } else if (!shape.three_d() && f.channels() == 3) {
        f = to_gray(f);
    }
    const int H = shape.height, W = shape.width, h = f.rows, w = f.cols;
    if (h == H && w == W)
        return f.isContinuous() ? f : f.clone();
    cv::Mat out = cv::Mat::zeros(H, W, f.type());
    // Each axis is cropped or padded on its own. Fitting 100 rows to 60 skips 20 at the top (sy =
    // 20, dy = 0); fitting 50 columns to 80 starts them at dx = 15. With an odd difference the
    // extra row or column falls at the bottom or right.
    const int sy = std::max(0, (h - H) / 2), sx = std::max(0, (w - W) / 2);
    const int dy = std::max(0, (H - h) / 2), dx = std::max(0, (W - w) / 2);
    const int ch = std::min(h, H), cw = std::min(w, W);
    // Both rectangles have the same size, so copyTo writes into out itself instead of allocating a
    // new matrix and leaving out black.
    f(cv::Rect(sx, sy, cw, ch)).copyTo(out(cv::Rect(dx, dy, cw, ch)));
    return out;
}

std::string mtime_utc_text(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    std::tm tm {};
    const std::time_t t = st.st_mtime;
    // gmtime_r fills the local tm, where gmtime would use a buffer shared between threads.
    if (!::gmtime_r(&t, &tm))
        return {};
    char buf[64];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        return {};
    return buf;
}

}  // namespace brennic::sources
