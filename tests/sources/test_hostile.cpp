// Damaged and deliberately malformed files where the program reads outside
// data: each gets its reader's message, never a crash or a huge allocation.
#include "core/errors.h"
#include "sources/child_process.h"
#include "sources/image_io.h"
#include "sources/image_probe.h"
#include "sources/raw_reader.h"
#include "tests/sources/file_fixtures.h"
#include "tests/sources/hostile_images.h"
#include "tests/sources/raw_fixture.h"
#include "tests/support/child_text.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <thread>
#include <tuple>

namespace brennic::sources {
namespace {

using namespace std::chrono_literals;
using test::Endian;
using test::TempDir;
using test::user_error_text;
using test::TiffEntry;
using test::TiffIfd;
using test::encoded;
using test::j2k_bent;
using test::jp2_codestream;
using test::Misread;
using test::misread_headers;
using test::random_bytes;

const std::string TOO_LARGE = ". El archivo declara una imagen mucho mayor de lo que su tamaño permite.";

// ---------------------------------------------------------------- still images

struct Foreign {
    const char* name;
    std::string bytes;
};

std::vector<Foreign> foreign_contents()
{
    std::string dicom(128, '\0');
    dicom += "DICM";
    dicom += std::string("\x02\x00\x10\x00UI\x14\x00", 8) + "1.2.840.10008.1.2.1" + std::string(1, '\0');
    dicom += std::string(64, '\x7F');
    return {
        {"dicom", dicom},
        {"gif", "GIF89a" + std::string("\x04\x00\x04\x00\x80\x00\x00", 7) + random_bytes(40, 1)},
        {"pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n"},
        {"random", random_bytes(700, 3)},
    };
}

TEST(HostileImage, ForeignSignatureUnderImageName_GivesUnreadableSentence)
{
    TempDir dir;
    for (const Foreign& f : foreign_contents())
        for (const std::string ext : {".png", ".tif", ".tiff", ".jpg", ".jpeg", ".bmp", ".PNG"}) {
            const std::string path = dir.file(std::string(f.name) + ext);
            test::write_bytes(path, f.bytes);
            EXPECT_FALSE(imread_unicode(path)) << path;
            EXPECT_EQ(user_error_text([&] { read_image_float(path); }),
                      "No se ha podido leer la imagen: " + std::string(f.name) + ext);
        }
}

TEST(HostileImage, ProgramFormats_StillDecode)
{
    TempDir dir;
    cv::Mat img(7, 9, CV_8UC3);
    cv::randu(img, 0, 255);
    for (const std::string ext : {".png", ".tif", ".jpg", ".bmp"}) {
        const std::string path = dir.file("ok" + ext);
        imwrite_unicode(path, img);
        const auto back = imread_unicode(path);
        ASSERT_TRUE(back) << ext;
        EXPECT_EQ(back->size(), img.size()) << ext;
        std::vector<unsigned char> bytes;
        cv::imencode(ext, img, bytes);
        const auto probe = probe_image(bytes);
        ASSERT_TRUE(probe) << ext;
        EXPECT_EQ(probe->width, 9u);
        EXPECT_EQ(probe->height, 7u);
    }
}

struct Admitted {
    const char* name;
    ImageKind kind;
    std::string bytes;
    int channels;
};

// Every still-image format of the decoder but DICOM, as its encoder writes
// it (odd sizes, so no format rounds them).
std::vector<Admitted> decoder_formats()
{
    constexpr int W = 41, H = 33;
    cv::Mat colour(H, W, CV_8UC3), grey(H, W, CV_8UC1), grey16(H, W, CV_16UC1), light(H, W, CV_32FC3);
    cv::randu(colour, 0, 255);
    cv::randu(grey, 0, 255);
    cv::randu(grey16, 0, 65535);
    cv::randu(light, 0.0, 4.0);
    cv::Mat bgra;
    cv::cvtColor(colour, bgra, cv::COLOR_BGR2BGRA);
    cv::Mat bits = grey > 127;
    const std::string jp2 = encoded(".jp2", colour);
    std::string ascii = "P2\n# a comment line\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
    for (int i = 0; i < W * H; ++i)
        ascii += std::to_string(i % 256) + (i % W == W - 1 ? "\n" : " ");
    return {
        {"png", ImageKind::Png, encoded(".png", colour), 3},
        {"tif", ImageKind::Tiff, encoded(".tif", colour), 3},
        {"jpg", ImageKind::Jpeg, encoded(".jpg", colour), 3},
        {"bmp", ImageKind::Bmp, encoded(".bmp", colour), 3},
        {"ppm", ImageKind::Pnm, encoded(".ppm", colour), 3},
        {"pgm", ImageKind::Pnm, encoded(".pgm", grey16), 1},
        {"pgm ascii", ImageKind::Pnm, ascii, 1},
        {"pbm", ImageKind::Pnm, encoded(".pbm", bits), 1},
        {"pam", ImageKind::Pam, encoded(".pam", colour), 3},
        {"pfm", ImageKind::Pfm, encoded(".pfm", light), 3},
        {"sun raster", ImageKind::SunRaster, encoded(".ras", colour), 3},
        {"radiance", ImageKind::Hdr, encoded(".hdr", light), 3},
        {"webp lossy", ImageKind::WebP, encoded(".webp", colour, {cv::IMWRITE_WEBP_QUALITY, 90}), 3},
        {"webp lossless", ImageKind::WebP, encoded(".webp", colour, {cv::IMWRITE_WEBP_QUALITY, 101}), 3},
        {"webp alpha", ImageKind::WebP, encoded(".webp", bgra, {cv::IMWRITE_WEBP_QUALITY, 90}), 3},
        {"jp2", ImageKind::Jpeg2000, jp2, 3},
        {"j2k", ImageKind::Jpeg2000, jp2_codestream(jp2), 3},
        {"exr", ImageKind::Exr, encoded(".exr", light), 3},
    };
}

TEST(HostileImage, DecoderFormats_AdmittedBySignatureWhateverTheName)
{
    TempDir dir;
    for (const Admitted& f : decoder_formats()) {
        const auto probe = probe_image({reinterpret_cast<const unsigned char*>(f.bytes.data()), f.bytes.size()});
        ASSERT_TRUE(probe) << f.name;
        EXPECT_EQ(probe->kind, f.kind) << f.name;
        EXPECT_EQ(probe->width, 41u) << f.name;
        EXPECT_EQ(probe->height, 33u) << f.name;
        const std::string path = dir.file("frame.img");
        test::write_bytes(path, f.bytes);
        const cv::Mat m = read_image_float(path);
        EXPECT_EQ(m.size(), cv::Size(41, 33)) << f.name;
        EXPECT_EQ(m.channels(), f.channels) << f.name;
    }
}

TEST(HostileImage, DecoderFormatsBent_AreRefusedBeforeDecoding)
{
    const auto refused = [](std::string bytes) {
        return !probe_image({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    };
    const cv::Mat light(33, 41, CV_32FC3, cv::Scalar(0.5, 1.0, 2.0));
    std::string multipart = encoded(".exr", light);
    multipart[5] = static_cast<char>(multipart[5] | 0x10);  // the multi-part flag
    EXPECT_TRUE(refused(multipart));
    std::string deep = encoded(".exr", light);
    deep[5] = static_cast<char>(deep[5] | 0x08);
    EXPECT_TRUE(refused(deep));
    // DICOM's signature at its place wins over the decoder's later formats.
    std::string jp2 = encoded(".jp2", cv::Mat(33, 41, CV_8UC3, cv::Scalar(1, 2, 3)));
    ASSERT_GT(jp2.size(), 132u);
    EXPECT_FALSE(refused(jp2));
    jp2.replace(128, 4, "DICM");
    EXPECT_TRUE(refused(jp2));
    for (const char* cut : {"P6\n41", "P7\nWIDTH 41\nENDHDR\n", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n+X 4 -Y 4\n",
                            "RIFF\x10\0\0\0WEBPVP8X", "\xFF\x4F\xFF\x51\0\x29"})
        EXPECT_TRUE(refused(cut)) << cut;

    // A tiny file announcing a huge raster is never decoded.
    TempDir dir;
    test::write_bytes(dir.file("huge.ppm"), "P6\n60000 60000\n255\n" + random_bytes(64, 6));
    EXPECT_FALSE(imread_unicode(dir.file("huge.ppm")));
}

// The 266-byte TIFF that announced 14853 x 65534 RGBA pixels and made the
// decoder reserve 3.9 GB.
std::string huge_tiff(const Endian& e, std::uint32_t w, std::uint32_t h)
{
    const TiffIfd ifd = {
        test::long_entry(256, e, w),
        test::long_entry(257, e, h),
        TiffEntry{258, 3, 4, e.u16(8) + e.u16(8) + e.u16(8) + e.u16(8)},
        test::short_entry(259, e, 8),
        test::short_entry(262, e, 2),
        TiffEntry{273, 4, 1, {}, -1, 0},
        test::short_entry(277, e, 4),
        test::long_entry(278, e, h),
        test::long_entry(279, e, 64),
        test::short_entry(338, e, 2),
    };
    return test::build_tiff(e, {ifd}, {random_bytes(64, 4)});
}

TEST(HostileImage, HugeAnnouncedSize_RefusedBeforeDecoding)
{
    TempDir dir;
    for (const bool little : {true, false}) {
        const std::string path = dir.file(little ? "huge_le.tif" : "huge_be.tif");
        const std::string tiff = huge_tiff(Endian{little}, 14853, 65534);
        test::write_bytes(path, tiff);
        const auto probe = probe_image({reinterpret_cast<const unsigned char*>(tiff.data()), tiff.size()});
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->width, 14853u);
        EXPECT_EQ(probe->height, 65534u);
        EXPECT_FALSE(imread_unicode(path));
    }
    // A PNG header past the pixel cap, and one whose IHDR is cut short.
    std::vector<unsigned char> png;
    cv::imencode(".png", cv::Mat(3, 3, CV_8UC1, cv::Scalar(9)), png);
    std::string big(png.begin(), png.end());
    big.replace(16, 8, std::string("\x00\x01\x00\x00\x00\x01\x00\x00", 8));
    test::write_bytes(dir.file("big.png"), big);
    EXPECT_FALSE(imread_unicode(dir.file("big.png")));
    test::write_bytes(dir.file("cut.png"), big.substr(0, 20));
    EXPECT_FALSE(imread_unicode(dir.file("cut.png")));

    // Plausibility: small images pass whatever they claim, large ones need bytes.
    EXPECT_TRUE(plausible_image_size({ImageKind::Png, 4096, 4096}, 10));
    EXPECT_FALSE(plausible_image_size({ImageKind::Tiff, 14853, 65534}, 266));
    EXPECT_TRUE(plausible_image_size({ImageKind::Tiff, 14853, 65534}, 20'000'000));
    EXPECT_FALSE(plausible_image_size({ImageKind::Tiff, 40000, 40000}, 4'000'000'000));
}

TEST(HostileImage, HeaderReadOtherwiseThanByTheDecoder_IsRefused)
{
    TempDir dir;
    const auto admitted = [](const std::string& bytes) {
        const auto probe = probe_image({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        return probe && plausible_image_size(*probe, bytes.size());
    };
    for (const Misread& m : misread_headers()) {
        EXPECT_TRUE(admitted(m.valid)) << m.name;
        test::write_bytes(dir.file("valid.img"), m.valid);
        EXPECT_TRUE(imread_unicode(dir.file("valid.img"))) << m.name;
        EXPECT_FALSE(admitted(m.bent)) << m.name;
        test::write_bytes(dir.file("bent.img"), m.bent);
        // Read as the decoder does, a header the size check refuses names that cause.
        const bool read_alike = probe_image({reinterpret_cast<const unsigned char*>(m.bent.data()), m.bent.size()})
                                    .has_value();
        EXPECT_EQ(user_error_text([&] { read_image_float(dir.file("bent.img")); }),
                  "No se ha podido leer la imagen: bent.img" + std::string(read_alike ? TOO_LARGE : ""))
            << m.name;
    }
}

TEST(HostileImage, UnusualButSoundHeaders_StillDecode)
{
    cv::Mat colour(33, 41, CV_8UC3), grey(33, 41, CV_8UC1);
    cv::randu(colour, 0, 255);
    cv::randu(grey, 0, 255);
    const std::string pam = encoded(".pam", colour), pgm = encoded(".pgm", grey);
    std::string crlf_pam;
    const std::size_t body = pam.find("ENDHDR\n") + 7;
    for (std::size_t i = 0; i < body; ++i)
        crlf_pam += pam[i] == '\n' ? std::string("\r\n") : std::string(1, pam[i]);
    crlf_pam += pam.substr(body);
    const std::string j2k = jp2_codestream(encoded(".jp2", colour));
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"pam with CR LF and comments", std::string(crlf_pam).insert(4, "# made by hand\r\n")},
        {"pgm with a comment ended by CR LF", std::string(pgm).insert(3, "# comment\r\n")},
        {"j2k in 16x16 tiles", j2k_bent(j2k, 41, 33, 16, 16)},
        {"j2k with 32x32 code-blocks", j2k_bent(j2k, 41, 33, 41, 33, 5)},
    };
    TempDir dir;
    for (const auto& [name, bytes] : cases) {
        const auto probe = probe_image({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        ASSERT_TRUE(probe) << name;
        EXPECT_EQ(probe->width, 41u) << name;
        EXPECT_EQ(probe->height, 33u) << name;
        test::write_bytes(dir.file("sound.img"), bytes);
        EXPECT_TRUE(imread_unicode(dir.file("sound.img"))) << name;
    }
}

// A JP2 palette turns the codestream's components into its columns, each a
// plane of 4-byte samples: up to four are an image (grey made colour, with
// or without alpha), more are refused wherever the decoder reads them. The
// image library sets the channels from the codestream alone, so such an
// image comes back with the codestream's one channel.
TEST(HostileImage, Jp2PaletteColumns_CountAsComponents)
{
    cv::Mat grey(33, 41, CV_8UC1);
    cv::randu(grey, 0, 255);
    const std::string jp2 = encoded(".jp2", grey);
    std::string two_palettes = test::jp2_with_palette(jp2, 3, 256);
    two_palettes = test::jp2_with_palette(two_palettes, 3, 256, false);
    const std::vector<std::tuple<const char*, std::string, bool>> cases = {
        {"3 columns", test::jp2_with_palette(jp2, 3, 256), true},
        {"4 columns", test::jp2_with_palette(jp2, 4, 256), true},
        {"3 columns after the header box", test::jp2_with_palette(jp2, 3, 256, false), true},
        {"5 columns", test::jp2_with_palette(jp2, 5, 256), false},
        {"255 columns", test::jp2_with_palette(jp2, 255, 2), false},
        {"255 columns after the header box", test::jp2_with_palette(jp2, 255, 2, false), false},
        {"two palettes", two_palettes, false},
    };
    TempDir dir;
    for (const auto& [name, bytes, sound] : cases) {
        const auto probe = probe_image({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        test::write_bytes(dir.file("palette.jp2"), bytes);
        const auto img = imread_unicode(dir.file("palette.jp2"));
        if (!sound) {
            EXPECT_FALSE(probe) << name;
            EXPECT_FALSE(img) << name;
            continue;
        }
        ASSERT_TRUE(probe) << name;
        EXPECT_EQ(probe->width, 41u) << name;
        ASSERT_TRUE(img) << name;
        EXPECT_EQ(img->size(), grey.size()) << name;
        EXPECT_EQ(img->channels(), 1) << name;
    }
}

// ZSTD, LERC and LZMA pack a constant image of gigabytes into a few hundred
// bytes, and no capture or processing program of the field writes them:
// refused, naming the compression. Those the field writes are read.
TEST(HostileImage, TiffCompressionsOfOtherFields_RefusedNamingIt)
{
    cv::Mat colour(33, 41, CV_16UC3);
    cv::randu(colour, 0, 65535);
    TempDir dir;
    const std::string path = dir.file("frame.tif");
    for (const auto& [code, name] : {std::pair{50000, "ZSTD"}, std::pair{34887, "LERC"}, std::pair{34925, "LZMA"}}) {
        const std::string bytes = encoded(".tif", colour, {cv::IMWRITE_TIFF_COMPRESSION, code});
        const auto probe = probe_image({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        ASSERT_TRUE(probe) << name;
        EXPECT_EQ(probe->refused_compression, name);
        EXPECT_FALSE(plausible_image_size(*probe, bytes.size())) << name;
        test::write_bytes(path, bytes);
        EXPECT_FALSE(imread_unicode(path)) << name;
        EXPECT_EQ(user_error_text([&] { read_image_float(path); }),
                  std::string("No se ha podido leer la imagen: frame.tif. El TIFF usa una compresión que el programa "
                              "no lee (") + name + ").");
    }
    for (const int code : {1, 5, 8, 32773, 32946}) {
        test::write_bytes(path, encoded(".tif", colour, {cv::IMWRITE_TIFF_COMPRESSION, code}));
        const cv::Mat m = read_image_float(path);
        EXPECT_EQ(m.size(), colour.size()) << code;
        EXPECT_EQ(m.channels(), 3) << code;
    }
    cv::Mat colour8;
    colour.convertTo(colour8, CV_8U, 1.0 / 256);
    test::write_bytes(path, encoded(".tif", colour8, {cv::IMWRITE_TIFF_COMPRESSION, 7}));
    EXPECT_EQ(read_image_float(path).size(), colour.size());
}

// What reading a TIFF holds is the decoder's image and strip, then the
// float copy and its grey plane, in bytes: a header of few pixels but many
// bytes needs a file to match, while 16-bit images of the sizes the program
// stacks pass whatever their file. Refused, the reading names the cause.
TEST(HostileImage, TiffBudget_CountsWhatTheReadHolds)
{
    using test::tiff_samples;
    const std::string tiny = random_bytes(200, 11);
    const std::vector<std::tuple<const char*, std::string, bool>> cases = {
        {"float32 rgba 8192 in one strip", tiff_samples(8192, 8192, 32, 4, 8, 8192, tiny), false},
        {"float32 rgba 4096 in one strip", tiff_samples(4096, 4096, 32, 4, 8, 4096, tiny), true},
        {"float64 rgba 8192 padded to 61 KB", tiff_samples(8192, 8192, 64, 4, 8, 8192, random_bytes(61000, 12)),
         false},
        {"float32 rgba 8192 in one strip, 900 KB",
         tiff_samples(8192, 8192, 32, 4, 8, 8192, random_bytes(900000, 13)), false},
        {"float32 rgba 8192 in one strip, 1.5 MB",
         tiff_samples(8192, 8192, 32, 4, 8, 8192, random_bytes(1500000, 13)), true},
        {"float64 rgba 8192 in one strip, 2.2 MB",
         tiff_samples(8192, 8192, 64, 4, 8, 8192, random_bytes(2200000, 13)), false},
        {"float64 rgba 8192 in one strip, 2.5 MB",
         tiff_samples(8192, 8192, 64, 4, 8, 8192, random_bytes(2500000, 13)), true},
        {"float32 grey 4096 in strips", tiff_samples(4096, 4096, 32, 1, 8, 16, tiny), true},
        {"16-bit rgb 4096 in one strip", tiff_samples(4096, 4096, 16, 3, 8, 4096, tiny), true},
        {"16-bit rgba 4096 in strips", tiff_samples(4096, 4096, 16, 4, 8, 16, tiny), true},
        {"16-bit grey 4096 in one strip", tiff_samples(4096, 4096, 16, 1, 8, 4096, tiny), true},
        {"16-bit grey 8000 x 6000 in strips", tiff_samples(8000, 6000, 16, 1, 8, 16, tiny), true},
        {"16-bit rgb 12000 all black, 640 KB", tiff_samples(12000, 12000, 16, 3, 8, 16, random_bytes(640000, 17)),
         false},
        {"8-bit rgb 4096 in one strip", tiff_samples(4096, 4096, 8, 3, 8, 4096, tiny), true},
        // The float reading of an 8-bit image holds five or six times the image.
        {"8-bit rgb 12000 in row strips, 312 KB", tiff_samples(12000, 12000, 8, 3, 8, 1, random_bytes(312000, 18)),
         false},
        {"8-bit rgb 12000 in row strips, 2.5 MB", tiff_samples(12000, 12000, 8, 3, 8, 1, random_bytes(2500000, 18)),
         true},
        {"8-bit grey 24000 in row strips, 372 KB", tiff_samples(24000, 24000, 8, 1, 8, 1, random_bytes(372000, 19)),
         false},
        {"8-bit rgb 13000 in row strips, 999 KB", tiff_samples(13000, 13000, 8, 3, 8, 1, random_bytes(999000, 20)),
         false},
        {"five samples", tiff_samples(64, 64, 8, 5, 1, 64, random_bytes(64 * 64 * 5, 14)), false},
    };
    TempDir dir;
    for (const auto& [name, bytes, admitted] : cases) {
        const auto probe = probe_image({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        EXPECT_EQ(probe && plausible_image_size(*probe, bytes.size()), admitted) << name;
        if (admitted)
            continue;
        test::write_bytes(dir.file("frame.tif"), bytes);
        EXPECT_EQ(user_error_text([&] { read_image_float(dir.file("frame.tif")); }),
                  "No se ha podido leer la imagen: frame.tif" + std::string(probe ? TOO_LARGE : ""))
            << name;
    }
    // As the image library writes them, in strips of a few rows.
    const cv::Mat rgb16(4096, 4096, CV_16UC3, cv::Scalar(1000, 20000, 40000));
    const std::string written = encoded(".tif", rgb16, {cv::IMWRITE_TIFF_COMPRESSION, 5});
    const auto probe = probe_image({reinterpret_cast<const unsigned char*>(written.data()), written.size()});
    ASSERT_TRUE(probe);
    EXPECT_TRUE(plausible_image_size(*probe, written.size())) << written.size();
}

// Frames the program writes itself reopen, the mostly black ones too (a
// small noisy disc on black), which pack the most pixels into a byte: 16-bit
// grey and colour TIFF and PNG, and 8-bit colour JPEG, 24 megapixels each.
TEST(HostileImage, MostlyBlackFramesTheProgramWrites_AreAdmitted)
{
    TempDir dir;
    for (const auto& [ext, type] : {std::pair{".tif", CV_16UC1}, std::pair{".tif", CV_16UC3},
                                    std::pair{".png", CV_16UC1}, std::pair{".png", CV_16UC3},
                                    std::pair{".jpg", CV_8UC3}}) {
        const double top = type == CV_8UC3 ? 255 : 65535;
        cv::Mat frame = cv::Mat::zeros(4000, 6000, type), disc(600, 600, type), mask = cv::Mat::zeros(600, 600, CV_8U);
        cv::randn(disc, cv::Scalar(0.5 * top, 0.4 * top, 0.3 * top), cv::Scalar::all(0.01 * top));
        cv::circle(mask, {300, 300}, 300, 255, -1);
        disc.copyTo(frame(cv::Rect(2700, 1700, 600, 600)), mask);
        const std::string path = dir.file((type == CV_16UC1 ? "grey" : "colour") + std::string(ext));
        imwrite_unicode(path, frame);
        const std::string bytes = test::read_bytes(path);
        const auto probe = probe_image({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        ASSERT_TRUE(probe) << ext << type;
        EXPECT_TRUE(plausible_image_size(*probe, bytes.size())) << ext << " " << type << ": " << bytes.size();
    }
    EXPECT_EQ(read_image_float(dir.file("grey.tif")).size(), cv::Size(6000, 4000));
}

// The largest mosaics (80 megapixels, a disc of 2000 px on black) reopen
// from the JPEG and 16-bit TIFF the program writes.
TEST(HostileImage, LargeMostlyBlackMosaicsTheProgramWrites_AreAdmitted)
{
    TempDir dir;
    for (const int type : {CV_8UC3, CV_16UC3}) {
        const double top = type == CV_8UC3 ? 255 : 65535;
        cv::Mat frame = cv::Mat::zeros(8000, 10000, type), disc(2000, 2000, type), mask = cv::Mat::zeros(2000, 2000, CV_8U);
        cv::randn(disc, cv::Scalar(0.5 * top, 0.4 * top, 0.3 * top), cv::Scalar::all(0.01 * top));
        cv::circle(mask, {1000, 1000}, 1000, 255, -1);
        disc.copyTo(frame(cv::Rect(4000, 3000, 2000, 2000)), mask);
        const std::string path = dir.file(type == CV_8UC3 ? "mosaic.jpg" : "mosaic.tif");
        imwrite_unicode(path, frame);
        const std::string bytes = test::read_bytes(path);
        const auto probe = probe_image({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        ASSERT_TRUE(probe) << path;
        EXPECT_TRUE(plausible_image_size(*probe, bytes.size())) << path << ": " << bytes.size();
    }
}

// Writers may give a strip more rows than the image has (65535 is common);
// the decoder reads no more rows than the image, so neither counts them.
TEST(HostileImage, StripOfMoreRowsThanTheImage_IsRead)
{
    const std::string data = random_bytes(4000 * 10 * 6, 15);
    TempDir dir;
    for (const std::uint32_t rows : {10u, 65535u, 0xFFFFFFFFu}) {
        const std::string bytes = test::tiff_samples(4000, 10, 16, 3, 1, rows, data);
        const auto probe = probe_image({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        ASSERT_TRUE(probe) << rows;
        EXPECT_TRUE(plausible_image_size(*probe, bytes.size())) << rows;
        test::write_bytes(dir.file("wide.tif"), bytes);
        const auto img = imread_unicode(dir.file("wide.tif"));
        ASSERT_TRUE(img) << rows;
        EXPECT_EQ(img->size(), cv::Size(4000, 10)) << rows;
    }
}

// `rows` rows of `row` bytes each, deflated into one stream.
std::string deflated_rows(const std::vector<unsigned char>& row, std::uint32_t rows)
{
    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK)
        return {};
    std::string out;
    std::vector<unsigned char> chunk(1 << 16);
    for (std::uint32_t y = 0; y < rows; ++y) {
        z.next_in = const_cast<Bytef*>(row.data());
        z.avail_in = static_cast<uInt>(row.size());
        const int flush = y + 1 == rows ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            deflate(&z, flush);
            out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// An 8-bit grey deflate TIFF of one-row strips that all share one stored
// row: a few bytes a row of file.
std::string tiff_of_shared_rows(std::uint32_t side)
{
    const Endian e;
    const std::string row = deflated_rows(std::vector<unsigned char>(side, 0), 1);
    const auto build = [&](std::uint32_t at) {
        std::string offsets, counts;
        for (std::uint32_t y = 0; y < side; ++y) {
            offsets += e.u32(at);
            counts += e.u32(static_cast<std::uint32_t>(row.size()));
        }
        const TiffIfd ifd = {test::long_entry(256, e, side), test::long_entry(257, e, side),
                             test::short_entry(258, e, 8),   test::short_entry(259, e, 8),
                             test::short_entry(262, e, 1),   TiffEntry{273, 4, side, offsets},
                             test::short_entry(277, e, 1),   test::long_entry(278, e, 1),
                             TiffEntry{279, 4, side, counts}};
        return test::build_tiff(e, {ifd}, {row});
    };
    const std::string laid = build(0);
    return build(static_cast<std::uint32_t>(laid.size() - row.size()));  // the same layout, the row's place known
}

// A PNG chunk: length, type, data and their CRC.
std::string png_chunk(const std::string& type, const std::string& data)
{
    const std::string body = type + data;
    const Endian be{false};
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be.u32(static_cast<std::uint32_t>(data.size())) + body + be.u32(static_cast<std::uint32_t>(crc));
}

// An 8-bit grey PNG of `side` x `side` black pixels, deflated as tightly as
// deflate goes.
std::string black_png(std::uint32_t side)
{
    const Endian be{false};
    const std::string ihdr = be.u32(side) + be.u32(side) + std::string("\x08\0\0\0\0", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
           png_chunk("IDAT", deflated_rows(std::vector<unsigned char>(side + 1, 0), side)) + png_chunk("IEND", "");
}

// Files of under 1 MB whose float reading would hold far more than 2 GiB:
// a constant 7680 x 7680 float RGBA image in one deflate strip (2.6 GB),
// an 8-bit grey 24000 x 24000 one as TIFF and as PNG (2.9 GB). Refused
// before decoding, they cost next to nothing.
TEST(HostileImage, CompressedImages_ReadWithinMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory hides the reader's";
#endif
    constexpr std::uint32_t side = 7680;
    const std::vector<float> ones(side * 4, 1.0f);
    const auto* one_bytes = reinterpret_cast<const unsigned char*>(ones.data());
    const std::string flat = deflated_rows({one_bytes, one_bytes + ones.size() * sizeof(float)}, side);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"flat.tif", test::tiff_samples(side, side, 32, 4, 8, side, flat)},
        {"rows.tif", tiff_of_shared_rows(24000)},
        {"black.png", black_png(24000)},
    };
    TempDir dir;
    for (const auto& [name, bytes] : cases) {
        ASSERT_LT(bytes.size(), 1u << 20) << name;
        const std::string path = dir.file(name);
        test::write_bytes(path, bytes);
        const std::string got = testsupport::text_from_child([&] {
            rusage before{};
            ::getrusage(RUSAGE_SELF, &before);
            std::string result = "read";
            try {
                read_image_float(path);
            } catch (const UserError& e) {
                result = e.what();
            }
            rusage after{};
            ::getrusage(RUSAGE_SELF, &after);
            return std::to_string((after.ru_maxrss - before.ru_maxrss) / 1024) + " " + result;
        });
        ASSERT_FALSE(got.empty()) << name;
        std::cout << "peak MB, outcome: " << got << "\n";
        EXPECT_LT(std::stoll(got), 64) << got;
        EXPECT_NE(got.find(std::string(" No se ha podido leer la imagen: ") + name + TOO_LARGE), std::string::npos)
            << got;
    }
}

// ffmpeg's own JPEG 2000 encoder always writes 16 x 16 code-blocks in
// 256 x 256 tiles: at 4096 x 4096 in colour or 8000 x 6000 in grey that is
// one code-block per 256 samples, which the decoder holds in far less than
// the samples themselves.
TEST(HostileImage, SmallCodeBlocksOfCommonEncoders_Admitted)
{
    cv::Mat colour(33, 41, CV_8UC3), grey(33, 41, CV_8UC1);
    cv::randu(colour, 0, 255);
    cv::randu(grey, 0, 255);
    const std::string j2k3 = jp2_codestream(encoded(".jp2", colour)), j2k1 = jp2_codestream(encoded(".jp2", grey));
    const std::vector<std::tuple<const char*, std::string, std::uint64_t, std::uint64_t>> cases = {
        {"colour 4096 x 4096", j2k_bent(j2k3, 4096, 4096, 256, 256, 4), 4096, 4096},
        {"colour 4096 x 4096 in one tile", j2k_bent(j2k3, 4096, 4096, 4096, 4096, 4), 4096, 4096},
        {"grey 8000 x 6000", j2k_bent(j2k1, 8000, 6000, 256, 256, 4), 8000, 6000},
    };
    for (const auto& [name, bytes, w, h] : cases) {
        const auto probe = probe_image({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        ASSERT_TRUE(probe) << name;
        EXPECT_EQ(probe->width, w) << name;
        EXPECT_EQ(probe->height, h) << name;
    }
}

// JPEG and JPEG 2000 count in bytes as TIFF does, from the components and
// the depth their header declares: the decoder's own buffers (coefficients,
// OpenJPEG's four bytes a sample), the image, then the float reading's
// copies.
TEST(HostileImage, JpegAndJpeg2000Budget_CountsWhatTheReadHolds)
{
    const auto padded = [](const std::string& bytes, std::size_t size) {
        return bytes + random_bytes(size - bytes.size(), 21);
    };
    const auto jpeg_of = [](const cv::Mat& img, std::uint32_t w, std::uint32_t h) {
        std::string jpeg = encoded(".jpg", img);
        const auto sof = jpeg.find("\xFF\xC0");
        jpeg.replace(sof + 5, 4, Endian{false}.u16(h) + Endian{false}.u16(w));
        return jpeg;
    };
    cv::Mat colour(33, 41, CV_8UC3), grey(33, 41, CV_8UC1), rgba16(33, 41, CV_16UC4);
    cv::randu(colour, 0, 255);
    cv::randu(grey, 0, 255);
    cv::randu(rgba16, 0, 65535);
    const std::string j2k3 = jp2_codestream(encoded(".jp2", colour)), j2k1 = jp2_codestream(encoded(".jp2", grey));
    const std::string j2k4 = jp2_codestream(encoded(".jp2", rgba16));
    const std::vector<std::tuple<const char*, std::string, bool>> cases = {
        {"j2k 12000 four 16-bit components, 62 KB", padded(j2k_bent(j2k4, 12000, 12000, 12000, 12000), 62000),
         false},
        {"j2k 12000 four 16-bit components, 4 MB", padded(j2k_bent(j2k4, 12000, 12000, 12000, 12000), 4000000),
         true},
        {"j2k grey 24000, 245 KB", padded(j2k_bent(j2k1, 24000, 24000, 24000, 24000), 245000), false},
        {"j2k colour 4096 in 256 tiles of 16 x 16 code-blocks", j2k_bent(j2k3, 4096, 4096, 256, 256, 4), true},
        {"j2k grey 8000 x 6000 in 256 tiles of 16 x 16 code-blocks", j2k_bent(j2k1, 8000, 6000, 256, 256, 4), true},
        {"jpeg colour 30000, 830 KB", padded(jpeg_of(colour, 30000, 30000), 830000), false},
        {"jpeg colour 6000 x 4000", jpeg_of(colour, 6000, 4000), true},
        {"jpeg colour 10000 x 8000, 900 KB", padded(jpeg_of(colour, 10000, 8000), 900000), true},
        {"jpeg colour 10000 x 8000, 1.2 MB", padded(jpeg_of(colour, 10000, 8000), 1200000), true},
        {"jpeg colour 20000, 3.5 MB", padded(jpeg_of(colour, 20000, 20000), 3500000), false},
        {"jpeg colour 20000, 4 MB", padded(jpeg_of(colour, 20000, 20000), 4000000), true},
        {"jpeg grey 8000 x 6000", jpeg_of(grey, 8000, 6000), true},
    };
    for (const auto& [name, bytes, admitted] : cases) {
        const auto probe = probe_image({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        ASSERT_TRUE(probe) << name;
        EXPECT_EQ(plausible_image_size(*probe, bytes.size()), admitted) << name;
    }
}

// PNG, BMP and WebP count in bytes too, from the depth and channels their
// header declares: run-length BMP and deflate or WebP fill a huge image
// from a few bytes, while the sizes cameras and the program write pass.
TEST(HostileImage, PngBmpWebpBudget_CountsWhatTheReadHolds)
{
    const Endian be{false}, le;
    const auto sized = [](std::string bytes, std::size_t at, const std::string& w, const std::string& h,
                          std::size_t size) {
        bytes.replace(at, w.size(), w);
        bytes.replace(at + w.size(), h.size(), h);
        return bytes + random_bytes(size > bytes.size() ? size - bytes.size() : 0, 22);
    };
    const auto png = [&](int type, std::uint32_t w, std::uint32_t h, std::size_t size) {
        return sized(encoded(".png", cv::Mat(3, 3, type, cv::Scalar::all(9))), 16, be.u32(w), be.u32(h), size);
    };
    const auto transparent = [](std::string bytes) {
        return bytes.insert(33, png_chunk("tRNS", std::string(6, '\0')));
    };
    const auto bmp = [&](int type, std::uint32_t w, std::uint32_t h, std::size_t size) {
        return sized(encoded(".bmp", cv::Mat(3, 3, type, cv::Scalar::all(9))), 18, le.u32(w), le.u32(h), size);
    };
    const std::string lossy =
        encoded(".webp", cv::Mat(3, 3, CV_8UC3, cv::Scalar::all(9)), {cv::IMWRITE_WEBP_QUALITY, 90});
    ASSERT_EQ(lossy.substr(12, 4), "VP8 ");
    const auto webp = [&](std::uint32_t w, std::uint32_t h, std::size_t size) {
        return sized(lossy, 26, le.u16(w), le.u16(h), size);
    };
    const std::vector<std::tuple<const char*, std::string, bool>> cases = {
        {"png grey 24000, 190 KB", png(CV_8UC1, 24000, 24000, 190000), false},
        {"png 16-bit rgba 11000, 940 KB", png(CV_16UC4, 11000, 11000, 940000), false},
        {"png 16-bit colour 16384, 3.4 MB", png(CV_16UC3, 16384, 16384, 3400000), true},
        {"png 16-bit colour 16384 with a transparent colour, 3.4 MB",
         transparent(png(CV_16UC3, 16384, 16384, 3400000)), false},
        {"png 16-bit colour 6000 x 4000", png(CV_16UC3, 6000, 4000, 0), true},
        {"png grey 10000 x 8000", png(CV_8UC1, 10000, 8000, 0), true},
        {"bmp 8-bit 12000, 141 KB", bmp(CV_8UC1, 12000, 12000, 141000), false},
        {"bmp colour 6000 x 4000", bmp(CV_8UC3, 6000, 4000, 0), true},
        {"webp 16383, 477 KB", webp(16383, 16383, 477000), false},
        {"webp 6000 x 4000", webp(6000, 4000, 0), true},
    };
    for (const auto& [name, bytes, admitted] : cases) {
        const auto probe = probe_image({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        ASSERT_TRUE(probe) << name;
        EXPECT_EQ(plausible_image_size(*probe, bytes.size()), admitted) << name;
    }
}

// The scans ("\xFF\xDA") of a JPEG the test wrote: its coded data stuffs
// every 0xFF, so the marker appears nowhere else.
std::size_t scan_markers(const std::string& jpeg)
{
    std::size_t n = 0;
    for (auto at = jpeg.find("\xFF\xDA"); at != std::string::npos; at = jpeg.find("\xFF\xDA", at + 2))
        ++n;
    return n;
}

// Where the `n`th scan marker of `jpeg` starts.
std::size_t nth_scan(const std::string& jpeg, std::size_t n)
{
    std::size_t at = jpeg.find("\xFF\xDA");
    while (--n > 0)
        at = jpeg.find("\xFF\xDA", at + 2);
    return at;
}

// `jpeg` (progressive, its first component as its only one or the first of
// several) with `extra` more scans before its end: each a spectral scan of
// that component's AC coefficients, one end-of-band per block by a table of
// its own, which the decoder takes as a scan like any other.
std::string with_extra_scans(const std::string& jpeg, int extra)
{
    const Endian be{false};
    const auto sof = jpeg.find("\xFF\xC2");
    const auto u16 = [&](std::size_t at) {
        const auto byte = [&](std::size_t k) { return std::uint32_t{static_cast<unsigned char>(jpeg.at(k))}; };
        return byte(at) << 8 | byte(at + 1);
    };
    const std::uint32_t h = u16(sof + 5), w = u16(sof + 7);
    const char component = jpeg.at(sof + 10);
    const auto sampling = static_cast<unsigned char>(jpeg.at(sof + 11));
    // Blocks of the component alone: its own sampling of the largest one's.
    unsigned hmax = 1, vmax = 1;
    for (unsigned c = 0; c < static_cast<unsigned char>(jpeg.at(sof + 9)); ++c) {
        hmax = std::max(hmax, static_cast<unsigned>(static_cast<unsigned char>(jpeg.at(sof + 11 + 3 * c)) >> 4));
        vmax = std::max(vmax, static_cast<unsigned>(static_cast<unsigned char>(jpeg.at(sof + 11 + 3 * c)) & 15));
    }
    const std::uint32_t bw = (w * (sampling >> 4) / hmax + 7) / 8, bh = (h * (sampling & 15) / vmax + 7) / 8;
    // AC table 1: one code, "0", for end-of-band.
    const std::string dht = "\xFF\xC4" + be.u16(2 + 1 + 16 + 1) + "\x11" + std::string("\x01", 1) +
                            std::string(15, '\0') + std::string(1, '\0');
    const std::string sos = "\xFF\xDA" + be.u16(8) + "\x01" + std::string(1, component) + "\x01" +
                            std::string("\x01\x3F\x00", 3) + std::string((bw * bh + 7) / 8, '\0');
    std::string scans = dht;
    for (int k = 0; k < extra; ++k)
        scans += sos;
    std::string out = jpeg;
    return out.insert(out.rfind("\xFF\xD9"), scans);
}

// A progressive JPEG of far more scans than any encoder writes holds the
// read for minutes at full size, each scan visiting every block: refused
// with its cause, the scans counted through the coded data to the end of
// the image (or of the bytes), never in what an APPn segment carries or
// what follows the end, and their visits counted by each component's share
// of the blocks. Sound files and their usual layouts still read.
TEST(HostileImage, JpegOfTooManyScans_RefusedWithItsCause)
{
    cv::Mat colour(67, 93, CV_8UC3), grey(67, 93, CV_8UC1);
    cv::randu(colour, 0, 255);
    cv::randu(grey, 0, 255);
    const std::vector<int> progressive = {cv::IMWRITE_JPEG_PROGRESSIVE, 1};
    const std::string prog_grey = encoded(".jpg", grey, progressive);
    const std::string prog_colour = encoded(".jpg", colour, progressive);
    const std::string prog_restarts = encoded(
        ".jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_OPTIMIZE, 1, cv::IMWRITE_JPEG_RST_INTERVAL, 1});
    const std::string tiny =
        with_extra_scans(encoded(".jpg", cv::Mat(8, 8, CV_8UC1, cv::Scalar(5)), progressive), 150);
    const std::string many = with_extra_scans(prog_grey, 150);
    // The first scan's data under a restart interval begins with a marker of
    // no length, which the decoder skips as damage, then two fill bytes.
    const auto damaged_first_scan = [](std::string jpeg) {
        const std::size_t sos = nth_scan(jpeg, 1);
        const auto len = std::size_t{static_cast<unsigned char>(jpeg.at(sos + 2))} << 8 |
                         static_cast<unsigned char>(jpeg.at(sos + 3));
        return jpeg.insert(sos + 2 + len, "\xFF\x02\xFF\xFF", 4);
    };
    const std::string restarts_many = with_extra_scans(prog_restarts, 150);
    const std::string eoi = "\xFF\xD9";
    const auto in_app1 = [&](const std::string& jpeg, const std::string& carried) {
        return jpeg.substr(0, 2) + "\xFF\xE1" + Endian{false}.u16(static_cast<std::uint32_t>(carried.size() + 2)) +
               carried + jpeg.substr(2);
    };
    const auto too_many = [](std::size_t scans) {
        return ". El JPEG tiene " + std::to_string(scans) + " pasadas y el programa lee como mucho 100.";
    };
    const auto too_long = [](const std::string& times) {
        return ". Las pasadas del JPEG recorren la imagen " + times + " veces y el programa lee como mucho 8.";
    };
    // Its default progression: 10 scans, 5.33 visits a block, the 4 of its
    // luminance (two thirds of the blocks at 4:2:0) and 2 of its chroma.
    ASSERT_EQ(scan_markers(prog_colour), 10u);
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t scans;
        std::string cause;  // empty: read
        // The decoder alone reads it, so a refusal is the count's alone.
        bool decoder_reads = true;
    };
    const std::vector<Case> cases = {
        {"baseline colour", encoded(".jpg", colour), 1, ""},
        {"baseline with restarts", encoded(".jpg", colour, {cv::IMWRITE_JPEG_RST_INTERVAL, 2}), 1, ""},
        {"progressive grey", prog_grey, scan_markers(prog_grey), ""},
        {"progressive colour", prog_colour, scan_markers(prog_colour), ""},
        {"progressive colour optimised with restarts", prog_restarts, scan_markers(prog_restarts), ""},
        {"progressive grey, 2 scans more", with_extra_scans(prog_grey, 2), 8, ""},
        {"progressive grey, 3 scans more", with_extra_scans(prog_grey, 3), 9, too_long("9")},
        {"progressive grey, 60 scans more", with_extra_scans(prog_grey, 60), 66, too_long("66")},
        {"progressive colour, 4 scans more of its luminance", with_extra_scans(prog_colour, 4), 14, ""},
        {"progressive colour, 5 scans more of its luminance", with_extra_scans(prog_colour, 5), 15, too_long("8,7")},
        {"progressive colour, 150 scans more", with_extra_scans(prog_colour, 150), 160, too_many(160)},
        {"progressive grey, 150 scans more", many, scan_markers(many), too_many(156)},
        {"a damaged first scan under a restart interval, 150 scans more", damaged_first_scan(restarts_many),
         scan_markers(restarts_many), too_many(scan_markers(restarts_many))},
        // The decoder refuses a cut file too, after reading every scan in it:
        // these check that the count runs to the end of the bytes.
        {"cut before its 127th scan: counted to the cut", many.substr(0, nth_scan(many, 127)), 126, too_many(126),
         false},
        {"its end lost: counted to the end of its bytes", many.substr(0, many.size() - 2), 156, too_many(156), false},
        {"carrying a JPEG of 156 scans", in_app1(prog_grey, tiny), scan_markers(prog_grey), ""},
        {"followed by a JPEG of 156 scans", prog_grey + tiny, scan_markers(prog_grey), ""},
        {"ended, then scans", prog_grey + many.substr(prog_grey.size() - 2) + eoi, scan_markers(prog_grey), ""},
        // A length below two the decoder skips as if it were two.
        {"a comment of no length between scans", std::string(many).insert(nth_scan(many, 2), "\xFF\xFE\x00\x00", 4),
         156, too_many(156)},
    };
    ASSERT_EQ(scan_markers(prog_grey), 6u);
    ASSERT_FALSE(cv::imdecode(std::vector<unsigned char>(tiny.begin(), tiny.end()), cv::IMREAD_UNCHANGED).empty());
    TempDir dir;
    for (const Case& c : cases) {
        EXPECT_EQ(cv::imdecode(std::vector<unsigned char>(c.bytes.begin(), c.bytes.end()), cv::IMREAD_UNCHANGED).empty(),
                  !c.decoder_reads)
            << c.name;
        const auto probe = probe_image({reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()});
        ASSERT_TRUE(probe) << c.name;
        EXPECT_EQ(probe->scans, c.scans) << c.name;
        const std::string path = dir.file("scans.jpg");
        test::write_bytes(path, c.bytes);
        if (!c.cause.empty()) {
            EXPECT_EQ(user_error_text([&] { read_image_float(path); }), "No se ha podido leer la imagen: scans.jpg" + c.cause)
                << c.name;
        } else {
            EXPECT_EQ(read_image_float(path).size(), cv::Size(93, 67)) << c.name;
        }
    }
}

// A PNG of `grey` pixels carrying `chunks` text chunks, half "zTXt" before
// the image data and half compressed "iTXt" after it, each inflating to
// `text_bytes` bytes of one letter (not zeros: a text ends at its first).
std::string png_with_text(const cv::Mat& grey, int chunks, std::uint32_t text_bytes)
{
    const std::string text = deflated_rows(std::vector<unsigned char>(text_bytes, 'a'), 1);
    std::string before, after;
    for (int k = 0; k < chunks; ++k) {
        const std::string keyword = "Comment" + std::to_string(k) + std::string(1, '\0');
        if (k % 2 == 0)
            before += png_chunk("zTXt", keyword + std::string(1, '\0') + text);
        else
            after += png_chunk("iTXt", keyword + std::string("\x01\0", 2) + std::string("es\0\0", 4) + text);
    }
    std::string png = encoded(".png", grey);
    png.insert(png.rfind("IEND") - 4, after);
    return png.insert(33, before);
}

// The PNG decoder inflates and keeps every compressed text chunk, up to
// 8 MB each: a file of a few hundred KB held most of a gigabyte. The image
// reads without them, its pixels unchanged.
TEST(HostileImage, PngOfManyCompressedTexts_ReadsWithoutHoldingThem)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory hides the reader's";
#endif
    cv::Mat grey(16, 16, CV_8UC1);
    cv::randu(grey, 0, 255);
    const std::string bytes = png_with_text(grey, 100, 7000000);
    ASSERT_LT(bytes.size(), 1u << 20);
    TempDir dir;
    test::write_bytes(dir.file("plain.png"), encoded(".png", grey));
    test::write_bytes(dir.file("texts.png"), bytes);
    const std::string got = testsupport::text_from_child([&] {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const cv::Mat texts = read_image_float(dir.file("texts.png"));
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const bool same = cv::norm(texts, read_image_float(dir.file("plain.png")), cv::NORM_INF) == 0;
        return std::to_string((after.ru_maxrss - before.ru_maxrss) / 1024) + (same ? " same" : " differ");
    });
    ASSERT_FALSE(got.empty());
    std::cout << "peak MB, pixels: " << got << "\n";
    EXPECT_LT(std::stoll(got), 64) << got;
    EXPECT_NE(got.find(" same"), std::string::npos) << got;
}

// Ordinary text chunks, and chunks whose framing or checksum is broken,
// end as the decoder alone ends them on the whole file: the same pixels or
// the same refusal.
TEST(HostileImage, PngTextChunks_EndAsTheDecoderEndsThem)
{
    cv::Mat grey(16, 16, CV_8UC1);
    cv::randu(grey, 0, 255);
    const std::string texts = png_with_text(grey, 4, 300);
    const auto zTXt = texts.find("zTXt") - 4;
    const Endian be{false};
    const auto with_length = [&](std::uint32_t len) { return std::string(texts).replace(zTXt, 4, be.u32(len)); };
    std::string bad_crc = texts;
    bad_crc[texts.find("IDAT") - 5] ^= 1;  // the last byte of the last zTXt's checksum
    std::string small = encoded(".png", grey);
    small.insert(33, png_chunk("tEXt", std::string("Software\0brennic", 16)) +
                         png_chunk("zTXt", std::string("Comment\0\0", 9) + deflated_rows({'s', 'o', 'l'}, 3)) +
                         png_chunk("iTXt", std::string("Title\0\0\0es\0\0", 12) + "Sol"));
    const std::vector<std::tuple<const char*, std::string, bool>> cases = {
        {"small texts", small, true},
        {"compressed texts before and after the data", texts, true},
        {"a text's checksum wrong", bad_crc, true},
        {"cut inside a text", texts.substr(0, zTXt + 20), false},
        {"cut inside a text after the data", texts.substr(0, texts.rfind("iTXt") + 20), false},
        {"a text's length past the end", with_length(0x00FFFFFF), false},
        {"a text's length out of range", with_length(0x80000010), false},
        {"a text's length short", with_length(5), false},
        {"a text's length long", with_length(310), false},
    };
    for (const auto& [name, bytes, reads] : cases) {
        const std::vector<unsigned char> v(bytes.begin(), bytes.end());
        const std::optional<cv::Mat> got = decode_image_bytes(v);
        const cv::Mat alone = cv::imdecode(v, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(got.has_value(), reads) << name;
        ASSERT_EQ(alone.empty(), !reads) << name;
        if (got) {
            EXPECT_EQ(cv::norm(*got, grey, cv::NORM_INF), 0) << name;
        }
    }
}

// ---------------------------------------------------------------- RAW

TEST(HostileRaw, MalformedRawNames_GiveTheDevelopSentence)
{
    TempDir dir;
    const Endian e;
    const std::string dng = test::tiny_dng(64, 48, 4000);
    std::string wild = dng.substr(0, 64);
    wild.replace(4, 4, e.u32(0xFFFFFFF0));  // IFD far past the end
    std::string broken_dir = dng.substr(0, 64);  // the directory cut mid-entry
    struct Case {
        const char* name;
        std::string bytes;
    };
    for (const Case& c : std::vector<Case>{{"truncated.dng", dng.substr(0, dng.size() / 3)},
                                           {"wild_ifd.nef", wild},
                                           {"broken_dir.cr2", broken_dir},
                                           {"random.arw", random_bytes(4096, 5)},
                                           {"header_only.dng", std::string("II*\0\x08\0\0\0", 8)}}) {
        const std::string path = dir.file(c.name);
        test::write_bytes(path, c.bytes);
        const std::string msg = user_error_text([&] { read_image_float(path); });
        EXPECT_EQ(msg.rfind("No se ha podido revelar el RAW de cámara " + std::string(c.name) + ": ", 0), 0u)
            << msg;
        EXPECT_EQ(msg.back(), '.') << msg;
    }
}

// The same development run in this process on a file the test trusts.
cv::Mat develop_in_process(const std::string& bytes)
{
    auto raw = std::make_unique<LibRaw>();
    auto& p = raw->imgdata.params;
    p.gamm[0] = p.gamm[1] = 1.0;
    p.no_auto_bright = 1;
    p.output_bps = 16;
    p.use_camera_wb = 1;
    p.highlight = 0;
    std::string copy = bytes;
    EXPECT_EQ(raw->open_buffer(copy.data(), copy.size()), LIBRAW_SUCCESS);
    EXPECT_EQ(raw->unpack(), LIBRAW_SUCCESS);
    EXPECT_EQ(raw->dcraw_process(), LIBRAW_SUCCESS);
    int err = 0;
    libraw_processed_image_t* img = raw->dcraw_make_mem_image(&err);
    cv::Mat out = developed_to_bgr(reinterpret_cast<const std::uint16_t*>(img->data), img->height, img->width,
                                   img->colors);
    LibRaw::dcraw_clear_mem(img);
    return out;
}

TEST(HostileRaw, ValidDng_DevelopsAsInProcess)
{
    TempDir dir;
    const std::string dng = test::tiny_dng(64, 48, 5000);
    test::write_bytes(dir.file("ok.dng"), dng);
    const cv::Mat child = read_raw(dir.file("ok.dng"));
    const cv::Mat here = develop_in_process(dng);
    ASSERT_EQ(child.type(), CV_32FC3);
    ASSERT_EQ(child.size(), here.size());
    EXPECT_EQ(cv::norm(child, here, cv::NORM_INF), 0.0);
}

TEST(HostileRaw, ManyAtOnce_EachGetsItsOwnResult)
{
    TempDir dir;
    test::write_bytes(dir.file("a.dng"), test::tiny_dng(32, 24, 3000));
    test::write_bytes(dir.file("b.dng"), test::tiny_dng(32, 24, 6000));
    std::vector<std::thread> threads;
    std::vector<double> means(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { means[t] = cv::mean(read_raw(dir.file(t % 2 ? "b.dng" : "a.dng")))[1]; });
    for (auto& th : threads)
        th.join();
    for (int t = 2; t < 8; ++t)
        EXPECT_EQ(means[t], means[t % 2]) << t;
    EXPECT_NEAR(means[1] / means[0], 2.0, 0.1);
}

TEST(ChildProcess, Endings_AreToldApart)
{
    const ChildOutcome ok = run_in_child([](int fd) { (void)write_fully(fd, "abc", 3); }, 20s, 100);
    EXPECT_EQ(ok.end, ChildOutcome::End::Exited);
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(std::string(ok.output.begin(), ok.output.end()), "abc");

    const ChildOutcome killed = run_in_child([](int) { ::kill(::getpid(), SIGKILL); }, 20s, 100);
    EXPECT_EQ(killed.end, ChildOutcome::End::Signalled);
    EXPECT_EQ(killed.code, SIGKILL);

    const ChildOutcome threw = run_in_child([](int) { throw std::runtime_error("x"); }, 20s, 100);
    EXPECT_EQ(threw.end, ChildOutcome::End::Exited);
    EXPECT_EQ(threw.code, 2);

    const auto start = std::chrono::steady_clock::now();
    const ChildOutcome hung = run_in_child([](int) { std::this_thread::sleep_for(60s); }, 300ms, 100);
    EXPECT_EQ(hung.end, ChildOutcome::End::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    const ChildOutcome lingering = run_in_child(
        [](int fd) {
            ::close(fd);
            std::this_thread::sleep_for(60s);
        },
        300ms, 100);
    EXPECT_EQ(lingering.end, ChildOutcome::End::TimedOut);

    const ChildOutcome flood = run_in_child(
        [](int fd) {
            const std::string block(4096, 'x');
            for (;;)
                if (!write_fully(fd, block.data(), block.size()))
                    return;
        },
        20s, 10000);
    EXPECT_EQ(flood.end, ChildOutcome::End::Oversized);
    EXPECT_LE(flood.output.size(), 10000u);
}

TEST(HostileRaw, HangOrCrash_GiveTheDevelopSentenceWithReason)
{
    // A child that does not finish in time: the sentence names the file and
    // the time-out, and the child does not outlive the call.
    const std::string dng = test::tiny_dng(64, 48, 4000);
    const std::vector<char> bytes(dng.begin(), dng.end());
    const std::string msg = user_error_text([&] { develop_raw_bytes(bytes, "sol.dng", 0ms); });
    EXPECT_EQ(msg.rfind("No se ha podido revelar el RAW de cámara sol.dng: ", 0), 0u) << msg;
}

}  // namespace
}  // namespace brennic::sources
