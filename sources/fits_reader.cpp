/*
 * Decodes the primary image of a FITS file into a float32 matrix. read_fits collects header cards
 * until END, checks sample type and dimensions against the file size, reads the samples in one
 * piece and decodes them from big-endian to double. It then applies BSCALE and BZERO, divides by a
 * full-scale value and turns the stored planes into interleaved rows. The order matters: the
 * stream must stand right after the header blocks when the data is read, and float data is scaled
 * before its maximum picks the divisor. Damaged or unsupported content raises UserError, a file
 * that cannot be opened std::system_error.
 */
#include "sources/fits_reader.h"

#include "core/errors.h"
#include "core/text.h"

#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <system_error>
#include <vector>

namespace brennic::sources {

namespace {

constexpr std::size_t BLOCK = 2880;
constexpr std::size_t CARD = 80;

using Header = std::map<std::string, std::string>;

// Bytes outside ASCII become one substitution character each, so a value
// keeps its column positions.
std::string ascii_text(const char* p, std::size_t n)
{
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x80)
            out += static_cast<char>(c);
        else
            out += "\xEF\xBF\xBD";
    }
    return out;
}

// The value starts at byte 10 of the card. A string is the text between its quotes; anything else
// runs up to the first slash, where the comment starts, so "16 / bits" gives "16".
std::string card_value(const char* card)
{
    const std::string text = ascii_text(card + 10, CARD - 10);
    const std::string_view t = trim(text);
    if (!t.empty() && t.front() == '\'') {
        // A doubled quote ends the value early, and a missing closing quote
        // runs to the end of the card.
        const std::string_view rest = t.substr(1);
        const auto end = rest.find('\'');
        return std::string(trim(rest.substr(0, end)));
    }
    const auto slash = text.find('/');
    return std::string(trim(std::string_view(text).substr(0, slash)));
}

// True when the block held END.
bool parse_block(const char* block, Header& header)
{
    // Cards without "= " in bytes 8 and 9, such as COMMENT, are skipped, and a repeated keyword
    // keeps its last value. Cards after END are not looked at.
    for (std::size_t c = 0; c < BLOCK / CARD; ++c) {
        const char* card = block + c * CARD;
        const std::string keyword(trim(ascii_text(card, 8)));
        if (keyword == "END")
            return true;
        if (card[8] == '=' && card[9] == ' ')
            header[keyword] = card_value(card);
    }
    return false;
}

[[noreturn]] void bad_card(const std::string& keyword)
{
    throw UserError("La cabecera del FITS no es válida (" + keyword + ").");
}

// Without a default in `missing` the keyword is mandatory and its absence throws; a value that
// does not parse throws either way.
long long int_card(const Header& h, const std::string& keyword, std::optional<long long> missing)
{
    const auto it = h.find(keyword);
    if (it == h.end()) {
        if (!missing)
            bad_card(keyword);
        return *missing;
    }
    const auto v = parse_int(it->second);
    if (!v)
        bad_card(keyword);
    return *v;
}

double real_card(const Header& h, const std::string& keyword, double missing)
{
    const auto it = h.find(keyword);
    if (it == h.end() || it->second.empty())
        return missing;
    const auto v = parse_double(it->second);
    if (!v)
        bad_card(keyword);
    return *v;
}

// Builds the value from the highest byte down in an unsigned type of the same size and then
// reinterprets the bits, so the machine's byte order plays no part: 80 00 becomes 0x8000, which is
// -32768 as int16_t.
template <typename T>
T load_be(const unsigned char* p)
{
    using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
              std::conditional_t<sizeof(T) == 2, std::uint16_t,
              std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        u = static_cast<U>((u << 8) | p[i]);
    return std::bit_cast<T>(u);
}

// `raw` must hold at least out.size() * sizeof(T) bytes; read_fits sizes both from the same n.
template <typename T>
void decode_samples(const std::vector<unsigned char>& raw, std::vector<double>& out)
{
    const std::size_t n = out.size();
    const unsigned char* p = raw.data();
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<double>(load_be<T>(p + i * sizeof(T)));
}

}  // namespace

cv::Mat read_fits(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The stream may leave errno at 0, which as an error code would mean success, hence the
    // fallback.
    if (!in)
        throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path);
    in.seekg(0, std::ios::end);
    // A failed tellg gives -1, taken as size 0, so the size check below refuses the file.
    const auto file_size = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    in.seekg(0, std::ios::beg);

    Header header;
    std::uint64_t header_bytes = 0;
    std::vector<char> block(BLOCK);
    for (;;) {
        in.read(block.data(), BLOCK);
        // Running out of file before END stops the loop here. Blocks are read whole, so after END
        // the stream stands at the first data byte.
        if (static_cast<std::size_t>(in.gcount()) < BLOCK)
            throw UserError("FITS incompleto (cabecera).");
        header_bytes += BLOCK;
        if (parse_block(block.data(), header))
            break;
    }

    const long long bitpix = int_card(header, "BITPIX", 16);
    const long long naxis = int_card(header, "NAXIS", 0);
    if (naxis < 2)
        throw UserError("El FITS no contiene una imagen 2D.");
    const long long w = int_card(header, "NAXIS1", std::nullopt);
    const long long h = int_card(header, "NAXIS2", std::nullopt);
    const long long planes = naxis >= 3 ? int_card(header, "NAXIS3", 1) : 1;
    // An empty or negative axis holds no image; the sizes must also fit the
    // image type before any product is formed.
    constexpr long long max_axis = std::numeric_limits<int>::max();
    if (w <= 0 || h <= 0 || planes <= 0)
        throw UserError("El FITS no contiene una imagen 2D.");
    if (w > max_axis || h > max_axis || planes > max_axis)
        throw UserError("FITS incompleto (datos).");

    int bytes_per_sample = 0;
    // Must accept the same types as the decoding switch below, whose default branch stands for
    // -64.
    switch (bitpix) {
    case 8: bytes_per_sample = 1; break;
    case 16: bytes_per_sample = 2; break;
    case 32: case -32: bytes_per_sample = 4; break;
    case -64: bytes_per_sample = 8; break;
    default: throw UserError("BITPIX " + fmt_int(bitpix) + " no soportado.");
    }

    // The announced data must fit in the file before anything is allocated.
    const std::uint64_t available = file_size > header_bytes ? file_size - header_bytes : 0;
    const std::uint64_t plane = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
    if (plane / static_cast<std::uint64_t>(w) != static_cast<std::uint64_t>(h))
        throw UserError("FITS incompleto (datos).");
    // The limit is in samples. Dividing instead of multiplying keeps the test from overflowing:
    // with limit 100 and plane 30, 100 / 30 gives 3, so 3 planes pass and 4 do not. plane is at
    // least 1, as both axes are positive.
    const std::uint64_t limit = available / static_cast<std::uint64_t>(bytes_per_sample);
    if (plane > limit || static_cast<std::uint64_t>(planes) > limit / plane)
        throw UserError("FITS incompleto (datos).");
    const std::uint64_t n = plane * static_cast<std::uint64_t>(planes);
    const std::uint64_t data_bytes = n * static_cast<std::uint64_t>(bytes_per_sample);

    std::vector<unsigned char> raw(data_bytes);
    in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(data_bytes));
    if (static_cast<std::uint64_t>(in.gcount()) < data_bytes)
        throw UserError("FITS incompleto (datos).");
    in.close();

    const double bzero = real_card(header, "BZERO", 0.0);
    const double bscale = real_card(header, "BSCALE", 1.0);

    std::vector<double> v(n);
    switch (bitpix) {
    case 8: decode_samples<std::uint8_t>(raw, v); break;
    case 16: decode_samples<std::int16_t>(raw, v); break;
    case 32: decode_samples<std::int32_t>(raw, v); break;
    case -32: decode_samples<float>(raw, v); break;
    default: decode_samples<double>(raw, v); break;
    }
    raw = {};
    for (double& x : v)
        x = x * bscale + bzero;

    // The divisor brings full scale to 1.0. With BITPIX 16, BZERO 32768 and BSCALE 1, a stored
    // 32767 becomes 65535 and so 1.0. For BITPIX 32 a non-zero BZERO selects the unsigned range.
    double divisor = 1.0;
    if (bitpix == 8)
        divisor = 255.0;
    else if (bitpix == 16)
        divisor = 65535.0;
    else if (bitpix == 32)
        divisor = bzero != 0.0 ? 4294967295.0 : 2147483647.0;
    else {
        // Only finite samples count: one infinity must not scale the whole
        // image down to zero.
        double m = -std::numeric_limits<double>::infinity();
        bool any = false;
        for (double x : v)
            if (std::isfinite(x) && (!any || x > m)) {
                m = x;
                any = true;
            }
        if (!any)
            m = 1.0;
        // Float data with a maximum up to 2.0 stays as it is. Above that, a maximum up to 66190.35
        // (1 % over 65535) is taken as 16-bit scale, so 40000 becomes about 0.61; a larger one
        // maps to 1.0 itself.
        if (m > 2.0)
            divisor = m <= 66190.35 ? 65535.0 : m;
    }
    if (divisor != 1.0)
        for (double& x : v)
            x /= divisor;

    const int rows = static_cast<int>(h), cols = static_cast<int>(w);
    // A plane count other than 3 gives a grey image made from the first plane alone.
    const bool colour = planes == 3;
    cv::Mat out(rows, cols, colour ? CV_32FC3 : CV_32FC1);
    const bool bottom_up = [&] {
        const auto it = header.find("ROWORDER");
        // A prefix test on the lower-cased value; without the keyword the rows keep their stored
        // order.
        return it != header.end() && to_lower_ascii(it->second).rfind("bottom", 0) == 0;
    }();
    const int nch = colour ? 3 : 1;
    for (int y = 0; y < rows; ++y) {
        const int src_row = bottom_up ? rows - 1 - y : y;
        float* dst = out.ptr<float>(y);
        for (int c = 0; c < nch; ++c) {
            // Planes are stored R, G, B; channel 0 is blue.
            const std::size_t plane_index = colour ? static_cast<std::size_t>(2 - c) : 0;
            // Samples are planar: pixel x of row r in plane p is at p * w * h + r * w + x.
            const double* src = v.data() + plane_index * plane
                + static_cast<std::size_t>(src_row) * static_cast<std::size_t>(cols);
            for (int x = 0; x < cols; ++x) {
                const double s = src[x];
                // NaN to 0 and anything beyond float range (infinities
                // included) to the largest float, as for other float files;
                // a double outside float range would be undefined as a float.
                dst[x * nch + c] = std::isnan(s) ? 0.0f
                                   : s > FLT_MAX  ? FLT_MAX
                                   : s < -FLT_MAX ? -FLT_MAX
                                                  : static_cast<float>(s);
            }
        }
    }
    return out;
}

}  // namespace brennic::sources
