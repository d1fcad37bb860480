/*
 * Tests the FITS, EXIF and RAW readers by building small files byte by byte, writing them to a
 * temporary directory and comparing what the reader returns with values worked out by hand. FITS
 * and RAW reads give float matrices in BGR or grey and throw UserError for bad content or
 * std::system_error for a file that cannot be opened, while EXIF reads give an empty result
 * instead of throwing. Table-driven suites cover sample scaling, damaged FITS files and the EXIF
 * summary line. The RAW tests also depend on a helper program whose path is global state, so a
 * test that changes it has to put it back.
 */
#include "core/errors.h"
#include "sources/exif_reader.h"
#include "sources/fits_reader.h"
#include "sources/image_io.h"
#include "sources/raw_reader.h"
#include "tests/sources/file_fixtures.h"
#include "tests/sources/raw_fixture.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <sys/stat.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace brennic::sources {
namespace {

using test::Endian;
using test::TempDir;
using test::user_error_text;
using test::TiffEntry;
using test::TiffIfd;

// ---------------------------------------------------------------- FITS

std::vector<std::string> image_cards(int bitpix, int w, int h, int planes = 1)
{
    // The mandatory cards come in the order the FITS standard asks for. Tests append further cards
    // after these, and a repeated key then overrides the first one.
    std::vector<std::string> c = {test::fits_card("SIMPLE", "T"), test::fits_card("BITPIX", std::to_string(bitpix)),
                                  test::fits_card("NAXIS", planes > 1 ? "3" : "2"),
                                  test::fits_card("NAXIS1", std::to_string(w)),
                                  test::fits_card("NAXIS2", std::to_string(h))};
    // NAXIS3 is written under the same condition that sets NAXIS to 3, so the axis count and the
    // axis cards agree.
    if (planes > 1)
        c.push_back(test::fits_card("NAXIS3", std::to_string(planes)));
    return c;
}

// Converts the doubles to the sample type that bitpix names and serialises them as big-endian, the
// FITS byte order. Values must fit the integer type, because an out-of-range double to integer
// conversion is undefined. A bitpix without its own case is written as 64-bit floats, which is
// what -64 needs.
std::string sample_bytes(int bitpix, const std::vector<double>& v)
{
    switch (bitpix) {
    case 8: return test::be_samples(std::vector<std::uint8_t>(v.begin(), v.end()));
    case 16: return test::be_samples(std::vector<std::int16_t>(v.begin(), v.end()));
    case 32: return test::be_samples(std::vector<std::int32_t>(v.begin(), v.end()));
    case -32: return test::be_samples(std::vector<float>(v.begin(), v.end()));
    default: return test::be_samples(v);
    }
}

// One row of samples. The stored values are what the file holds, before BSCALE and BZERO are
// applied; the expected ones are what read_fits returns after scaling. The name becomes part of
// the test name, so it has to be unique and made of letters, digits and underscores.
struct FitsCase {
    const char* name;
    int bitpix;
    std::vector<std::string> extra;
    std::vector<double> stored;
    std::vector<double> expected;
};

class FitsSamples : public ::testing::TestWithParam<FitsCase> {};

TEST_P(FitsSamples, ScaledByType_GivesExpectedValues)
{
    const FitsCase& c = GetParam();
    TempDir dir;
    // The image is one row high and as wide as the sample list, so the index in the list is also
    // the column.
    auto cards = image_cards(c.bitpix, static_cast<int>(c.stored.size()), 1);
    for (const auto& e : c.extra)
        cards.push_back(e);
    const std::string path = dir.file("a.fits");
    test::write_bytes(path, test::fits_file(cards, sample_bytes(c.bitpix, c.stored)));
    const cv::Mat img = read_fits(path);
    ASSERT_EQ(img.type(), CV_32FC1);
    ASSERT_EQ(img.rows, 1);
    ASSERT_EQ(img.cols, static_cast<int>(c.expected.size()));
    for (int x = 0; x < img.cols; ++x) {
        const double want = c.expected[static_cast<std::size_t>(x)];
        const float got = img.ptr<float>(0)[x];
        if (std::isinf(want))
            EXPECT_EQ(got, static_cast<float>(want)) << x;
        else
            EXPECT_NEAR(got, want, 1e-6) << x;
    }
}

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// BZERO + BSCALE * stored comes first, then the range. 8-bit data is divided by 255 and 16-bit
// data by 65535, keeping negatives; in the 32-bit integer cases the peak becomes 1. Float data
// peaking at 2 stays as it is, larger peaks up to 66190.35 (65535 * 1.01) are divided by 65535,
// and beyond that by the peak: 35000 / 70000 = 0.5. As a 32-bit float 66190.35 is stored as
// 66190.3516, just over the edge, hence 1.0 there but not for the 64-bit case. NaN becomes 0, and
// infinities become ±FLT_MAX without counting as the peak.
INSTANTIATE_TEST_SUITE_P(
    Bitpix, FitsSamples,
    ::testing::Values(
        FitsCase{"u8", 8, {}, {0, 255, 51}, {0.0, 1.0, 0.2}},
        FitsCase{"i16_offset", 16, {test::fits_card("BZERO", "32768"), test::fits_card("BSCALE", "1")},
                 {-32768, 32767}, {0.0, 1.0}},
        FitsCase{"i16_signed", 16, {}, {32767, -32768}, {32767.0 / 65535.0, -32768.0 / 65535.0}},
        FitsCase{"i16_bscale", 16, {test::fits_card("BSCALE", "2.0"), test::fits_card("BZERO", "")},
                 {1000}, {2000.0 / 65535.0}},
        FitsCase{"i32_offset", 32, {test::fits_card("BZERO", "2147483648")},
                 {-2147483648.0, 2147483647.0}, {0.0, 1.0}},
        FitsCase{"i32_signed", 32, {}, {2147483647.0, 0}, {1.0, 0.0}},
        FitsCase{"f32_small", -32, {}, {1.3, 0.5}, {1.3, 0.5}},
        FitsCase{"f32_two", -32, {}, {2.0, 1.0}, {2.0, 1.0}},
        FitsCase{"f32_counts", -32, {}, {60000, 30000}, {60000.0 / 65535, 30000.0 / 65535}},
        FitsCase{"f64_edge", -64, {}, {66190.35, 0}, {66190.35 / 65535.0, 0}},
        FitsCase{"f32_above_edge", -32, {}, {66190.35, 0}, {1.0, 0}},
        FitsCase{"f32_large", -32, {}, {70000, 35000}, {1.0, 0.5}},
        FitsCase{"f64_scaled", -64, {test::fits_card("BSCALE", "2"), test::fits_card("BZERO", "1")},
                 {0.25, 0.5}, {1.5, 2.0}},
        FitsCase{"f32_nan", -32, {}, {nan, 0.5}, {0.0, 0.5}},
        FitsCase{"f32_inf_ignored_by_scale", -32, {}, {inf, 60000, -inf},
                 {FLT_MAX, 60000.0 / 65535, -FLT_MAX}}),
    [](const auto& info) { return std::string(info.param.name); });

// FITS stores whole planes one after another, while the matrix interleaves channels in BGR order.
// Channel c of pixel x therefore comes from sample x of plane 2 - c: p[4] is pixel 1, channel 1,
// so the second green sample, 51.
TEST(Fits, ThreePlanes_GiveBgrFromRgbPlanes)
{
    TempDir dir;
    const std::string path = dir.file("rgb.fit");
    // 2 x 1 pixels; planes R, G, B.
    test::write_bytes(path, test::fits_file(image_cards(8, 2, 1, 3), sample_bytes(8, {255, 0, 0, 51, 102, 153})));
    const cv::Mat img = read_fits(path);
    ASSERT_EQ(img.type(), CV_32FC3);
    const auto* p = img.ptr<float>(0);
    EXPECT_FLOAT_EQ(p[0], 102.f / 255);  // blue of pixel 0
    EXPECT_FLOAT_EQ(p[1], 0.f);
    EXPECT_FLOAT_EQ(p[2], 1.f);          // red
    EXPECT_FLOAT_EQ(p[3], 153.f / 255);
    EXPECT_FLOAT_EQ(p[4], 51.f / 255);
    EXPECT_FLOAT_EQ(p[5], 0.f);
}

TEST(Fits, FourPlanes_GiveFirstPlaneButNeedAllData)
{
    TempDir dir;
    const std::string path = dir.file("cube.fits");
    test::write_bytes(path, test::fits_file(image_cards(8, 2, 1, 4), sample_bytes(8, {255, 0, 1, 2, 3, 4, 5, 6})));
    const cv::Mat img = read_fits(path);
    ASSERT_EQ(img.type(), CV_32FC1);
    EXPECT_FLOAT_EQ(img.ptr<float>(0)[0], 1.f);
    // Six of the eight bytes the header calls for: plane one is complete, yet the read must fail.
    // The file has to end right there, as filling it up to a 2880-byte block would supply the
    // missing two bytes.
    test::write_bytes(path, test::fits_file(image_cards(8, 2, 1, 4), sample_bytes(8, {255, 0, 1, 2, 3, 4}), false));
    EXPECT_THROW(read_fits(path), UserError);
}

// The value is compared without regard to case, to padding inside the quotes or to a comment after
// the slash. Without a ROWORDER card the rows stay in file order, as with TOP-DOWN.
TEST(Fits, BottomUpRowOrder_FlipsRows)
{
    TempDir dir;
    for (const std::string value : {"'BOTTOM-UP   '   / comment", "'bottom-up'", "'TOP-DOWN'", ""}) {
        auto cards = image_cards(8, 1, 3);
        if (!value.empty())
            cards.push_back(test::fits_card("ROWORDER", value));
        const std::string path = dir.file("rows.fits");
        test::write_bytes(path, test::fits_file(cards, sample_bytes(8, {0, 51, 255})));
        const cv::Mat img = read_fits(path);
        const bool flipped = value.find("OTTOM") != std::string::npos || value.find("ottom") != std::string::npos;
        // Stored rows are 0, 51, 255, so a flip puts 255 (1.0) on top. The middle row is the same
        // either way and would prove nothing.
        EXPECT_FLOAT_EQ(img.ptr<float>(0)[0], flipped ? 1.f : 0.f) << value;
        EXPECT_FLOAT_EQ(img.ptr<float>(2)[0], flipped ? 0.f : 1.f) << value;
    }
}

TEST(Fits, CardLayout_ReadsRightJustifiedValuesAndSecondBlockEnd)
{
    TempDir dir;
    std::vector<std::string> cards = {
        test::fits_card("SIMPLE", "                   T"),
        [] {
            // Built by hand to place the number right-justified up to column 30, the fixed format
            // of the standard. Cards are exactly 80 characters, so the text is padded to that
            // length.
            std::string c = "BITPIX  =                  -32 / float samples";
            c.resize(80, ' ');
            return c;
        }(),
        test::fits_card("NAXIS", "2"), test::fits_card("NAXIS1", "2"), test::fits_card("NAXIS2", "1"),
        test::fits_card("COMMENT", "x", false), test::fits_card("HISTORY", "y", false),
    };
    // Seven cards are filled up with 29 blank ones: 36 * 80 = 2880 bytes, one full header block.
    // The reader has to step over the blank cards and carry on into the next block to find END.
    while (cards.size() < 36)
        cards.push_back(std::string(80, ' '));  // END becomes the first card of block two
    const std::string path = dir.file("layout.fits");
    const std::string bytes = test::fits_file(cards, sample_bytes(-32, {0.25, 0.75}));
    // Confirms the layout before the read; if END sat in the first block, the test would pass
    // without exercising the second.
    ASSERT_EQ(bytes.substr(2880, 3), "END");
    test::write_bytes(path, bytes);
    const cv::Mat img = read_fits(path);
    ASSERT_EQ(img.cols, 2);
    EXPECT_FLOAT_EQ(img.ptr<float>(0)[1], 0.75f);
}

struct FitsFailure {
    const char* name;
    std::string bytes;
    std::string message;  // empty: any UserError
};

class FitsFailures : public ::testing::TestWithParam<FitsFailure> {};

// Only UserError is caught. Another exception type escapes and fails the test, so a
// std::system_error from a file problem cannot pass for a report of damaged content.
TEST_P(FitsFailures, DamagedFile_GivesMessage)
{
    TempDir dir;
    const std::string path = dir.file("bad.fits");
    test::write_bytes(path, GetParam().bytes);
    try {
        read_fits(path);
        FAIL() << "no error";
    } catch (const UserError& e) {
        if (!GetParam().message.empty()) {
            EXPECT_EQ(std::string(e.what()), GetParam().message);
        }
    }
}

// Takes the list by value, so the caller's cards are untouched. The card goes last: a key already
// present, such as NAXIS3 = 3 followed by NAXIS3 = -1, is read with the later value.
std::vector<std::string> with(std::vector<std::string> cards, const std::string& card)
{
    cards.push_back(card);
    return cards;
}

// Header faults are told apart from missing data. In data_short the header asks for 4 * 4 * 2 = 32
// bytes and gets 30. In lying_size 2e9 * 2e9 * 8 = 3.2e19 exceeds 64 bits, so the size check must
// not wrap round to a small number and accept the file, nor may memory be reserved on the header's
// word. The last three cases fix only the error type: a missing NAXIS1, a decimal axis length and
// the exponent letter D, which is not accepted as a number.
INSTANTIATE_TEST_SUITE_P(
    Fits, FitsFailures,
    ::testing::Values(
        FitsFailure{"short_header", std::string(1000, ' '), "FITS incompleto (cabecera)."},
        FitsFailure{"no_end", std::string(2880 * 2, ' '), "FITS incompleto (cabecera)."},
        FitsFailure{"naxis_missing", test::fits_file({test::fits_card("BITPIX", "8")}, ""),
                    "El FITS no contiene una imagen 2D."},
        FitsFailure{"naxis_one", test::fits_file({test::fits_card("NAXIS", "1"), test::fits_card("NAXIS1", "5")}, ""),
                    "El FITS no contiene una imagen 2D."},
        FitsFailure{"axis_zero", test::fits_file(image_cards(8, 0, 4), ""), "El FITS no contiene una imagen 2D."},
        FitsFailure{"axis_negative", test::fits_file(image_cards(8, -3, 4), std::string(2880, '\0')),
                    "El FITS no contiene una imagen 2D."},
        FitsFailure{"plane_negative",
                    test::fits_file(with(image_cards(8, 2, 2, 3), test::fits_card("NAXIS3", "-1")), ""),
                    "El FITS no contiene una imagen 2D."},
        FitsFailure{"bitpix_64", test::fits_file(image_cards(64, 1, 1), std::string(8, '\0')), "BITPIX 64 no soportado."},
        FitsFailure{"bitpix_minus_16", test::fits_file(image_cards(-16, 1, 1), std::string(8, '\0')),
                    "BITPIX -16 no soportado."},
        FitsFailure{"data_short", test::fits_file(image_cards(16, 4, 4), std::string(30, '\0'), false),
                    "FITS incompleto (datos)."},
        FitsFailure{"lying_size", test::fits_file(image_cards(-64, 2000000000, 2000000000), std::string(64, '\0')),
                    "FITS incompleto (datos)."},
        FitsFailure{"lying_planes",
                    test::fits_file({test::fits_card("BITPIX", "16"), test::fits_card("NAXIS", "3"),
                                     test::fits_card("NAXIS1", "2147483647"), test::fits_card("NAXIS2", "2147483647"),
                                     test::fits_card("NAXIS3", "2147483647")},
                                    std::string(64, '\0')),
                    "FITS incompleto (datos)."},
        FitsFailure{"naxis1_missing",
                    test::fits_file({test::fits_card("NAXIS", "2"), test::fits_card("NAXIS2", "2")}, ""), ""},
        FitsFailure{"naxis1_decimal", test::fits_file(with(image_cards(8, 1, 1), test::fits_card("NAXIS1", "2.0")), ""),
                    ""},
        FitsFailure{"bzero_fortran_exponent",
                    test::fits_file(with(image_cards(8, 1, 1), test::fits_card("BZERO", "1D3")), std::string(1, '\0')),
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fits, MissingFile_GivesSystemError)
{
    // A path that cannot be opened is a system error, unlike damaged content, which gives
    // UserError.
    EXPECT_THROW(read_fits("/nonexistent/dir/x.fits"), std::system_error);
}

// ---------------------------------------------------------------- EXIF

std::string exif_tiff(const Endian& e)
{
    // The last field of the 34665 entry is the index, in the list given to build_tiff, of the
    // directory it points to; here 1, the EXIF directory. The entry's value is a file offset,
    // known only once the directories are laid out.
    TiffIfd ifd0 = {test::ascii_entry(271, "Brennic"), TiffEntry{34665, 4, 1, {}, 1}};
    TiffIfd exif = {test::rational_entry(33434, e, 1, 250), test::rational_entry(33437, e, 8, 1),
                    test::short_entry(34855, e, 200), test::ascii_entry(36867, "2024:05:01 10:20:30")};
    return test::build_tiff(e, {ifd0, exif});
}

void expect_full(const ExifInfo& x)
{
    // The check has to come first, since dereferencing an empty optional is undefined. ASSERT
    // leaves just this helper, and the calling test goes on.
    ASSERT_TRUE(x.exposure && x.fnumber && x.iso && x.datetime);
    // std::get also pins the stored type: rationals arrive as double (1/250 = 0.004), ISO as a
    // 64-bit integer, and another type would throw.
    EXPECT_DOUBLE_EQ(std::get<double>(*x.exposure), 0.004);
    EXPECT_DOUBLE_EQ(std::get<double>(*x.fnumber), 8.0);
    EXPECT_EQ(std::get<std::int64_t>(*x.iso), 200);
    EXPECT_EQ(std::get<std::string>(*x.datetime), "2024:05:01 10:20:30");
}

TEST(Exif, BothByteOrdersAndJpeg_GiveSameValues)
{
    TempDir dir;
    for (const bool little : {true, false}) {
        // The same directories are written in both byte orders, bare and wrapped in a JPEG, so a
        // swap missed in one path shows up as a wrong value.
        const Endian e{little};
        const std::string tif = dir.file(little ? "le.tif" : "be.nef");
        test::write_bytes(tif, exif_tiff(e));
        expect_full(read_exif(tif));
        const std::string jpg = dir.file(little ? "le.jpg" : "be.jpg");
        test::write_bytes(jpg, test::jpeg_with_exif(exif_tiff(e)));
        expect_full(read_exif(jpg));
    }
}

// ISO is present in both directories and the EXIF one wins, 400 over 100. The f-number exists in
// IFD0 alone and survives, so the two are merged and not replaced as a whole.
TEST(Exif, ExifDirectory_OverridesIfd0)
{
    const Endian e;
    TiffIfd ifd0 = {test::short_entry(34855, e, 100), TiffEntry{34665, 4, 1, {}, 1},
                    test::rational_entry(33437, e, 4, 1)};
    TiffIfd exif = {test::short_entry(34855, e, 400)};
    TempDir dir;
    test::write_bytes(dir.file("a.tif"), test::build_tiff(e, {ifd0, exif}));
    const ExifInfo x = read_exif(dir.file("a.tif"));
    EXPECT_EQ(std::get<std::int64_t>(*x.iso), 400);
    EXPECT_DOUBLE_EQ(std::get<double>(*x.fnumber), 4.0);
}

TEST(Exif, EntryLimitAndZeroValues_LeaveKeysOut)
{
    const Endian e;
    TiffIfd many;
    // Fills 499 places, so that the next two entries land exactly on either side of the 500-entry
    // limit.
    for (int t = 1; t <= 499; ++t)
        many.push_back(test::short_entry(static_cast<std::uint16_t>(t), e, 1));
    many.push_back(test::rational_entry(33437, e, 56, 10));  // entry 500: read
    many.push_back(test::short_entry(34855, e, 800));        // entry 501: beyond the limit
    // 0/0 has no value, and an ISO of 0 or an empty date says nothing, so these keys are left out
    // instead of being reported as zero or blank.
    TiffIfd zeros = {test::rational_entry(33434, e, 0, 0), test::short_entry(34855, e, 0),
                     test::ascii_entry(36867, "")};
    TempDir dir;
    test::write_bytes(dir.file("many.tif"), test::build_tiff(e, {many}));
    const ExifInfo a = read_exif(dir.file("many.tif"));
    EXPECT_DOUBLE_EQ(std::get<double>(*a.fnumber), 5.6);
    EXPECT_FALSE(a.iso);
    test::write_bytes(dir.file("zeros.tif"), test::build_tiff(e, {zeros}));
    EXPECT_TRUE(read_exif(dir.file("zeros.tif")).empty());
}

TEST(Exif, ShortWithTwoValuesAndUndecodedPointer_GiveFirstValueAndIfd0Only)
{
    const Endian e{false};
    // Two 16-bit values fit in the four bytes of the entry itself. In big-endian order the first
    // is the upper half, so reading the field as one 32-bit number would give 320 * 65536 + 640
    // and not 320. The pointer has type 13 where the other tests use 4; it is not followed, so the
    // 999 behind it must not appear.
    TiffIfd ifd0 = {TiffEntry{34855, 3, 2, e.u16(320) + e.u16(640)}, TiffEntry{34665, 13, 1, {}, 1}};
    TiffIfd exif = {test::short_entry(34855, e, 999)};
    TempDir dir;
    test::write_bytes(dir.file("a.tif"), test::build_tiff(e, {ifd0, exif}));
    const ExifInfo x = read_exif(dir.file("a.tif"));
    EXPECT_EQ(std::get<std::int64_t>(*x.iso), 320);
}

TEST(Exif, HostileOffsets_NeverReadOutside)
{
    const Endian e;
    TempDir dir;
    const std::string path = dir.file("h.tif");
    // A rational far past the bytes read drops everything found so far.
    TiffIfd far = {test::short_entry(34855, e, 100), TiffEntry{33437, 5, 1, e.u32(5000000)}};
    test::write_bytes(path, test::build_tiff(e, {far}));
    EXPECT_TRUE(read_exif(path).empty());
    // A rational whose offset wraps 32 bits.
    TiffIfd wrap = {test::short_entry(34855, e, 100), TiffEntry{33437, 5, 1, e.u32(0xFFFFFFFC)}};
    test::write_bytes(path, test::build_tiff(e, {wrap}));
    EXPECT_TRUE(read_exif(path).empty());
    // A rational whose eight bytes end one byte past the end of the file.
    std::string cut = test::build_tiff(e, {{test::short_entry(34855, e, 100), TiffEntry{33437, 5, 1, e.u32(0)}}});
    // 8 header bytes, 2 for the entry count, 12 for the first entry and 8 for tag, type and count
    // of the second lead to byte 30, its value field. With the offset at size - 7 the eight bytes
    // end at size + 1.
    cut.replace(8 + 2 + 12 + 8, 4, e.u32(static_cast<std::uint32_t>(cut.size() - 7)));
    test::write_bytes(path, cut);
    EXPECT_TRUE(read_exif(path).empty());
    // At size - 8 the rational ends exactly at the end of the file, which is allowed, and the ISO
    // value is kept again.
    cut.replace(8 + 2 + 12 + 8, 4, e.u32(static_cast<std::uint32_t>(cut.size() - 8)));
    test::write_bytes(path, cut);
    EXPECT_EQ(std::get<std::int64_t>(*read_exif(path).iso), 100);
    // Pointers to nowhere or back to IFD0 itself: IFD0's values only, no hang.
    TiffIfd self = {test::short_entry(34855, e, 100), TiffEntry{34665, 4, 1, {}, 0},
                    TiffEntry{36867, 2, 40, e.u32(0xFFFFFFF0)}};
    // The date text claims 40 bytes at 0xFFFFFFF0, whose end wraps to 24 in 32 bits. An
    // unreachable text costs just its own key, whereas an unreachable rational empties the whole
    // result.
    test::write_bytes(path, test::build_tiff(e, {self}));
    ExifInfo x = read_exif(path);
    EXPECT_EQ(std::get<std::int64_t>(*x.iso), 100);
    EXPECT_FALSE(x.datetime);
    TiffIfd nowhere = {test::short_entry(34855, e, 100), test::long_entry(34665, e, 0xFFFFFFFF)};
    test::write_bytes(path, test::build_tiff(e, {nowhere}));
    EXPECT_EQ(std::get<std::int64_t>(*read_exif(path).iso), 100);
    // IFD0 offset beyond the file, or a header cut short.
    std::string bytes = test::build_tiff(e, {nowhere});
    // Bytes 4 to 7 of a TIFF header hold the offset of IFD0.
    bytes.replace(4, 4, e.u32(0xFFFFFFFF));
    test::write_bytes(path, bytes);
    EXPECT_TRUE(read_exif(path).empty());
    // The explicit length is needed because the text contains a NUL, where a plain literal would
    // stop after three characters. Five bytes are short of the eight-byte header.
    test::write_bytes(path, std::string("II*\0\x08", 5));
    EXPECT_TRUE(read_exif(path).empty());
    // An entry list cut short keeps the entries before the cut.
    bytes = test::build_tiff(e, {{test::short_entry(34855, e, 100), test::short_entry(33434, e, 3)}});
    // The cut falls six bytes into the second entry: ISO is complete, exposure is not.
    test::write_bytes(path, bytes.substr(0, 8 + 2 + 12 + 6));
    x = read_exif(path);
    EXPECT_EQ(std::get<std::int64_t>(*x.iso), 100);
    EXPECT_FALSE(x.exposure);
}

TEST(Exif, FilesWithoutExif_GiveEmptyResult)
{
    TempDir dir;
    std::vector<unsigned char> png;
    cv::imencode(".png", cv::Mat(4, 4, CV_8UC1, cv::Scalar(7)), png);
    test::write_bytes(dir.file("a.png"), std::string(png.begin(), png.end()));
    // After the FF E0 marker the reader finds " n" where the segment length belongs, 0x206E =
    // 8302, far past the end of this file.
    test::write_bytes(dir.file("a.jpg"), "\xFF\xD8\xFF\xE0 no exif here \xFF\xD9");
    // A missing file gives an empty result too, so callers can ask for EXIF without handling
    // errors.
    for (const std::string name : {"a.png", "a.jpg", "missing.nef"})
        EXPECT_TRUE(read_exif(dir.file(name)).empty()) << name;
    EXPECT_EQ(exif_text(dir.file("a.png")), "");
}

// The info is the input and the text the exact line exif_text must build from it, including
// spacing.
struct TextCase {
    ExifInfo info;
    std::string text;
};

class ExifSummary : public ::testing::TestWithParam<TextCase> {};

TEST_P(ExifSummary, Values_GiveSummaryLine)
{
    EXPECT_EQ(exif_text(GetParam().info), GetParam().text);
}

// Sets the first member and leaves the f-number, ISO and date empty, so the line holds the
// exposure part alone.
ExifInfo exposure(ExifValue v) { return ExifInfo{std::move(v), {}, {}, {}}; }

INSTANTIATE_TEST_SUITE_P(
    Exif, ExifSummary,
    ::testing::Values(TextCase{exposure(0.004), "1/250 s"}, TextCase{exposure(0.000125), "1/8000 s"},
                      TextCase{exposure(1.0 / 3), "1/3 s"}, TextCase{exposure(0.4), "1/2 s"},
                      TextCase{exposure(0.5), "0.5 s"}, TextCase{exposure(0.625), "0.625 s"},
                      TextCase{exposure(std::int64_t{1}), "1 s"}, TextCase{exposure(30.0), "30 s"},
                      TextCase{exposure(1234567.0), "1.23457e+06 s"},
                      TextCase{exposure(std::string("1/2")), ""},
                      TextCase{ExifInfo{{}, 8.0, {}, {}}, "f/8"}, TextCase{ExifInfo{{}, 5.6, {}, {}}, "f/5.6"},
                      TextCase{ExifInfo{{}, {}, std::int64_t{100}, {}}, "ISO 100"},
                      TextCase{ExifInfo{{}, {}, {}, std::string("2024:05:01 10:20:30")}, "2024:05:01 10:20:30"},
                      TextCase{ExifInfo{0.5, 5.6, std::int64_t{800}, std::string("2024:05:01 10:20:30")},
                               "0.5 s  \xC2\xB7  f/5.6  \xC2\xB7  ISO 800  \xC2\xB7  2024:05:01 10:20:30"},
                      TextCase{ExifInfo{}, ""}));

// Runs the whole path from JPEG bytes to the line, so the types read_exif stores must be those the
// formatter expects: 1/2 becomes 0.5 and 56/10 becomes 5.6.
TEST(Exif, JpegFile_GivesSummaryText)
{
    const Endian e;
    TiffIfd ifd0 = {TiffEntry{34665, 4, 1, {}, 1}};
    TiffIfd exif = {test::rational_entry(33434, e, 1, 2), test::rational_entry(33437, e, 56, 10),
                    test::short_entry(34855, e, 400), test::ascii_entry(36867, "2025:03:29 11:02:03")};
    TempDir dir;
    test::write_bytes(dir.file("sun.jpg"), test::jpeg_with_exif(test::build_tiff(e, {ifd0, exif})));
    EXPECT_EQ(exif_text(dir.file("sun.jpg")),
              "0.5 s  \xC2\xB7  f/5.6  \xC2\xB7  ISO 400  \xC2\xB7  2025:03:29 11:02:03");
}

// ---------------------------------------------------------------- RAW

TEST(Raw, TinyDng_DevelopsLinearBgrImage)
{
    TempDir dir;
    test::write_bytes(dir.file("dark.dng"), test::tiny_dng(64, 48, 4000));
    // Same size and twice the level of the dark file; the capital extension must be accepted as
    // well.
    test::write_bytes(dir.file("bright.DNG"), test::tiny_dng(64, 48, 8000));
    const cv::Mat a = read_raw(dir.file("dark.dng"));
    const cv::Mat b = read_raw(dir.file("bright.DNG"));
    ASSERT_EQ(a.type(), CV_32FC3);
    // Lower bounds rather than exact sizes: the developed image may lose up to 8 rows and 8
    // columns.
    EXPECT_GE(a.rows, 40);
    EXPECT_GE(a.cols, 56);
    double lo = 0, hi = 0;
    // minMaxLoc takes one channel without a position, so the three channels are laid out as one.
    cv::minMaxLoc(b.reshape(1), &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0);
    // Gamma 1 and no brightening: twice the light gives twice the value.
    const cv::Rect inner(8, 8, a.cols - 16, a.rows - 16);
    const cv::Scalar ma = cv::mean(a(inner)), mb = cv::mean(b(inner));
    for (int c = 0; c < 3; ++c) {
        // Guards the ratio below, which would mean nothing for a channel close to black.
        EXPECT_GT(ma[c], 0.01) << c;
        EXPECT_NEAR(mb[c] / ma[c], 2.0, 0.1) << c;
    }
}

TEST(Raw, TextNamedDng_GivesMessageNamingFile)
{
    TempDir dir;
    test::write_bytes(dir.file("notes.dng"), "just some text, not a photograph\n");
    try {
        read_raw(dir.file("notes.dng"));
        FAIL() << "no error";
    } catch (const UserError& e) {
        // The wording is left open and just the file name is required, so the user can tell which
        // of several files failed.
        EXPECT_NE(std::string(e.what()).find("notes.dng"), std::string::npos) << e.what();
    }
    // An empty file can be opened but not decoded, hence UserError; a missing one fails on
    // opening.
    test::write_bytes(dir.file("empty.nef"), "");
    EXPECT_THROW(read_raw(dir.file("empty.nef")), UserError);
    EXPECT_THROW(read_raw(dir.file("missing.cr2")), std::system_error);
}

// Without the helper program, or with a helper whose library the loader
// cannot find, only RAW reads fail, with the missing-library sentence and
// before the file is opened; the next read checks again.
TEST(Raw, HelperOrItsLibraryMissing_GivesTheMissingSentenceOnlyForRaw)
{
    TempDir dir;
    test::write_bytes(dir.file("ok.dng"), test::tiny_dng(32, 24, 4000));
    cv::imwrite(dir.file("sun.png"), cv::Mat(4, 5, CV_8UC1, cv::Scalar(100)));
    // What the dynamic loader does when a library is missing.
    const std::string no_lib = dir.file("brennic-raw");
    test::write_bytes(no_lib, "#!/bin/sh\necho 'brennic-raw: error while loading shared libraries: libraw_r.so.20: "
                              "cannot open shared object file' >&2\nexit 127\n");
    // The script must be executable. Otherwise it could not be started at all, and the case of a
    // helper that starts and exits with 127 would go untested.
    ASSERT_EQ(::chmod(no_lib.c_str(), 0755), 0);
    // The helper path is shared by the whole process. It is saved here and restored below, or
    // later RAW tests would run against the fake helper.
    const std::string real = raw_helper_path();
    for (const std::string& helper : {dir.file("nowhere/brennic-raw"), no_lib}) {
        set_raw_helper_path(helper);
        // missing.cr2 must give the same sentence, not a system error, which shows that the helper
        // is checked first.
        for (const char* name : {"ok.dng", "missing.cr2"})
            EXPECT_EQ(user_error_text([&] { read_image_float(dir.file(name)); }), RAW_MISSING) << helper << name;
        EXPECT_EQ(read_image_float(dir.file("sun.png")).rows, 4) << helper;
    }
    // rfind with position 0 can match at the start only, so this is a prefix test.
    EXPECT_EQ(std::string(RAW_MISSING).rfind("Para abrir RAW de cámara (NEF, CR2, ARW, DNG…) hace falta el módulo", 0),
              0u);
    set_raw_helper_path(real);
    // A success right after the restore shows that the earlier failure was not remembered, and the
    // missing file is a system error again.
    EXPECT_EQ(read_image_float(dir.file("ok.dng")).type(), CV_32FC3);
    EXPECT_THROW(read_raw(dir.file("missing.cr2")), std::system_error);
}

TEST(Raw, HugeDimensions_AreRefusedBeforeDeveloping)
{
    TempDir dir;
    // Patching the header in place leaves the samples of a 64 x 48 image behind a claim of 60000 *
    // 60000 = 3.6e9 pixels. The replacement has to use the byte order of the DNG itself.
    std::string dng = test::tiny_dng(64, 48, 4000);
    const Endian e;
    // ImageWidth and ImageLength are the second and third entries of IFD0.
    dng.replace(8 + 2 + 12 * 1 + 8, 4, e.u32(60000));
    dng.replace(8 + 2 + 12 * 2 + 8, 4, e.u32(60000));
    test::write_bytes(dir.file("huge.dng"), dng);
    EXPECT_THROW(read_raw(dir.file("huge.dng")), UserError);
}

TEST(Raw, DevelopedSamples_BecomeBgrDividedBy65535)
{
    const std::vector<std::uint16_t> rgb = {60000, 30000, 0, 65535, 65535, 65535, 0, 0, 0};
    // The arguments after the data are rows, columns and channels. Input is RGB and output BGR, so
    // the first pixel comes out reversed: 0, 30000 / 65535 = 0.45777, 60000 / 65535 = 0.91554.
    const cv::Mat m = developed_to_bgr(rgb.data(), 1, 3, 3);
    ASSERT_EQ(m.type(), CV_32FC3);
    const auto* p = m.ptr<float>(0);
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_NEAR(p[1], 0.45777, 1e-5);
    EXPECT_NEAR(p[2], 0.91554, 1e-5);
    EXPECT_EQ(p[3], 1.0f);
    EXPECT_EQ(p[8], 0.0f);
    const std::vector<std::uint16_t> grey = {65535, 0};
    // Two rows of one grey sample: the value is copied to all three channels, so callers get the
    // same matrix type for grey and colour sensors.
    const cv::Mat g = developed_to_bgr(grey.data(), 2, 1, 1);
    EXPECT_EQ(g.at<cv::Vec3f>(0, 0), cv::Vec3f(1.f, 1.f, 1.f));
    EXPECT_EQ(g.at<cv::Vec3f>(1, 0), cv::Vec3f(0.f, 0.f, 0.f));
}

}  // namespace
}  // namespace brennic::sources
