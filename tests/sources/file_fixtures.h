#pragma once
// Small files written by the tests: temporary folders, TIFF/EXIF layouts,
// FITS files. Everything is built byte by byte so each field is known.
#include "core/errors.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace brennic::test {

class TempDir {
public:
    TempDir()
    {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path()
            / ("brennic-files-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The sentence of the UserError that fn throws; "(no error)" when none.
template <class Fn>
std::string user_error_text(Fn&& fn)
{
    try {
        fn();
    } catch (const UserError& e) {
        return e.what();
    }
    return "(no error)";
}

inline std::string read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Numbers in a chosen byte order.
struct Endian {
    bool little = true;

    std::string u16(std::uint32_t v) const
    {
        std::string s(2, '\0');
        for (int i = 0; i < 2; ++i)
            s[static_cast<std::size_t>(little ? i : 1 - i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return s;
    }
    std::string u32(std::uint32_t v) const
    {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i)
            s[static_cast<std::size_t>(little ? i : 3 - i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return s;
    }
    std::string rational(std::uint32_t num, std::uint32_t den) const { return u32(num) + u32(den); }
};

// One directory entry: `payload` holds the value bytes as they are stored;
// up to four bytes sit in the entry, more go to a data area. An entry that
// points to another directory or to a data blob gets that offset instead.
struct TiffEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::string payload;
    int points_to_ifd = -1;
    int points_to_blob = -1;
};

using TiffIfd = std::vector<TiffEntry>;

// Header, then every directory, then the data areas, then the blobs.
inline std::string build_tiff(const Endian& e, const std::vector<TiffIfd>& ifds,
                              const std::vector<std::string>& blobs = {})
{
    std::vector<std::uint32_t> ifd_off;
    std::uint32_t pos = 8;
    for (const auto& ifd : ifds) {
        ifd_off.push_back(pos);
        pos += 2 + 12 * static_cast<std::uint32_t>(ifd.size()) + 4;
    }
    std::string data_area;
    std::vector<std::vector<std::uint32_t>> data_off(ifds.size());
    for (std::size_t i = 0; i < ifds.size(); ++i)
        for (const auto& en : ifds[i]) {
            data_off[i].push_back(pos + static_cast<std::uint32_t>(data_area.size()));
            if (en.payload.size() > 4) {
                data_area += en.payload;
                if (data_area.size() % 2)
                    data_area += '\0';
            }
        }
    std::vector<std::uint32_t> blob_off;
    std::uint32_t bpos = pos + static_cast<std::uint32_t>(data_area.size());
    for (const auto& b : blobs) {
        blob_off.push_back(bpos);
        bpos += static_cast<std::uint32_t>(b.size());
    }

    std::string out = e.little ? "II" : "MM";
    out += e.u16(42) + e.u32(8);
    for (std::size_t i = 0; i < ifds.size(); ++i) {
        out += e.u16(static_cast<std::uint32_t>(ifds[i].size()));
        for (std::size_t k = 0; k < ifds[i].size(); ++k) {
            const auto& en = ifds[i][k];
            out += e.u16(en.tag) + e.u16(en.type) + e.u32(en.count);
            if (en.points_to_ifd >= 0)
                out += e.u32(ifd_off[static_cast<std::size_t>(en.points_to_ifd)]);
            else if (en.points_to_blob >= 0)
                out += e.u32(blob_off[static_cast<std::size_t>(en.points_to_blob)]);
            else if (en.payload.size() > 4)
                out += e.u32(data_off[i][k]);
            else
                out += en.payload + std::string(4 - en.payload.size(), '\0');
        }
        out += e.u32(0);
    }
    out += data_area;
    for (const auto& b : blobs)
        out += b;
    return out;
}

inline TiffEntry short_entry(std::uint16_t tag, const Endian& e, std::uint32_t v)
{
    return {tag, 3, 1, e.u16(v)};
}
inline TiffEntry long_entry(std::uint16_t tag, const Endian& e, std::uint32_t v)
{
    return {tag, 4, 1, e.u32(v)};
}
inline TiffEntry rational_entry(std::uint16_t tag, const Endian& e, std::uint32_t n, std::uint32_t d)
{
    return {tag, 5, 1, e.rational(n, d)};
}
inline TiffEntry ascii_entry(std::uint16_t tag, const std::string& text)
{
    return {tag, 2, static_cast<std::uint32_t>(text.size() + 1), text + '\0'};
}

// A JPEG-like file: start marker, an APP1 segment with the Exif block, end marker.
inline std::string jpeg_with_exif(const std::string& tiff)
{
    std::string app1 = std::string("Exif\0\0", 6) + tiff;
    const auto len = static_cast<std::uint32_t>(app1.size() + 2);
    std::string out = "\xFF\xD8\xFF\xE1";
    out += static_cast<char>((len >> 8) & 0xFF);
    out += static_cast<char>(len & 0xFF);
    out += app1;
    out += "\xFF\xD9";
    return out;
}

// FITS header card: keyword in columns 1-8, "= " and the value from column 11.
inline std::string fits_card(const std::string& keyword, const std::string& value = {}, bool has_value = true)
{
    std::string card = keyword;
    card.resize(8, ' ');
    if (has_value)
        card += "= " + value;
    card.resize(80, ' ');
    return card;
}

inline std::string fits_file(std::vector<std::string> cards, const std::string& data, bool pad_data = true)
{
    cards.push_back(fits_card("END", {}, false));
    std::string out;
    for (const auto& c : cards)
        out += c;
    out.resize((out.size() + 2879) / 2880 * 2880, ' ');
    out += data;
    if (pad_data)
        out.resize((out.size() + 2879) / 2880 * 2880, '\0');
    return out;
}

// Big-endian sample bytes.
template <typename T>
std::string be_samples(const std::vector<T>& v)
{
    std::string out;
    for (const T x : v) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &x, sizeof(T));
        for (std::size_t i = sizeof(T); i-- > 0;)
            out += static_cast<char>(b[i]);
    }
    return out;
}

}  // namespace brennic::test
