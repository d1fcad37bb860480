/*
 * Writes small SER recordings into a temporary folder and checks what SerFile makes of them:
 * header fields, frame count, byte order, decoded pixels and error texts. The expected pixels come
 * from the same samples that went into the recording, or from plain OpenCV calls, so they do not
 * pass through the reader. Parameterised suites cover the sample formats, the demosaicing sizes
 * and the frame counts; single tests cover calibration, damaged input, threads and the info text.
 * A SerLayout left as it is describes an 8-bit mono recording of 5 x 4 pixels, so a frame is 20
 * bytes after the 178-byte header, and many of the sizes below rest on that.
 */
#include "fixtures.h"

#include "core/errors.h"
#include "sources/calibration.h"
#include "sources/formats.h"
#include "sources/pixels.h"
#include "sources/ser_file.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

namespace brennic::sources {
namespace {

using testing::SerLayout;
using testing::TempDir;
using testing::message_of;

// One sample format. The byte order matters just for depths above 8, where a sample takes two
// bytes.
struct FormatCase {
    int color_id;
    int depth;
    bool big;
};

class SerFormat : public ::testing::TestWithParam<FormatCase> {};

// Every colour ID in both sample widths and both byte orders, with the
// header's little-endian flag saying the opposite of the truth.
TEST_P(SerFormat, RawFrames_DecodeStoredSamples)
{
    const FormatCase c = GetParam();
    TempDir dir;
    SerLayout layout;
    layout.color_id = c.color_id;
    layout.depth = c.depth;
    layout.big_endian = c.big;
    layout.little_flag = c.big ? 1 : 0;
    // Unequal odd sides make a swapped width and height, or a wrong row step, show up in the pixel
    // loop.
    layout.width = 7;
    layout.height = 5;
    const std::string p = dir.file("a.ser");
    testing::write_ser(p, layout, 3);

    SerFile ser(p);
    const bool bayer = BAYER_CODES.count(c.color_id) > 0;
    const int planes = testing::planes_of(c.color_id);
    EXPECT_EQ(ser.n_frames, 3);
    EXPECT_EQ(ser.is_bayer(), bayer);
    EXPECT_EQ(ser.is_color, bayer || planes == 3);
    // One-byte samples have no order, so big_endian has to be false for them.
    EXPECT_EQ(ser.big_endian, c.depth > 8 && c.big);
    // Bytes follow the storage width, not the nominal depth: a 12-bit sample takes two, so three
    // planes give 7 * 5 * 3 * 2 = 210.
    EXPECT_EQ(ser.frame_bytes, 7 * 5 * planes * (c.depth > 8 ? 2 : 1));

    // The scale too follows the storage width: 12-bit samples are divided by 65535, not by 4095.
    const float div = c.depth > 8 ? 65535.0f : 255.0f;
    for (int k = 0; k < 3; ++k) {
        const std::vector<int> s = testing::ramp_samples(layout, k);
        const cv::Mat f = ser.get_raw_frame(k);
        // A Bayer recording stays a one-channel mosaic here; only get_frame turns it into colour.
        ASSERT_EQ(f.type(), planes == 3 ? CV_32FC3 : CV_32FC1);
        ASSERT_EQ(f.rows, 5);
        ASSERT_EQ(f.cols, 7);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x)
                for (int ch = 0; ch < planes; ++ch) {
                    // ColorID 100 stores R, G, B: channel 0 of the result is the third sample.
                    const int stored = (c.color_id == 100) ? 2 - ch : ch;
                    // Samples lie interleaved by pixel. At y = 1, x = 2 with three planes the
                    // pixel starts at (7 + 2) * 3 = 27, so for ColorID 100 channel 0 is compared
                    // with s[29].
                    const float want = static_cast<float>(s[(y * 7 + x) * planes + stored]) / div;
                    // Exact comparison is possible because the expected value is the same single
                    // float division.
                    ASSERT_EQ(f.ptr<float>(y)[x * planes + ch], want) << k << " " << y << " " << x << " " << ch;
                }
        const cv::Mat g = ser.get_frame(k);
        if (bayer) {
            cv::Mat bgr16, want;
            // The reference takes the mosaic to 16 bits before demosaicing, then scales to 0..1;
            // interpolating in float would round differently.
            cv::cvtColor(to_u16(f), bgr16, BAYER_CODES.at(c.color_id));
            bgr16.convertTo(want, CV_32F);
            want /= 65535.0f;
            EXPECT_EQ(g.type(), CV_32FC3);
            // One 16-bit level is about 1.5e-5, so this tolerance admits float rounding but not a
            // result that is one level off.
            EXPECT_LE(cv::norm(g, want, cv::NORM_INF), 1e-7);
        } else {
            // Without a mosaic or a calibration, get_frame has nothing to add to the raw frame.
            EXPECT_TRUE(testing::same(g, f));
        }
    }
}

// Four formats for each colour ID: 8 bits, 16 bits in both orders, and 12 bits as a depth that
// does not fill its two bytes.
std::vector<FormatCase> all_formats()
{
    std::vector<FormatCase> v;
    for (const auto& [id, name] : COLOR_NAMES) {
        v.push_back({id, 8, false});
        v.push_back({id, 16, false});
        v.push_back({id, 16, true});
        v.push_back({id, 12, true});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(AllColourIds, SerFormat, ::testing::ValuesIn(all_formats()),
                         [](const auto& info) {
                             // GoogleTest needs a distinct name of letters, digits and underscores
                             // for each case; {9, 12, true} becomes id9_d12_big.
                             return "id" + std::to_string(info.param.color_id) + "_d" +
                                    std::to_string(info.param.depth) + (info.param.big ? "_big" : "_little");
                         });

// One mosaic pattern, sample depth and frame size to compare with a whole-frame demosaicing.
struct BayerCase {
    int color_id;
    int depth;
    int width, height;
};

class SerBayerRead : public ::testing::TestWithParam<BayerCase> {};

// Frames are demosaiced in strips of rows, and grey is made without the
// colour frame when only grey is wanted: both give the bits of one
// demosaicing of the whole 16-bit mosaic, on random samples, at sizes around
// the strips' edges.
TEST_P(SerBayerRead, StripsMatchTheWholeFrame)
{
    const BayerCase c = GetParam();
    TempDir dir;
    SerLayout layout;
    layout.color_id = c.color_id;
    layout.depth = c.depth;
    layout.width = c.width;
    layout.height = c.height;
    // The seed comes from the size alone, so a failing case repeats with the same samples: 9 x 33
    // gives seed 9033.
    std::mt19937 rng(static_cast<unsigned>(c.width * 1000 + c.height));
    // Two-byte samples use the full 16-bit range here, and rng() % (maxv + 1) can reach both ends
    // of it.
    const int maxv = c.depth > 8 ? 65535 : 255;
    std::vector<std::vector<int>> frames(2, std::vector<int>(static_cast<std::size_t>(c.width * c.height)));
    for (auto& f : frames)
        for (int& v : f)
            v = static_cast<int>(rng() % (maxv + 1));
    testing::write_ser_samples(dir.file("a.ser"), layout, frames);
    // Random samples could pass for either byte order.
    SerFile ser(dir.file("a.ser"), "little");
    // The second frame is made into the first one's images.
    cv::Mat f, g;
    for (int k = 0; k < 2; ++k) {
        cv::Mat mosaic16(c.height, c.width, CV_16U), bgr16, want;
        // An 8-bit sample is widened by 257, which maps 255 to 65535 exactly. 200 becomes 51400,
        // and 51400 / 65535 equals 200 / 255, so the scale to 0..1 is kept.
        for (int i = 0; i < c.width * c.height; ++i)
            mosaic16.ptr<std::uint16_t>()[i] =
                static_cast<std::uint16_t>(frames[std::size_t(k)][std::size_t(i)] * (c.depth > 8 ? 1 : 257));
        cv::cvtColor(mosaic16, bgr16, BAYER_CODES.at(c.color_id));
        want.create(bgr16.size(), CV_32FC3);
        for (int i = 0; i < c.width * c.height * 3; ++i)
            want.ptr<float>()[i] = static_cast<float>(bgr16.ptr<std::uint16_t>()[i]) / 65535.0f;
        // The reference grey goes through the full colour frame, the route that get_gray may skip
        // but whose bits it must reproduce.
        const cv::Mat want_gray = to_gray(want);
        EXPECT_TRUE(testing::same(ser.get_frame(k), want)) << k;
        EXPECT_TRUE(testing::same(ser.get_gray(k), want_gray)) << k;
        // Pointers are noted before the call to see whether f and g are allocated anew.
        const void* before[2] = {f.data, g.data};
        ser.get_frame_and_gray(k, f, g);
        EXPECT_TRUE(testing::same(f, want)) << k;
        EXPECT_TRUE(testing::same(g, want_gray)) << k;
        // For k = 0 both matrices are still empty and have to be allocated. From then on size and
        // type match, so the pixels must land in the same buffers; a caller playing frames in a
        // loop then pays for one allocation.
        if (k > 0) {
            EXPECT_EQ(f.data, before[0]);
            EXPECT_EQ(g.data, before[1]);
        }
    }
}

std::vector<BayerCase> bayer_cases()
{
    // Widths and heights, from the smallest 2 x 2 mosaic through odd sides to heights of 33 to 36
    // and several strips' worth of rows.
    const std::pair<int, int> sizes[] = {{2, 2}, {3, 3}, {7, 5}, {9, 33}, {9, 34}, {10, 35}, {9, 36}, {37, 70}, {64, 97}};
    std::vector<BayerCase> v;
    for (const auto& [id, code] : BAYER_CODES)
        for (const int depth : {8, 16})
            for (const auto& [w, h] : sizes)
                v.push_back({id, depth, w, h});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Sizes, SerBayerRead, ::testing::ValuesIn(bayer_cases()), [](const auto& info) {
    const BayerCase& c = info.param;
    // Yields names such as id9_d16_37x70.
    return "id" + std::to_string(c.color_id) + "_d" + std::to_string(c.depth) + "_" + std::to_string(c.width) +
           "x" + std::to_string(c.height);
});

// A calibrated Bayer frame's grey is the grey of the calibrated frame.
TEST(SerFile, BayerGrayWithCalibration_IsTheFramesGrey)
{
    TempDir dir;
    SerLayout layout;
    layout.color_id = 9;
    layout.width = 12;
    layout.height = 10;
    testing::write_ser(dir.file("a.ser"), layout, 2);
    SerFile ser(dir.file("a.ser"));
    // The calibration matrix is given as rows by columns, 10 x 12, for a frame 12 wide and 10
    // high. The two empty matrices leave the other corrections out.
    ser.set_calib(std::make_shared<Calibration>(cv::Mat(10, 12, CV_32F, cv::Scalar(0.03)), cv::Mat(), cv::Mat(), true));
    const cv::Mat f = ser.get_frame(1);
    // get_gray must not take a shortcut past the calibration; its result is held against the grey
    // of the frame that get_frame calibrated.
    EXPECT_TRUE(testing::same(ser.get_gray(1), to_gray(f)));
    cv::Mat f2, g2;
    ser.get_frame_and_gray(1, f2, g2);
    EXPECT_TRUE(testing::same(f2, f));
    EXPECT_TRUE(testing::same(g2, to_gray(f)));
}

TEST(SerFile, RgbPixel_RedLandsInChannelTwo)
{
    TempDir dir;
    SerLayout layout;
    layout.color_id = 100;
    layout.width = 1;
    layout.height = 1;
    // Stored order is R, G, B, while OpenCV keeps B, G, R: the 200 has to come out in channel 2
    // and the 50 in channel 0.
    testing::write_ser_samples(dir.file("a.ser"), layout, {{200, 100, 50}});
    // The SerFile is a temporary that is gone after this statement, so the returned matrix has to
    // stay valid without its reader.
    const cv::Mat f = SerFile(dir.file("a.ser")).get_raw_frame(0);
    EXPECT_EQ(f.at<cv::Vec3f>(0, 0)[2], 200.0f / 255.0f);
    EXPECT_EQ(f.at<cv::Vec3f>(0, 0)[0], 50.0f / 255.0f);
}

TEST(SerFile, TenBitSamples_ScaleByTwoBytes)
{
    TempDir dir;
    SerLayout layout;
    layout.depth = 10;
    layout.width = 2;
    layout.height = 1;
    testing::write_ser_samples(dir.file("a.ser"), layout, {{1023, 1022}});
    const cv::Mat f = SerFile(dir.file("a.ser")).get_raw_frame(0);
    // The largest 10-bit sample comes out near 0.0156 rather than 1.0, since the divisor is that
    // of a two-byte sample.
    EXPECT_EQ(f.at<float>(0, 0), 1023.0f / 65535.0f);
}

// A frame count as the header tells it, against the frames and spare bytes that follow the header.
struct CountCase {
    int header_count;
    int frames_written;
    int extra;
    int expected;
};

class SerCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(SerCount, HeaderCount_OnlyWhenItFitsTheFile)
{
    const CountCase c = GetParam();
    TempDir dir;
    SerLayout layout;
    layout.header_count = c.header_count;
    testing::write_ser(dir.file("a.ser"), layout, c.frames_written, c.extra);
    // The header's count holds when it is positive and the file has that many frames; otherwise
    // the count is what the file size gives. So 20 of 37 stays 20, 1000 of 37 becomes 37, and 0 or
    // -5 fall back to the size.
    EXPECT_EQ(SerFile(dir.file("a.ser")).n_frames, c.expected);
}

// The spare bytes, 19 and 11, are fewer than a 20-byte frame and so must not add one.
INSTANTIATE_TEST_SUITE_P(Counts, SerCount,
                         ::testing::Values(CountCase{0, 37, 0, 37}, CountCase{1000, 37, 0, 37},
                                           CountCase{20, 37, 0, 20}, CountCase{37, 37, 19, 37},
                                           CountCase{-5, 3, 0, 3}, CountCase{10, 2, 11, 2}),
                         [](const auto& info) {
                             const CountCase& c = info.param;
                             // A minus sign is not allowed in a test name, so -5 is spelled
                             // headerMinus5.
                             return "header" + std::string(c.header_count < 0 ? "Minus" : "") +
                                    std::to_string(std::abs(c.header_count)) + "_frames" +
                                    std::to_string(c.frames_written) + "_extra" + std::to_string(c.extra);
                         });

TEST(SerFile, TruncatedFile_ServesWholeFramesOnly)
{
    TempDir dir;
    SerLayout layout;
    layout.header_count = 10;
    testing::write_ser(dir.file("a.ser"), layout, 10);
    auto bytes = testing::read_bytes(dir.file("a.ser"));
    bytes.resize(178 + 20 * 2 + 7);  // two and a bit frames of 5 x 4 bytes
    testing::write_bytes(dir.file("a.ser"), bytes);
    SerFile ser(dir.file("a.ser"));
    // 225 bytes less the 178 of the header leave 47, which is two frames of 20 and 7 bytes over.
    // Index 2 would be the cut frame and is refused like any index past the end.
    EXPECT_EQ(ser.n_frames, 2);
    EXPECT_NO_THROW(ser.get_frame(1));
    EXPECT_THROW(ser.get_frame(2), UserError);
}

TEST(SerFile, FileTruncatedWhileOpen_RefusesTheLostFramesWithoutCrashing)
{
    TempDir dir;
    SerLayout layout;
    layout.width = 64;
    layout.height = 64;  // 4 KiB frames: the lost ones lie on pages of their own
    testing::write_ser(dir.file("a.ser"), layout, 8);
    SerFile ser(dir.file("a.ser"));
    ASSERT_EQ(ser.n_frames, 8);
    // Keeps 178 + 8192 = 8370 bytes, so frames 0 and 1 survive. Frame 7 was valid when the file
    // was opened but starts at 178 + 7 * 4096 = 28850, past the new end; touching a mapped page
    // there would kill the process with SIGBUS instead of throwing.
    std::filesystem::resize_file(dir.file("a.ser"), 178 + 2 * 64 * 64);
    EXPECT_NO_THROW(ser.get_frame(1));
    EXPECT_EQ(message_of([&] { ser.get_frame(7); }),
              "El archivo SER se ha acortado mientras estaba abierto: vuelve a abrirlo.");
    EXPECT_THROW(ser.get_raw_frame(5), UserError);
}

TEST(SerFile, IndexOutsideRecording_Fails)
{
    TempDir dir;
    testing::write_ser(dir.file("a.ser"), SerLayout{}, 3);
    SerFile ser(dir.file("a.ser"));
    // Below zero, exactly one past the last index, and far outside. The two methods share a
    // signature, so one pointer type serves the loop.
    for (int i : {-1, 3, 1000000})
        for (auto fn : {&SerFile::get_frame, &SerFile::get_raw_frame})
            EXPECT_THROW((ser.*fn)(i), UserError) << i;
    EXPECT_THROW(ser._raw_bytes(3), UserError);
    // 5 x 4 pixels of one byte: _raw_bytes returns the stored frame without decoding it.
    EXPECT_EQ(ser._raw_bytes(2).size(), 20u);
}

// A damaged file, built on demand by a function, and the exact sentence the user must see for it.
struct BadCase {
    std::string name;
    std::function<std::vector<std::uint8_t>()> bytes;
    std::string message;
};

TEST(SerFile, BrokenFiles_GiveTheirSentence)
{
    // Two sentences are told apart: a header that makes no sense, and a good header with less than
    // one complete frame after it.
    const std::string bad = "El archivo no es un SER válido (cabecera incorrecta).";
    const std::string none = "El archivo SER no contiene ningún fotograma.";
    // Wraps an edit of the default layout into a function that builds the file. 400 bytes follow
    // the header, far more than two 20-byte frames, so in the small cases the edited field is the
    // only reason to refuse. The inner lambda copies the edit because it outlives this call.
    auto with = [](auto edit) {
        return [edit] {
            SerLayout s;
            edit(s);
            auto h = testing::ser_header(s, 2);
            h.resize(h.size() + 400, 7);
            return h;
        };
    };
    // A side of 2000000000 already fails the header check, whereas 1048576 passes it and fails
    // later, on the file size. The two cases mark both sides of the reader's limit.
    const std::vector<BadCase> cases = {
        {"short", [] { return std::vector<std::uint8_t>(100, 'L'); }, bad},
        {"empty", [] { return std::vector<std::uint8_t>{}; }, bad},
        {"lower-case id",
         [] {
             // Only the case of the 14-byte identifier is wrong; the 20 bytes added below make a
             // complete frame.
             auto h = testing::ser_header(SerLayout{}, 1);
             const std::string id = "lucam-recorder";
             std::copy(id.begin(), id.end(), h.begin());
             h.resize(h.size() + 20);
             return h;
         },
         bad},
        {"colour 16", with([](SerLayout& s) { s.color_id = 16; }), "ColorID 16 no soportado."},
        {"colour -1", with([](SerLayout& s) { s.color_id = -1; }), "ColorID -1 no soportado."},
        {"width 0", with([](SerLayout& s) { s.width = 0; }), bad},
        {"height -3", with([](SerLayout& s) { s.height = -3; }), bad},
        {"huge width", with([](SerLayout& s) { s.width = 2000000000; }), bad},
        {"header only", [] { return testing::ser_header(SerLayout{}, 5); }, none},
        {"less than a frame",
         [] {
             auto h = testing::ser_header(SerLayout{}, 5);
             // 19 bytes, one short of a frame.
             h.resize(h.size() + 19);
             return h;
         },
         none},
        {"frame larger than file",
         with([](SerLayout& s) {
             // The frame would take 2^20 * 2^20 * 3 * 2 bytes. That product is 0 in 32-bit
             // arithmetic, so a frame size computed too narrowly would miss this case.
             s.width = 1 << 20;
             s.height = 1 << 20;
             s.color_id = 100;
             s.depth = 16;
         }),
         none},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string p = dir.file("bad.ser");
        testing::write_bytes(p, c.bytes());
        // Construction alone has to throw, before a frame is asked for.
        EXPECT_EQ(message_of([&] { SerFile s(p); }), c.message) << c.name;
    }
}

TEST(SerFile, MissingFile_GivesSystemError)
{
    // A file that cannot be opened is an operating system error, not a UserError about its
    // contents.
    EXPECT_THROW(SerFile("/nonexistent/x.ser"), std::system_error);
}

TEST(SerFile, HeaderTexts_CutAtNulAndStripped)
{
    TempDir dir;
    SerLayout layout;
    // The explicit length keeps the NUL in the string. It stands first, so the text is empty
    // although letters follow it.
    layout.observer = std::string("\0abc", 4);
    layout.instrument = std::string("  cam\0junk", 10);
    // The literal is split because the f after \xE9 would be read as another hex digit. The bytes
    // are Latin-1: 0xE9 must come back as a UTF-8 é, and the closing no-break space 0xA0 is
    // stripped like a blank.
    layout.telescope = "R\xE9" "fractor\xA0";
    testing::write_ser(dir.file("a.ser"), layout, 1);
    SerFile ser(dir.file("a.ser"));
    EXPECT_EQ(ser.observer, "");
    EXPECT_EQ(ser.instrument, "cam");
    EXPECT_EQ(ser.telescope, "Réfractor");
}

TEST(SerFile, Ticks_FormatUtcOrEmpty)
{
    // Ticks from 0001-01-01 to 2024-01-01: 738885 days.
    const std::int64_t t2024 = 738885LL * 86400LL * 10000000LL;
    EXPECT_EQ(_ticks_to_str(t2024), "2024-01-01 00:00:00 UTC");
    // A tick is 100 ns, so 9990000 ticks are 0.999 s: fractions of a second are cut, not rounded
    // up.
    EXPECT_EQ(_ticks_to_str(t2024 + 9990000), "2024-01-01 00:00:00 UTC");
    // 3723 s is 1 h, 2 min and 3 s.
    EXPECT_EQ(_ticks_to_str(t2024 + 10000000LL * 3723), "2024-01-01 01:02:03 UTC");
    // Zero and negative counts mean no date, while 1, the smallest positive count, is already a
    // valid one.
    EXPECT_EQ(_ticks_to_str(0), "");
    EXPECT_EQ(_ticks_to_str(-5), "");
    EXPECT_EQ(_ticks_to_str(1), "0001-01-01 00:00:00 UTC");
    const std::int64_t t10000 = 3652059LL * 86400LL * 10000000LL;  // 10000-01-01
    // The last second of year 9999 is still formatted. From year 10000 on the text is empty, up to
    // the largest 64-bit value, which must not overflow on the way.
    EXPECT_EQ(_ticks_to_str(t10000 - 10000000), "9999-12-31 23:59:59 UTC");
    EXPECT_EQ(_ticks_to_str(t10000), "");
    EXPECT_EQ(_ticks_to_str(INT64_MAX), "");
}

TEST(SerFile, Info_LinesByWhatIsKnown)
{
    TempDir dir;
    SerLayout s8;
    testing::write_ser(dir.file("a.ser"), s8, 2);
    // The byte order is left out at 8 bits, and no empty line stands in for absent texts or an
    // absent date.
    EXPECT_EQ(SerFile(dir.file("a.ser")).info(), "5×4  ·  8 bits  ·  Mono  ·  2 fotogramas");

    SerLayout s16;
    s16.depth = 16;
    s16.color_id = 9;
    s16.telescope = "C14";
    testing::write_ser(dir.file("b.ser"), s16, 3);
    // Two-byte samples add the byte order; a telescope without an observer or instrument gets the
    // second line to itself.
    EXPECT_EQ(SerFile(dir.file("b.ser")).info(),
              "5×4  ·  16 bits  ·  Bayer GRBG  ·  3 fotogramas  ·  little-endian\nC14");

    SerLayout sd;
    sd.observer = "Ana";
    sd.instrument = "ZWO";
    sd.utc_ticks = 738885LL * 86400LL * 10000000LL;
    testing::write_ser(dir.file("c.ser"), sd, 1);
    EXPECT_EQ(SerFile(dir.file("c.ser")).info(),
              "5×4  ·  8 bits  ·  Mono  ·  1 fotogramas\nAna / ZWO\n2024-01-01 00:00:00 UTC");

    SerLayout sdate;
    sdate.utc_ticks = 738885LL * 86400LL * 10000000LL;
    testing::write_ser(dir.file("d.ser"), sdate, 1);
    EXPECT_EQ(SerFile(dir.file("d.ser")).info(), "5×4  ·  8 bits  ·  Mono  ·  1 fotogramas\n2024-01-01 00:00:00 UTC");
}

TEST(SerFile, ByteOrder_TieAndTinyFramesGiveLittle)
{
    TempDir dir;
    SerLayout flat;
    flat.depth = 16;
    flat.big_endian = true;
    // Byte-swapped, 0x1234 is 0x3412 in all 20 pixels, just as flat, so nothing speaks for either
    // order and the tie goes to little-endian.
    testing::write_ser_samples(dir.file("flat.ser"), flat, {std::vector<int>(20, 0x1234)});
    EXPECT_FALSE(SerFile(dir.file("flat.ser")).big_endian);

    SerLayout one;
    one.depth = 16;
    one.width = 1;
    one.height = 1;
    one.big_endian = true;
    testing::write_ser_samples(dir.file("one.ser"), one, {{300}});
    SerFile s(dir.file("one.ser"));
    EXPECT_FALSE(s.big_endian);
    // 300 is 0x012C, stored as 01 2C. A single pixel has no neighbour to judge by, so it is read
    // as little-endian: 0x2C01, or 11265.
    EXPECT_EQ(s.get_raw_frame(0).at<float>(0, 0), static_cast<float>(0x2C01) / 65535.0f);
}

TEST(SerFile, ByteOrder_JudgedOnTheMiddleFrame)
{
    // Frame 0 is noise, frame 1 (the middle of two) a smooth big-endian ramp.
    TempDir dir;
    SerLayout layout;
    layout.depth = 16;
    layout.big_endian = true;
    std::vector<int> noise(20), ramp(20);
    std::mt19937 rng(3);
    for (int i = 0; i < 20; ++i) {
        noise[i] = static_cast<int>(rng() % 65536);
        // 500 to 519 rise by 1 in the right order; with the bytes swapped, neighbours are 256 or
        // more apart, so the order is easy to tell.
        ramp[i] = 500 + i;
    }
    testing::write_ser_samples(dir.file("a.ser"), layout, {noise, ramp});
    EXPECT_TRUE(SerFile(dir.file("a.ser")).big_endian);
    // An explicit order overrides the detection. An unknown word gives little-endian too, though
    // detection would say big for this file.
    EXPECT_TRUE(SerFile(dir.file("a.ser"), "big").big_endian);
    EXPECT_FALSE(SerFile(dir.file("a.ser"), "little").big_endian);
    EXPECT_FALSE(SerFile(dir.file("a.ser"), "other").big_endian);
}

TEST(SerFile, ConcurrentReads_MatchSingleThread)
{
    TempDir dir;
    SerLayout layout;
    // Calibration and 16-bit samples make the threads run more of the shared reader than a plain
    // copy of bytes.
    layout.color_id = 8;
    layout.depth = 16;
    layout.width = 64;
    layout.height = 48;
    testing::write_ser(dir.file("a.ser"), layout, 40);
    SerFile ser(dir.file("a.ser"));
    ser.set_calib(std::make_shared<Calibration>(cv::Mat(48, 64, CV_32F, cv::Scalar(0.001)), cv::Mat(), cv::Mat(),
                                                true));
    // Reference frames are read before a thread starts; afterwards this vector is only read, so it
    // needs no lock.
    std::vector<cv::Mat> want;
    for (int i = 0; i < ser.n_frames; ++i)
        want.push_back(ser.get_frame(i));
    std::atomic<int> bad{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&, t] {
            // A seed per thread gives each its own repeatable order of frames, so reads of
            // different frames overlap.
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int k = 0; k < 200; ++k) {
                const int i = static_cast<int>(rng() % 40);
                // Mismatches are counted in the atomic and asserted once after the threads have
                // been joined.
                if (!testing::same(ser.get_frame(i), want[static_cast<std::size_t>(i)]))
                    ++bad;
            }
        });
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(SerFile, BayerCalibration_ActsOnTheMosaic)
{
    TempDir dir;
    SerLayout layout;
    layout.color_id = 11;
    layout.width = 6;
    layout.height = 4;
    testing::write_ser(dir.file("a.ser"), layout, 2);
    SerFile ser(dir.file("a.ser"));
    cv::Mat dark(4, 6, CV_32F, cv::Scalar(0.05));
    auto cal = std::make_shared<Calibration>(dark, cv::Mat(), cv::Mat(), true);
    // An empty string is check's way of accepting: the 4 x 6 matrix fits the raw shape of a frame
    // 6 wide and 4 high.
    EXPECT_EQ(cal->check(source_raw_shape(ser)), "");
    ser.set_calib(cal);
    const cv::Mat got = ser.get_frame(1);
    cv::Mat bgr16, want;
    // States the order that get_frame must follow: calibrate the one-channel mosaic, convert to 16
    // bits, then demosaic. get_raw_frame has to stay uncalibrated even after set_calib, or the
    // calibration would be applied twice here.
    cv::cvtColor(to_u16(cal->apply(ser.get_raw_frame(1))), bgr16, cv::COLOR_BayerRG2BGR);
    bgr16.convertTo(want, CV_32F, 1.0 / 65535.0);
    EXPECT_EQ(got.type(), CV_32FC3);
    EXPECT_LE(cv::norm(got, want, cv::NORM_INF), 1e-7);
    // Uncalibrated raw frames stay as recorded.
    EXPECT_EQ(ser.get_raw_frame(1).type(), CV_32FC1);
}

}  // namespace
}  // namespace brennic::sources
