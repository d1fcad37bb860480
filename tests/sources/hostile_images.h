#pragma once
// Still images whose header a reading that differs from the decoder's takes
// for a small image: the hostile-file tests refuse them, and the fuzz seeds
// start from them.
#include "tests/sources/file_fixtures.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brennic::test {

inline std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

inline std::string encoded(const std::string& ext, const cv::Mat& img, const std::vector<int>& params = {})
{
    std::vector<unsigned char> bytes;
    if (!cv::imencode(ext, img, bytes, params))
        throw std::runtime_error("cannot encode " + ext);
    return {bytes.begin(), bytes.end()};
}

// The codestream inside a JP2 file's "jp2c" box: a bare J2K file.
inline std::string jp2_codestream(const std::string& jp2)
{
    const auto at = jp2.find("jp2c");
    return at == std::string::npos ? std::string() : jp2.substr(at + 4);
}

// Where an OpenEXR header's attribute list ends (its empty name).
inline std::size_t exr_header_end(const std::string& exr)
{
    std::size_t pos = 8;
    while (exr.at(pos) != '\0') {
        pos = exr.find('\0', pos) + 1;  // name
        pos = exr.find('\0', pos) + 1;  // type
        std::uint32_t size = 0;
        for (int k = 3; k >= 0; --k)
            size = size << 8 | static_cast<unsigned char>(exr.at(pos + std::size_t(k)));
        pos += 4 + size;
    }
    return pos;
}

inline std::string exr_attribute(const std::string& name, const std::string& type, const std::string& value)
{
    const Endian le;
    return name + '\0' + type + '\0' + le.u32(static_cast<std::uint32_t>(value.size())) + value;
}

inline std::string exr_box(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1)
{
    const Endian le;
    return le.u32(std::uint32_t(x0)) + le.u32(std::uint32_t(y0)) + le.u32(std::uint32_t(x1)) + le.u32(std::uint32_t(y1));
}

// A JPEG 2000 codestream with its size, tiling or code-blocks changed.
inline std::string j2k_bent(std::string cs, std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th,
                     int code_block_exponent = -1)
{
    const Endian be{false};
    cs.replace(8, 32, be.u32(w) + be.u32(h) + be.u32(0) + be.u32(0) + be.u32(tw) + be.u32(th) + be.u32(0) + be.u32(0));
    if (code_block_exponent >= 0) {
        const auto cod = cs.find("\xFF\x52");
        if (cod == std::string::npos)
            throw std::runtime_error("no COD marker");
        cs[cod + 10] = cs[cod + 11] = static_cast<char>(code_block_exponent - 2);
    }
    return cs;
}

// Uncompressed grey TIFF announcing the given size pairs, in this order.
inline std::string tiff_with_sizes(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes)
{
    const Endian e;
    TiffIfd ifd;
    for (const auto& [w, h] : sizes)
        ifd.insert(ifd.end(), {test::long_entry(256, e, w), test::long_entry(257, e, h)});
    ifd.insert(ifd.end(), {test::short_entry(258, e, 8), test::short_entry(259, e, 1), test::short_entry(262, e, 1),
                           TiffEntry{273, 4, 1, {}, -1, 0}, test::short_entry(277, e, 1),
                           test::long_entry(278, e, sizes.front().second), test::long_entry(279, e, 64)});
    return test::build_tiff(e, {ifd}, {random_bytes(64, 8)});
}

// A TIFF of `samples` samples of `bits` bits (floating point from 32 bits
// on, extra samples as alpha) in strips of `rows` rows, the first strip's
// bytes being `strip`.
inline std::string tiff_samples(std::uint32_t w, std::uint32_t h, std::uint32_t bits, std::uint32_t samples,
                                std::uint32_t compression, std::uint32_t rows, const std::string& strip)
{
    const Endian e;
    const auto per_sample = [&](std::uint16_t tag, std::uint32_t v) {
        std::string values;
        for (std::uint32_t i = 0; i < samples; ++i)
            values += e.u16(v);
        return TiffEntry{tag, 3, samples, values};
    };
    TiffIfd ifd = {test::long_entry(256, e, w), test::long_entry(257, e, h), per_sample(258, bits),
                   test::short_entry(259, e, compression), test::short_entry(262, e, samples >= 3 ? 2 : 1),
                   TiffEntry{273, 4, 1, {}, -1, 0}, test::short_entry(277, e, samples), test::long_entry(278, e, rows),
                   test::long_entry(279, e, static_cast<std::uint32_t>(strip.size()))};
    if (samples == 2 || samples == 4)
        ifd.push_back(test::short_entry(338, e, 2));
    ifd.push_back(per_sample(339, bits >= 32 ? 3 : 1));
    return test::build_tiff(e, {ifd}, {strip});
}

// A grey 4 x 4 TIFF in one JPEG-coded tile of the given side, the JPEG
// stream's own frame announcing that side too.
inline std::string tiled_tiff(std::uint32_t tile)
{
    std::string jpeg = encoded(".jpg", cv::Mat(16, 16, CV_8UC1, cv::Scalar(90)));
    const auto sof = jpeg.find("\xFF\xC0");
    if (sof == std::string::npos)
        throw std::runtime_error("no SOF0 marker");
    const Endian e, be{false};
    jpeg.replace(sof + 5, 4, be.u16(tile) + be.u16(tile));
    const TiffIfd ifd = {
        test::long_entry(256, e, 4), test::long_entry(257, e, 4), test::short_entry(258, e, 8),
        test::short_entry(259, e, 7), test::short_entry(262, e, 1), test::short_entry(277, e, 1),
        test::long_entry(322, e, tile), test::long_entry(323, e, tile), TiffEntry{324, 4, 1, {}, -1, 0},
        test::long_entry(325, e, static_cast<std::uint32_t>(jpeg.size())),
    };
    return test::build_tiff(e, {ifd}, {jpeg});
}

// A JP2 file with a palette of `columns` columns and `entries` entries (8-bit,
// column c of entry e holding (e * (c + 1)) mod 256) and its component
// mapping, every column from component 0; from three columns on, its
// colour space is sRGB. `inside`: the two boxes go at the end of the
// "jp2h" box, otherwise right after it at the top level.
inline std::string jp2_with_palette(std::string jp2, unsigned columns, unsigned entries, bool inside = true)
{
    const Endian be{false};
    const auto colr = jp2.find("colr");
    if (colr == std::string::npos || jp2[colr + 4] != '\x01')
        throw std::runtime_error("no enumerated colr box");
    if (columns >= 3)
        jp2.replace(colr + 7, 4, be.u32(16));
    std::string pclr = be.u16(entries) + std::string(1, static_cast<char>(columns)) + std::string(columns, '\x07');
    for (unsigned e = 0; e < entries; ++e)
        for (unsigned c = 0; c < columns; ++c)
            pclr += static_cast<char>((e * (c + 1)) & 0xFF);
    std::string cmap;
    for (unsigned c = 0; c < columns; ++c)
        cmap += be.u16(0) + '\x01' + static_cast<char>(c);
    const auto box = [&](const char* type, const std::string& body) {
        return be.u32(static_cast<std::uint32_t>(body.size() + 8)) + type + body;
    };
    const std::string added = box("pclr", pclr) + box("cmap", cmap);
    const auto at = jp2.find("jp2h");
    if (at == std::string::npos || at < 4)
        throw std::runtime_error("no jp2h box");
    std::uint32_t len = 0;
    for (std::size_t k = 0; k < 4; ++k)
        len = len << 8 | static_cast<unsigned char>(jp2[at - 4 + k]);
    const std::size_t end = at - 4 + len;
    jp2.insert(end, added);
    if (inside)
        jp2.replace(at - 4, 4, be.u32(len + static_cast<std::uint32_t>(added.size())));
    return jp2;
}

struct Misread {
    const char* name;
    std::string valid;  // a small file the program reads
    std::string bent;   // the same, built so that a hasty header reading sees a small image
};

// Each header the decoder reads as a huge image (or as one whose decoder
// structures are huge) while a reading that differs from the decoder's sees
// a small one.
inline std::vector<Misread> misread_headers()
{
    cv::Mat colour(33, 41, CV_8UC3), grey(33, 41, CV_8UC1), light(33, 41, CV_32FC3), bgra;
    cv::randu(colour, 0, 255);
    cv::randu(grey, 0, 255);
    cv::randu(light, 0.0, 4.0);
    cv::cvtColor(colour, bgra, cv::COLOR_BGR2BGRA);
    std::vector<Misread> out;

    // The decoder keeps the first of repeated size tags.
    out.push_back({"tiff size tags twice", tiff_with_sizes({{8, 8}}), tiff_with_sizes({{16384, 16384}, {4, 4}})});
    // The decoder holds the image and a strip of it, four samples of eight
    // bytes a pixel: 1 GB for a 4096 x 4096 float RGBA image in one strip,
    // which a compression packs into a few hundred bytes.
    out.push_back({"tiff float rgba in one strip", tiff_samples(41, 33, 32, 4, 1, 33, random_bytes(41 * 33 * 16, 9)),
                   tiff_samples(8192, 8192, 64, 4, 8, 8192, random_bytes(200, 9))});
    // The decoder fills a whole tile, whatever the image's size (a 718-byte
    // 4 x 4 image in a 9216 x 9216 JPEG tile took 390 MB; one of 24576 x
    // 24576, four bytes a pixel, takes 2.4 GB).
    out.push_back({"tiff tile far beyond the image", tiled_tiff(16), tiled_tiff(24576)});

    // The decoder keeps the last data window, and reads a typed value by its
    // type whatever size the attribute declares.
    const std::string exr = encoded(".exr", light);
    const std::size_t end = exr_header_end(exr);
    const std::string huge_window = exr_attribute("dataWindow", "box2i", exr_box(0, 0, 29999, 29999));
    out.push_back({"exr second data window", exr, std::string(exr).insert(end, huge_window)});
    out.push_back({"exr int hiding an attribute", exr,
                   std::string(exr).insert(end, exr_attribute("pad", "int", Endian{}.u32(0) + huge_window))});

    // The decoder takes each PFM number as the bytes up to one white space:
    // "30000#" is 30000 to it, and the next number follows the space.
    const std::string pfm = encoded(".pfm", light);
    const std::size_t pfm_line = pfm.find('\n', 3);
    out.push_back({"pfm hash in size line", pfm, std::string(pfm).replace(3, pfm_line - 3, "30000# 30000\n4")});

    // The Netpbm decoder swallows the byte after a number, '#' included.
    const std::string ppm = encoded(".ppm", colour);
    const std::size_t ppm_line = ppm.find('\n', 3);
    out.push_back({"ppm hash after the width", ppm, std::string(ppm).replace(3, ppm_line - 3, "30000# 30000\n4")});

    // The Netpbm and PAM decoders end a comment at CR as well as at LF.
    const std::string pgm = encoded(".pgm", grey);
    out.push_back({"pgm comment ended by cr", pgm, std::string(pgm).insert(3, "#\r30000 30000\n")});
    const std::string pam = encoded(".pam", colour);
    out.push_back({"pam comment ended by cr", pam,
                   std::string(pam).insert(pam.find("DEPTH"), "#\rWIDTH 30000\n#\rHEIGHT 30000\n")});

    // JPEG 2000: OpenJPEG's memory follows the code-blocks and the tiles
    // (2 GB for 4 x 4 code-blocks in 4096 x 4096 x 4, 0.9 GB for 65535
    // one-pixel tiles).
    const std::string j2k4 = jp2_codestream(encoded(".jp2", bgra)), j2k3 = jp2_codestream(encoded(".jp2", colour));
    out.push_back({"j2k 4x4 code-blocks", j2k4, j2k_bent(j2k4, 4096, 4096, 4096, 4096, 2)});
    out.push_back({"j2k 8x8 code-blocks", j2k4, j2k_bent(j2k4, 4096, 4096, 4096, 4096, 3)});
    out.push_back({"j2k one-pixel tiles", j2k3, j2k_bent(j2k3, 255, 257, 1, 1)});
    // The decoder makes a plane of 4-byte samples per palette column: 255
    // of them over one 8-bit component (1.1 GB at 1024 x 1024).
    const std::string jp2_grey = encoded(".jp2", grey);
    out.push_back({"jp2 palette of 255 columns", jp2_with_palette(jp2_grey, 3, 256),
                   jp2_with_palette(jp2_grey, 255, 2)});
    return out;
}

}  // namespace brennic::test
