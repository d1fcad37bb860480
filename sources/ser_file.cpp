/*
 * Reads SER recordings: the constructor parses and checks the header, works out how many whole
 * frames the file holds, maps that range and settles the byte order of two-byte samples. Frame
 * reads start at frame_ptr, which checks the index and the file's present size before giving out a
 * pointer into the mapping. Samples become floats through tables, and uncalibrated Bayer frames
 * are demosaiced in strips that reuse one set of buffers. A calibration takes another path,
 * because it is applied to the float mosaic before demosaicing.
 */
#include "sources/ser_file.h"

#include "core/errors.h"
#include "core/posix_file.h"
#include "sources/calibration.h"
#include "sources/pixels.h"

#include <opencv2/imgproc.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <system_error>

namespace brennic::sources {

namespace {

// Shared by the short file, the wrong signature and the impossible frame size.
constexpr const char* BAD_HEADER = "El archivo no es un SER válido (cabecera incorrecta).";
// Larger sides are no camera's and would overflow per-row sample counts.
constexpr int MAX_SIDE = 1 << 20;

// Built byte by byte, so neither the host's byte order nor alignment matters; the header's fields
// start at offsets such as 14 that are no multiple of four. The shifts are done unsigned, which
// keeps a set top bit well defined.
std::int32_t le32(const std::uint8_t* p)
{
    const std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                            std::uint32_t(p[3]) << 24;
    return static_cast<std::int32_t>(v);
}

// Starts at the highest byte, p[7], and shifts it up as the lower ones follow.
std::int64_t le64(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (int k = 7; k >= 0; --k)
        v = v << 8 | p[k];
    return static_cast<std::int64_t>(v);
}

// Blanks as Latin-1 has them, with the separators 0x1C to 0x1F, the next-line control 0x85 and the
// no-break space 0xA0 included.
bool is_header_space(std::uint8_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
}

// Header text field: up to the first NUL, Latin-1, blanks stripped.
std::string txt(const std::uint8_t* header, int a, int b)
{
    int end = a;
    while (end < b && header[end] != 0)
        ++end;
    int s = a;
    while (s < end && is_header_space(header[s]))
        ++s;
    while (end > s && is_header_space(header[end - 1]))
        --end;
    std::string out;
    for (int k = s; k < end; ++k) {
        const std::uint8_t c = header[k];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A Latin-1 byte from 0x80 up is its own code point and takes two bytes in UTF-8: 0xE9
            // becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Exact v / 255 and v / 65535 in single precision, as tables.
const std::array<float, 256>& lut8()
{
    // A local static is filled on first use, and the language makes simultaneous first calls wait
    // for it.
    static const auto t = [] {
        std::array<float, 256> a {};
        for (int v = 0; v < 256; ++v)
            a[v] = static_cast<float>(v) / 255.0f;
        return a;
    }();
    return t;
}

const std::vector<float>& lut16()
{
    static const auto t = [] {
        std::vector<float> a(65536);
        for (int v = 0; v < 65536; ++v)
            a[v] = static_cast<float>(v) / 65535.0f;
        return a;
    }();
    return t;
}

// The bytes 0x12 0x34 give 0x1234 when big is set and 0x3412 otherwise.
inline std::uint16_t sample16(const std::uint8_t* p, bool big)
{
    return big ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

// Rows [from, from + out.rows) of a 16-bit BGR image as v / 65535 into out.
void bgr16_to_float(const cv::Mat& bgr16, int from, cv::Mat& out)
{
    const float* t16 = lut16().data();
    const int n = out.cols * 3;
    for (int y = 0; y < out.rows; ++y) {
        const auto* s = bgr16.ptr<std::uint16_t>(from + y);
        float* d = out.ptr<float>(y);
        for (int x = 0; x < n; ++x)
            d[x] = t16[s[x]];
    }
}

// One inner row of the bilinear demosaicing of a 16-bit mosaic, with
// OpenCV's integer rounding, as three planes of v / 65535: `x` the colour
// of the row's non-green sites, `y` the other one, green at the columns of
// parity gx. The edge columns repeat their neighbours, as OpenCV's do.
__attribute__((target_clones("avx2", "default")))
void demosaic_row(const std::uint16_t* __restrict u, const std::uint16_t* __restrict m,
                  const std::uint16_t* __restrict d, int W, int gx, float* __restrict px, float* __restrict pg,
                  float* __restrict py)
{
    // Columns c - 1 and c + 1 are read, so the loop keeps off both edges, and the caller must give
    // a width of at least 3 for the edge copies below to have a source.
    for (int c = 1; c < W - 1; ++c) {
        const int self = m[c];
        // The added 1 rounds halves up, as the added 2 does in the means of four: 10 and 13 give
        // 24 >> 1 = 12.
        const int h2 = (m[c - 1] + m[c + 1] + 1) >> 1;
        const int v2 = (u[c] + d[c] + 1) >> 1;
        const int x4 = (u[c] + d[c] + m[c - 1] + m[c + 1] + 2) >> 2;
        const int d4 = (u[c - 1] + u[c + 1] + d[c - 1] + d[c + 1] + 2) >> 2;
        // Masks rather than branches, so that the loop vectorises.
        const int g = -(((c ^ gx) & 1) ^ 1);  // all ones at green sites
        // At a green site the row's colour is the mean of left and right and the other colour that
        // of above and below. At a non-green site the sample itself is kept, green is the mean of
        // the four adjacent samples and the other colour that of the four diagonal ones.
        px[c] = static_cast<float>((h2 & g) | (self & ~g)) / 65535.0f;
        pg[c] = static_cast<float>((self & g) | (x4 & ~g)) / 65535.0f;
        py[c] = static_cast<float>((v2 & g) | (d4 & ~g)) / 65535.0f;
    }
    for (float* p : {px, pg, py}) {
        p[0] = p[1];
        p[W - 1] = p[W - 2];
    }
}

#if defined(__x86_64__)
// OpenCV's float BGR-to-grey of whole eight-pixel groups from three planes:
// fused products, as its AVX2 code computes them.
__attribute__((target("avx2,fma")))
void gray_vectors(const float* b, const float* g, const float* r, int n, float* out)
{
    const __m256 cb = _mm256_set1_ps(0.114f), cg = _mm256_set1_ps(0.587f), cr = _mm256_set1_ps(0.299f);
    for (int x = 0; x + 8 <= n; x += 8) {
        // The blue product is rounded by itself, then green and red are fused in. Another order
        // can change the last bit of a result, and own_gray_matches_opencv would then turn this
        // path off.
        __m256 v = _mm256_mul_ps(_mm256_loadu_ps(b + x), cb);
        v = _mm256_fmadd_ps(_mm256_loadu_ps(g + x), cg, v);
        v = _mm256_fmadd_ps(_mm256_loadu_ps(r + x), cr, v);
        _mm256_storeu_ps(out + x, v);
    }
}
#else
// Exists so that gray_from_planes compiles on other processors; there own_gray_matches_opencv
// returns false and demosaic_strip does not come here.
void gray_vectors(const float*, const float*, const float*, int, float*) {}
#endif

// Grey of planar B, G, R rows into `out` (same size): the eight-pixel groups
// by gray_vectors, the last width % 8 pixels of each row by OpenCV itself,
// where its own row conversion puts them too.
void gray_from_planes(const cv::Mat (&planes)[3], cv::Mat& out)
{
    // A width of 43 gives n8 = 40 and leaves a tail of 3 pixels.
    const int W = out.cols, n8 = W / 8 * 8;
    for (int y = 0; y < out.rows; ++y)
        gray_vectors(planes[0].ptr<float>(y), planes[1].ptr<float>(y), planes[2].ptr<float>(y), n8,
                     out.ptr<float>(y));
    if (n8 == W)
        return;
    cv::Mat tail[3];
    for (int c = 0; c < 3; ++c)
        tail[c] = planes[c].colRange(n8, W);
    cv::Mat bgr, g;
    cv::merge(tail, 3, bgr);
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    g.copyTo(out.colRange(n8, W));
}

// The vectors reproduce OpenCV's internals: checked once against OpenCV
// itself, at widths that reach every group and tail case; OpenCV converts
// whole rows when they differ.
bool own_gray_matches_opencv()
{
#if defined(__x86_64__)
    // Tested on the first call and remembered for the life of the process.
    static const bool ok = [] {
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
            return false;
        cv::RNG rng(11);
        // Widths 1 to 40 cover zero to five vector groups, with tails of 0 to 7 pixels.
        for (int w = 1; w <= 40; ++w) {
            cv::Mat bgr(5, w, CV_32FC3), want, planes[3];
            rng.fill(bgr, cv::RNG::UNIFORM, 0.0, 1.0);
            cv::cvtColor(bgr, want, cv::COLOR_BGR2GRAY);
            cv::split(bgr, planes);
            cv::Mat got(5, w, CV_32FC1);
            gray_from_planes(planes, got);
            // Equality is by bits, with no tolerance. One memcmp can span all rows because newly
            // created matrices have no gaps between them.
            if (std::memcmp(want.data, got.data, want.total() * sizeof(float)) != 0)
                return false;
        }
        return true;
    }();
    return ok;
#else
    return false;
#endif
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d)
{
    // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of the counted year.
    // Day 0 of 1970 becomes 719468: era 4, day 135080 of the era, year 369 of it, thus 1969, and
    // day 306 of that year.
    z += 719468;
    // An era is 400 years or 146097 days. The correction for negative z makes the division round
    // down instead of towards zero.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Continuing the example, day 306 gives mp = 10 and d = 1, so m
    // = 1, and the step for January and February raises 1969 to 1970.
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    if (m <= 2)
        ++y;
}

}  // namespace

// If mmap fails the constructor throws before any member owns something, so nothing is left to
// release. The length must not be zero, which mmap refuses.
MappedFile::MappedFile(int fd, std::size_t length, const std::string& path)
{
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        throw_errno(errno, path);
    data_ = static_cast<const std::uint8_t*>(p);
    size_ = length;
    // The mapping outlives the caller's descriptor, but covers needs one to ask for the size, so a
    // duplicate is kept. If duplication fails, fd_ is negative and covers can no longer notice a
    // shortened file.
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

MappedFile::~MappedFile()
{
    if (data_)
        ::munmap(const_cast<std::uint8_t*>(data_), size_);
    if (fd_ >= 0)
        ::close(fd_);
}

// The source is left empty, so its destructor neither unmaps nor closes what now belongs to this
// object.
MappedFile::MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_), fd_(o.fd_)
{
    o.data_ = nullptr;
    o.size_ = 0;
    o.fd_ = -1;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept
{
    // Without this test a self-move would unmap the data and then keep the dead pointer.
    if (this != &o) {
        if (data_)
            ::munmap(const_cast<std::uint8_t*>(data_), size_);
        if (fd_ >= 0)
            ::close(fd_);
        data_ = o.data_;
        size_ = o.size_;
        fd_ = o.fd_;
        o.data_ = nullptr;
        o.size_ = 0;
        o.fd_ = -1;
    }
    return *this;
}

// Touching a mapped page that lies wholly past the end of a shortened file raises SIGBUS, so the
// size is asked anew on each call rather than taken from the mapping.
bool MappedFile::covers(std::size_t end) const
{
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        return true;  // nothing to tell: trust the size checked at open
    return static_cast<std::uint64_t>(st.st_size) >= end;
}

// A tick is a tenth of a microsecond, counted from 0001-01-01. Zero and negative counts, as well
// as years after 9999, give an empty string, which info leaves out.
std::string _ticks_to_str(std::int64_t ticks)
{
    if (ticks <= 0)
        return {};
    const double us_d = std::nearbyint(static_cast<double>(ticks) / 10.0);
    if (!(us_d < 9.3e17))
        return {};
    const auto us = static_cast<std::int64_t>(us_d);
    const std::int64_t secs = us / 1000000;
    const std::int64_t days = secs / 86400;
    // The seconds within the day; 3725 prints as 01:02:05.
    const std::int64_t sod = secs % 86400;
    std::int64_t y = 0;
    int m = 0, d = 0;
    civil_from_days(days - 719162, y, m, d);  // 719162 days from 0001-01-01 to 1970-01-01
    if (y > 9999)
        return {};
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d UTC", static_cast<long long>(y), m, d,
                  static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
    return buf;
}

// The order of steps matters: the sides are checked before they are multiplied, the frame count is
// known before the mapping is made, and byte-order detection comes last because it reads a mapped
// frame. Any failure throws, so a constructed object has at least one frame.
SerFile::SerFile(const std::string& path_, const std::string& endian)
{
    path = path_;
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0)
        throw_errno(errno, path);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0)
        throw_errno(errno, path);
    if (S_ISDIR(st.st_mode))
        throw_errno(EISDIR, path);

    std::uint8_t h[HEADER_SIZE];
    std::size_t got = 0;
    // pread may deliver fewer bytes than asked or be interrupted by a signal, so it is repeated
    // until the header is full or the file ends.
    while (got < sizeof h) {
        const ssize_t n = ::pread(f.fd, h + got, sizeof h - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno(errno, path);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof h || std::memcmp(h, "LUCAM-RECORDER", 14) != 0)
        throw UserError(BAD_HEADER);

    lu_id = le32(h + 14);
    color_id = le32(h + 18);
    little_flag = le32(h + 22);
    width = le32(h + 26);
    height = le32(h + 30);
    depth = le32(h + 34);
    const std::int32_t header_count = le32(h + 38);
    observer = txt(h, 42, 82);
    instrument = txt(h, 82, 122);
    telescope = txt(h, 122, 162);
    date_utc = _ticks_to_str(le64(h + 170));

    if (color_name(color_id).empty())
        throw UserError("ColorID " + std::to_string(color_id) + " no soportado.");
    if (width <= 0 || height <= 0 || width > MAX_SIDE || height > MAX_SIDE)
        throw UserError(BAD_HEADER);

    planes = (color_id == 100 || color_id == 101) ? 3 : 1;
    // A depth of 9 or more takes two bytes per sample, so 12-bit data is stored in 16-bit units.
    bps = depth <= 8 ? 1 : 2;
    bayer_ = BAYER_CODES.count(color_id) > 0;
    is_color = planes == 3 || bayer_;
    frame_bytes = std::int64_t(width) * height * planes * bps;  // at most 6 * 2^40

    const std::int64_t data_bytes = std::int64_t(st.st_size) - HEADER_SIZE;
    // The division drops an incomplete last frame: with 307200 bytes per frame, 1000000 data bytes
    // hold 3 frames.
    std::int64_t available = data_bytes > 0 ? data_bytes / frame_bytes : 0;
    if (available > INT_MAX)
        available = INT_MAX;
    // The header's count is taken if it is positive and the file holds that many frames; a zero or
    // too large count gives way to what is really there.
    const std::int64_t count = (header_count > 0 && header_count <= available) ? header_count : available;
    if (count <= 0)
        throw UserError("El archivo SER no contiene ningún fotograma.");
    n_frames = static_cast<int>(count);

    // Maps from the file's start, header included, to the end of the last counted frame, so
    // anything after the frames stays outside.
    map_ = MappedFile(f.fd, static_cast<std::size_t>(HEADER_SIZE + count * frame_bytes), path);

    // One-byte samples have no order and stay false. For two-byte samples the endian argument
    // decides, or with "auto" the pixels do; little_flag is stored but not consulted here.
    big_endian = false;
    if (bps == 2)
        big_endian = endian == "auto" ? _detect_big_endian() : endian == "big";
}

// The index counts from 0, while the message counts from 1. The pointer leads into the mapping and
// must not be used after this object is gone.
const std::uint8_t* SerFile::frame_ptr(int i) const
{
    if (i < 0 || i >= n_frames)
        throw UserError("El fotograma " + std::to_string(i + 1) + " no existe: la grabación tiene " +
                        std::to_string(n_frames) + " fotogramas.");
    const std::int64_t offset = HEADER_SIZE + std::int64_t(i) * frame_bytes;
    if (!map_.covers(static_cast<std::size_t>(offset + frame_bytes)))
        throw UserError("El archivo SER se ha acortado mientras estaba abierto: vuelve a abrirlo.");
    return map_.data() + offset;
}

// A copy that stays valid independently of the mapping.
std::vector<std::uint8_t> SerFile::_raw_bytes(int i) const
{
    const std::uint8_t* p = frame_ptr(i);
    return std::vector<std::uint8_t>(p, p + frame_bytes);
}

// Neighbouring pixels tend to be alike, so the right byte order gives the smaller sum of
// differences. The values 0x0100 and 0x0101 differ by 1, but with their bytes swapped, as 0x0001
// and 0x0101, by 256. A tie counts as little-endian.
bool SerFile::_detect_big_endian() const
{
    const std::uint8_t* p = frame_ptr(n_frames / 2);
    // The middle frame is sampled, and at most its first two million samples.
    const std::int64_t ns = std::min<std::int64_t>(frame_bytes / 2, 2000000);
    if (ns < 2)
        return false;
    double le = 0.0, be = 0.0;
    float prev_le = sample16(p, false), prev_be = sample16(p, true);
    for (std::int64_t k = 1; k < ns; ++k) {
        const float a = sample16(p + 2 * k, false);
        const float b = sample16(p + 2 * k, true);
        le += std::fabs(a - prev_le);
        be += std::fabs(b - prev_be);
        prev_le = a;
        prev_be = b;
    }
    return be < le;  // equal counts of differences: the sums compare as the means
}

// Calibration and demosaicing are left out: a Bayer frame comes back as its one-channel mosaic,
// and three-plane frames come back in B, G, R order whichever way they are stored.
cv::Mat SerFile::get_raw_frame(int i) const
{
    const std::uint8_t* src = frame_ptr(i);
    cv::Mat out(height, width, planes == 3 ? CV_32FC3 : CV_32FC1);
    const bool swap = planes == 3 && color_id == 100;  // stored R, G, B
    const std::size_t row_samples = std::size_t(width) * planes;
    const std::size_t row_bytes = row_samples * bps;
    const auto& t8 = lut8();
    const float* t16 = lut16().data();
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* s = src + std::size_t(y) * row_bytes;
        float* d = out.ptr<float>(y);
        if (bps == 1) {
            if (swap) {
                for (int x = 0; x < width; ++x) {
                    d[3 * x] = t8[s[3 * x + 2]];
                    d[3 * x + 1] = t8[s[3 * x + 1]];
                    d[3 * x + 2] = t8[s[3 * x]];
                }
            } else {
                for (std::size_t x = 0; x < row_samples; ++x)
                    d[x] = t8[s[x]];
            }
        } else {
            const bool big = big_endian;
            if (swap) {
                for (int x = 0; x < width; ++x) {
                    // A pixel takes six bytes, with blue at offset 4, green at 2 and red at 0.
                    d[3 * x] = t16[sample16(s + 6 * x + 4, big)];
                    d[3 * x + 1] = t16[sample16(s + 6 * x + 2, big)];
                    d[3 * x + 2] = t16[sample16(s + 6 * x, big)];
                }
            } else if (big) {
                for (std::size_t x = 0; x < row_samples; ++x)
                    d[x] = t16[sample16(s + 2 * x, true)];
            } else {
                for (std::size_t x = 0; x < row_samples; ++x)
                    d[x] = t16[sample16(s + 2 * x, false)];
            }
        }
    }
    return out;
}

namespace {
constexpr int BAYER_STRIP = 32;  // rows: a strip's buffers stay in the caches
}

// Bilinear demosaicing reads the rows above and below, so the frame is made
// in strips of rows that stay in the caches, each from the mosaic rows it
// needs. Every sample gets the bits of one OpenCV demosaicing of the whole
// 16-bit mosaic, the copied edge rows and columns included, and the grey is
// converted a row at a time either way.
struct SerFile::BayerStrip {
    // Mat::create keeps its memory when size and type are unchanged, so full strips after the
    // first reuse these buffers. rows serves when the caller wants no colour output.
    cv::Mat mosaic16, bgr16, planes[3], rows;
};

// `src` is the start of the whole frame, not of the strip. Either output may be null; one that is
// given must already have y1 - y0 rows of the frame's width and the right type, because it is a
// view into the caller's image and a reallocation would detach it.
void SerFile::demosaic_strip(const std::uint8_t* src, int y0, int y1, BayerStrip& t, cv::Mat* frame_rows,
                             cv::Mat* gray_rows) const
{
    const int H = height, W = width;
    const std::size_t row_bytes = std::size_t(W) * bps;
    // Site colours of the pattern's 2 x 2 cell, B = 0, G = 1, R = 2.
    static const std::map<int, std::array<int, 4>> cells = {
        {8, {2, 1, 1, 0}}, {9, {1, 2, 0, 1}}, {10, {1, 0, 2, 1}}, {11, {0, 1, 1, 2}}};
    // An id that is in BAYER_CODES needs its cell in this table too, or at() throws.
    const std::array<int, 4>& cell = cells.at(color_id);
    // Frames smaller than the inner rows and columns need OpenCV's own edge rules.
    const bool own = W >= 3 && H >= 3;
    // Own rows: the neighbours of the inner rows the strip's rows come from;
    // OpenCV's: two more rows on either side, so that the strip starts on the
    // pattern's phase.
    const int a = own ? std::clamp(y0, 1, H - 2) - 1 : std::max(0, y0 - 2);
    // With H = 100, rows 32 to 63 need mosaic rows 31 to 64, so a = 31 and b = 65. The last strip,
    // rows 96 to 99, gets a = 95 and b = 100.
    const int b = own ? std::clamp(y1 - 1, 1, H - 2) + 2 : std::min(H, y1 + 2);
    // v / 255 quantised to 16 bits is exactly v * 257, and a 16-bit sample
    // comes back as itself.
    t.mosaic16.create(b - a, W, CV_16UC1);
    for (int y = a; y < b; ++y) {
        const std::uint8_t* s = src + std::size_t(y) * row_bytes;
        auto* d = t.mosaic16.ptr<std::uint16_t>(y - a);
        if (bps == 1)
            for (int x = 0; x < W; ++x)
                d[x] = static_cast<std::uint16_t>(s[x] * 257);
        else
            for (int x = 0; x < W; ++x)
                d[x] = sample16(s + 2 * x, big_endian);
    }
    if (!frame_rows)
        t.rows.create(y1 - y0, W, CV_32FC3);
    cv::Mat& rows = frame_rows ? *frame_rows : t.rows;
    if (own) {
        for (cv::Mat& p : t.planes)
            p.create(y1 - y0, W, CV_32FC1);
        for (int y = y0; y < y1; ++y) {
            // The first and last rows repeat their neighbours.
            const int r = std::clamp(y, 1, H - 2);
            // Parity is taken from the frame's row number, not the buffer's, so the pattern keeps
            // its phase whatever row the strip starts on.
            const int p = r & 1;
            const int gx = cell[std::size_t(2 * p)] == 1 ? 0 : 1;
            // The colour that shares the row with green; 2 - x below is the remaining one. For id
            // 8, even rows have green at odd columns and x = 2, red, while odd rows have green at
            // even columns and x = 0, blue.
            const int x = cell[std::size_t(2 * p + (1 - gx))];
            demosaic_row(t.mosaic16.ptr<std::uint16_t>(r - 1 - a), t.mosaic16.ptr<std::uint16_t>(r - a),
                         t.mosaic16.ptr<std::uint16_t>(r + 1 - a), W, gx, t.planes[x].ptr<float>(y - y0),
                         t.planes[1].ptr<float>(y - y0), t.planes[2 - x].ptr<float>(y - y0));
        }
        // Grey comes straight from the planes, and the interleaved image is built only if the
        // caller asked for it.
        if (gray_rows && own_gray_matches_opencv()) {
            gray_from_planes(t.planes, *gray_rows);
            if (frame_rows)
                cv::merge(t.planes, 3, rows);
            return;
        }
        // Grey is still to be made by OpenCV, or was not wanted, so the interleaved rows are
        // needed in either case.
        cv::merge(t.planes, 3, rows);
    } else {
        cv::cvtColor(t.mosaic16, t.bgr16, BAYER_CODES.at(color_id));
        // The converted image starts at row a, so y0 - a skips the extra rows above the strip.
        bgr16_to_float(t.bgr16, y0 - a, rows);
    }
    if (gray_rows)
        cv::cvtColor(rows, *gray_rows, cv::COLOR_BGR2GRAY);
}

// frame_ptr comes first, so a bad index or a shortened file throws before either output is
// touched.
void SerFile::demosaic(int i, cv::Mat* frame, cv::Mat* gray) const
{
    const std::uint8_t* src = frame_ptr(i);
    if (frame)
        frame->create(height, width, CV_32FC3);
    if (gray)
        gray->create(height, width, CV_32FC1);
    BayerStrip t;
    for (int y0 = 0; y0 < height; y0 += BAYER_STRIP) {
        const int y1 = std::min(height, y0 + BAYER_STRIP);
        // rowRange makes a header that shares the image's pixels, so what the strip writes lands
        // in the caller's image.
        cv::Mat f = frame ? frame->rowRange(y0, y1) : cv::Mat();
        cv::Mat g = gray ? gray->rowRange(y0, y1) : cv::Mat();
        demosaic_strip(src, y0, y1, t, frame ? &f : nullptr, gray ? &g : nullptr);
    }
}

// Grey rows of an uncalibrated Bayer frame, a strip at a time.
class SerFile::BayerGrayRows final : public GrayRows {
public:
    // Keeps a reference and a pointer into the mapping, so the SerFile must outlive this reader.
    BayerGrayRows(const SerFile& ser, int i) : ser_(ser), src_(ser.frame_ptr(i)) {}

    void row(int y, int x0, int n, float* out) override
    {
        // gray_ has no rows at first, so the first call converts a strip. Row 70 loads the strip
        // that starts at 64. One strip is held at a time: going down the image converts each once,
        // while jumping back converts again.
        if (y < y0_ || y >= y0_ + gray_.rows) {
            y0_ = y / BAYER_STRIP * BAYER_STRIP;
            const int y1 = std::min(ser_.height, y0_ + BAYER_STRIP);
            gray_.create(y1 - y0_, ser_.width, CV_32FC1);
            ser_.demosaic_strip(src_, y0_, y1, strip_, nullptr, &gray_);
        }
        std::copy_n(gray_.ptr<float>(y - y0_) + x0, n, out);
    }

private:
    const SerFile& ser_;
    const std::uint8_t* src_;
    BayerStrip strip_;
    cv::Mat gray_;
    int y0_ = 0;
};

// Null means that this frame has no row-wise grey: it is not Bayer, or a calibration has to be
// applied to its mosaic first.
std::unique_ptr<GrayRows> SerFile::gray_rows(int i) const
{
    if (!bayer_ || calib())
        return nullptr;
    return std::make_unique<BayerGrayRows>(*this, i);
}

cv::Mat SerFile::get_frame(int i) const
{
    // Fetched once, so the test and the use below see the same calibration.
    const auto cal = calib();
    if (!bayer_) {
        cv::Mat f = get_raw_frame(i);
        return cal ? cal->apply(f) : f;
    }
    cv::Mat out;
    if (!cal) {
        demosaic(i, &out, nullptr);
        return out;
    }
    cv::Mat bgr16;
    // Calibration acts on the mosaic, while a sample still belongs to one sensor site. to_u16 then
    // clips to [0, 1] and rounds to the 16 bits that the demosaicing takes.
    cv::cvtColor(to_u16(cal->apply(get_raw_frame(i))), bgr16, BAYER_CODES.at(color_id));
    out.create(height, width, CV_32FC3);
    bgr16_to_float(bgr16, 0, out);
    return out;
}

// The short way skips the colour image, which is never built whole.
cv::Mat SerFile::get_gray(int i) const
{
    if (!bayer_ || calib())
        return FrameSource::get_gray(i);
    cv::Mat g;
    demosaic(i, nullptr, &g);
    return g;
}

// Both images come from a single demosaicing pass.
void SerFile::get_frame_and_gray(int i, cv::Mat& frame, cv::Mat& gray) const
{
    if (!bayer_ || calib())
        return FrameSource::get_frame_and_gray(i, frame, gray);
    demosaic(i, &frame, &gray);
}

// Offers the stored bytes without a copy, valid while this object lives. Colour, Bayer and
// calibrated frames give nothing, as their grey differs from what is stored.
std::optional<StoredGray> SerFile::stored_gray(int i) const
{
    if (bayer_ || planes != 1 || calib())
        return std::nullopt;
    StoredGray g;
    g.data = frame_ptr(i);
    g.row_bytes = std::size_t(width) * bps;
    g.bytes_per_sample = bps;
    g.big_endian = big_endian;
    return g;
}

std::string SerFile::info() const
{
    const std::string sep = "  ·  ";
    std::string s = std::to_string(width) + "×" + std::to_string(height) + sep + std::to_string(depth) +
                    " bits" + sep + color_name(color_id) + sep + std::to_string(n_frames) + " fotogramas";
    // One-byte recordings show no byte order, since they have none.
    if (bps == 2)
        s += sep + (big_endian ? "big" : "little") + "-endian";
    std::string texts;
    for (const std::string* t : {&observer, &instrument, &telescope}) {
        if (t->empty())
            continue;
        // The separator goes between texts that are present, so an empty field leaves no stray
        // slash.
        if (!texts.empty())
            texts += " / ";
        texts += *t;
    }
    if (!texts.empty())
        s += "\n" + texts;
    if (!date_utc.empty())
        s += "\n" + date_utc;
    return s;
}

}  // namespace brennic::sources
