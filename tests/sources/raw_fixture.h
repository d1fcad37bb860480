/*
 * Assembles a complete DNG in memory and returns it as a byte string, leaving it to the caller to
 * write it to disk. The pixel strip and the rational tables are built first, because the directory
 * embeds the tables and records the strip's byte size; build_tiff then joins the directory and the
 * strip.
 */
#pragma once
// A DNG written byte by byte for the RAW reader's tests.
#include "tests/sources/file_fixtures.h"

#include <cstdint>
#include <string>

namespace brennic::test {

// A minimal DNG: one 16-bit RGGB mosaic strip with an identity colour matrix
// and neutral white balance.
inline std::string tiny_dng(int w, int h, std::uint16_t level)
{
    const Endian e;
    std::string strip;
    // Every photosite gets the same level in two bytes, so a 4 x 4 image makes a 32-byte strip.
    for (int i = 0; i < w * h; ++i)
        strip += e.u16(level);
    std::string identity;
    // Indices 0, 4 and 8 are the diagonal of the 3 x 3 matrix.
    for (int i = 0; i < 9; ++i)
        identity += e.rational(i % 4 == 0 ? 1 : 0, 1);
    std::string neutral = e.rational(1, 1) + e.rational(1, 1) + e.rational(1, 1);
    // Entries stay in ascending tag order, as TIFF requires; put a new one in its place by number.
    TiffIfd ifd0 = {
        test::long_entry(254, e, 0),
        test::long_entry(256, e, static_cast<std::uint32_t>(w)),
        test::long_entry(257, e, static_cast<std::uint32_t>(h)),
        test::short_entry(258, e, 16),
        test::short_entry(259, e, 1),
        test::short_entry(262, e, 32803),
        test::ascii_entry(271, "Brennic"),
        test::ascii_entry(272, "Testcam"),
        TiffEntry{273, 4, 1, {}, -1, 0},
        test::short_entry(274, e, 1),
        test::short_entry(277, e, 1),
        test::long_entry(278, e, static_cast<std::uint32_t>(h)),
        test::long_entry(279, e, static_cast<std::uint32_t>(strip.size())),
        test::short_entry(284, e, 1),
        TiffEntry{33421, 3, 2, e.u16(2) + e.u16(2)},
        TiffEntry{33422, 1, 4, std::string("\x00\x01\x01\x02", 4)},
        TiffEntry{50706, 1, 4, std::string("\x01\x04\x00\x00", 4)},
        test::ascii_entry(50708, "Brennic Testcam"),
        test::long_entry(50717, e, 65535),
        TiffEntry{50721, 10, 9, identity},
        TiffEntry{50728, 5, 3, neutral},
        test::short_entry(50778, e, 21),
    };
    return test::build_tiff(e, {ifd0}, {strip});
}

}  // namespace brennic::test
