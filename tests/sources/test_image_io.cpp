/*
 * Exercises the image reading, writing, listing and fitting functions through real files and
 * in-memory matrices. The file tests work in a temporary directory of their own: they write an
 * image or raw bytes, read them back as stored or as float, and compare pixels, types or error
 * texts. The size checks probe the header first, then set the announced size against the byte
 * count. The remaining tests cover name ordering, encoder settings and the centred crop or pad
 * that brings a frame to a sequence's shape.
 */
#include "fixtures.h"

#include "core/errors.h"
#include "sources/image_io.h"
#include "sources/image_probe.h"
#include "tests/sources/hostile_images.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

namespace brennic::sources {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The upper bound of randu is exclusive, so samples run from 0 to 199 even in 16-bit images. The
// values come from OpenCV's shared generator, so two calls give different contents.
cv::Mat pattern(int h, int w, int type)
{
    cv::Mat m(h, w, type);
    cv::randu(m, 0, 200);
    return m;
}

TEST(ImageFiles, NonAsciiPath_RoundTrips)
{
    TempDir dir;
    fs::create_directories(dir.file("ñandú año/σελήνη"));
    const std::string p = dir.file("ñandú año/σελήνη/Sol día 1.png");
    const cv::Mat img = pattern(9, 13, CV_16UC1);
    imwrite_unicode(p, img);
    const auto back = imread_unicode(p);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type(), CV_16UC1);
    EXPECT_TRUE(testing::same(*back, img));
    // Exact equality holds when the reader's scaling rounds just as a division by 65535.0f does; a
    // sample of 131, for instance, becomes about 0.002.
    EXPECT_EQ(read_image_float(p).at<float>(2, 3), img.at<std::uint16_t>(2, 3) / 65535.0f);
}

// The unscaled reader has to hand back what was stored: the fourth channel, the float samples and
// the 16-bit depth all survive. The upper-case .TIFF name also shows that the choice of encoder
// ignores case.
TEST(ImageFiles, StoredFormsKept)
{
    TempDir dir;
    const cv::Mat rgba = pattern(5, 6, CV_8UC4);
    imwrite_unicode(dir.file("a.png"), rgba);
    EXPECT_EQ(imread_unicode(dir.file("a.png"))->channels(), 4);
    cv::Mat fl(4, 4, CV_32FC1, cv::Scalar(1.7f));
    imwrite_unicode(dir.file("f.tif"), fl);
    EXPECT_EQ(imread_unicode(dir.file("f.tif"))->type(), CV_32FC1);
    const cv::Mat g16 = pattern(4, 4, CV_16UC1);
    imwrite_unicode(dir.file("g.TIFF"), g16);
    EXPECT_EQ(imread_unicode(dir.file("g.TIFF"))->type(), CV_16UC1);
}

// Two kinds of failure are kept apart. Content that does not decode, an empty file included, gives
// an empty optional; a path that cannot be read as a file, because it is missing or is a
// directory, throws std::system_error.
TEST(ImageFiles, RandomBytes_ReadAsNone)
{
    TempDir dir;
    std::vector<std::uint8_t> noise(500);
    // The fixed seed gives the same 500 bytes on every run, so the outcome cannot change from one
    // run to the next.
    std::mt19937 rng(1);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(rng());
    testing::write_bytes(dir.file("x.png"), noise);
    EXPECT_FALSE(imread_unicode(dir.file("x.png")));
    testing::write_bytes(dir.file("empty.png"), {});
    EXPECT_FALSE(imread_unicode(dir.file("empty.png")));
    EXPECT_THROW(imread_unicode(dir.file("missing.png")), std::system_error);
    EXPECT_THROW(imread_unicode(dir.path()), std::system_error);
}

TEST(ImageFiles, Extension_FromLastComponent)
{
    struct Case {
        std::string path, ext;
    };
    // The extension starts at the last dot of the last path component, and leading dots do not
    // count. So "a/b.tar.TIF" gives ".TIF" with its case kept, "frames.old/name" gives nothing
    // because the dot belongs to the folder, and "..x" gives nothing while "/x/.a.jpg" gives
    // ".jpg".
    for (const Case& c : std::vector<Case>{{"a/b.png", ".png"},
                                           {"a/b.tar.TIF", ".TIF"},
                                           {"a/.hidden", ""},
                                           {"frames.old/name", ""},
                                           {"noext", ""},
                                           {"..x", ""},
                                           {"/x/.a.jpg", ".jpg"}})
        EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
}

TEST(ImageFiles, NoExtension_WrittenAsPngUnderThatName)
{
    TempDir dir;
    fs::create_directories(dir.file("frames.old"));
    // Both names contain a dot that is not an extension: one sits in the folder name, the other
    // leads a hidden file. A plain search for the last dot would hand the encoder ".old/plain" or
    // ".hidden".
    for (const std::string name : {"frames.old/plain", ".hidden"}) {
        const std::string p = dir.file(name);
        imwrite_unicode(p, pattern(3, 3, CV_8UC1));
        ASSERT_TRUE(fs::exists(p)) << name;
        EXPECT_FALSE(fs::exists(p + ".png"));
        const auto bytes = testing::read_bytes(p);
        // Stops the test before the indexing below could run past a short file. A PNG signature
        // has the letters P and N at offsets 1 and 2.
        ASSERT_GE(bytes.size(), 4u);
        EXPECT_EQ(bytes[1], 'P');
        EXPECT_EQ(bytes[2], 'N');
    }
}

// The arguments are extension, quality and whether a small file is wanted. Only the JPEG cases
// carry the quality, and a small JPEG adds optimised and progressive coding.
TEST(ImageFiles, EncoderParams_JpegQualityTiffLossless)
{
    const std::vector<int> q98 = {cv::IMWRITE_JPEG_QUALITY, 98};
    EXPECT_EQ(encode_params(".jpg", 98, false), q98);
    EXPECT_EQ(encode_params(".JPG", 98, false), q98);
    EXPECT_EQ(encode_params(".JPEG", 98, false), q98);
    // A fractional quality is cut, not rounded: 97.9 becomes 97.
    EXPECT_EQ(encode_params(".jpg", 97.9, false), (std::vector<int>{cv::IMWRITE_JPEG_QUALITY, 97}));
    EXPECT_EQ(encode_params(".jpeg", 90, true),
              (std::vector<int>{cv::IMWRITE_JPEG_QUALITY, 90, cv::IMWRITE_JPEG_OPTIMIZE, 1,
                                cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    EXPECT_TRUE(encode_params(".png", 98, true).empty());
    // TIFF gets a lossless LZW setting whatever the quality. Without an explicit compression,
    // OpenCV would store three float channels as LogLuv, which loses precision.
    const std::vector<int> lzw = {cv::IMWRITE_TIFF_COMPRESSION, 5};
    EXPECT_EQ(encode_params(".tif", 98, false), lzw);
    EXPECT_EQ(encode_params(".TIFF", 98, false), lzw);
}

TEST(ImageFiles, FloatTiff_RoundTripsExactlyAboveOneToo)
{
    TempDir dir;
    // One and three channels are both needed because OpenCV's default TIFF coding differs for
    // three-channel float images.
    for (const int channels : {1, 3}) {
        cv::Mat img(23, 17, CV_MAKETYPE(CV_32F, channels));
        cv::randu(img, cv::Scalar::all(0.05), cv::Scalar::all(1.2));
        // Plants a value far above 1 and an exact zero among samples between 0.05 and 1.2, so that
        // clipping or a logarithmic coding would show up as a difference.
        img.at<float>(0, 0) = 7.75f;
        img.at<float>(1, 0) = 0.0f;
        for (const char* name : {"f.tif", "f.tiff"}) {
            const std::string p = dir.file(name);
            imwrite_unicode(p, img);
            // Reads with OpenCV directly, so the check rests on what the file holds and not on the
            // project's own reader.
            const cv::Mat back = cv::imread(p, cv::IMREAD_UNCHANGED);
            ASSERT_EQ(back.type(), img.type()) << channels << name;
            // The infinity norm is the largest single difference, so 0.0 means every sample came
            // back bit for bit in value.
            EXPECT_EQ(cv::norm(back, img, cv::NORM_INF), 0.0) << channels << name;
        }
    }
}

// With an extension OpenCV has no encoder for, its own exception reaches the caller unchanged and
// no file of that name is left.
TEST(ImageFiles, UnknownExtension_EncoderErrorPasses)
{
    TempDir dir;
    EXPECT_THROW(imwrite_unicode(dir.file("a.qqq"), pattern(2, 2, CV_8UC1)), cv::Exception);
    EXPECT_FALSE(fs::exists(dir.file("a.qqq")));
}

TEST(ImageFiles, FailedWrite_LeavesExistingFileIntact)
{
    TempDir dir;
    const std::string p = dir.file("keep.png");
    imwrite_unicode(p, pattern(4, 4, CV_8UC1));
    const auto before = testing::read_bytes(p);

    // A file-size limit makes the write itself fail half-way.
    std::signal(SIGXFSZ, SIG_IGN);
    // Ignoring SIGXFSZ makes an oversized write fail with an error code; by default the signal
    // would end the whole test process.
    rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Lowers just the soft limit. The hard limit stays as it was, which lets an unprivileged
    // process raise the soft one again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Random pixels hardly compress: 300 x 300 x 3 is 270000 bytes, so the PNG goes far beyond the
    // 4096 allowed.
    cv::Mat noise(300, 300, CV_8UC3);
    cv::randu(noise, 0, 256);
    // A non-fatal check, so the test carries on and restores the limit even if nothing is thrown.
    // The limit applies to the whole process and would otherwise spoil later tests.
    EXPECT_THROW(imwrite_unicode(p, noise), std::system_error);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

    EXPECT_EQ(testing::read_bytes(p), before);
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++n;
    }
    EXPECT_EQ(n, 1);  // no temporary file left behind
}

// Writing to a name that exists replaces its content: after 10 and then 20, the lossless PNG reads
// back as 20.
TEST(ImageFiles, Replace_KeepsOtherFilesAndOverwrites)
{
    TempDir dir;
    const std::string p = dir.file("x.png");
    imwrite_unicode(p, cv::Mat(2, 2, CV_8UC1, cv::Scalar(10)));
    imwrite_unicode(p, cv::Mat(2, 2, CV_8UC1, cv::Scalar(20)));
    EXPECT_EQ(imread_unicode(p)->at<std::uint8_t>(1, 1), 20);
}

TEST(ReadImage, DepthsAndChannels)
{
    TempDir dir;
    // An alpha of 3 out of 255 shows that the float reader drops the fourth channel without
    // multiplying by it: the first channel is 255 / 255 = 1.0, where multiplying would give about
    // 0.012.
    cv::Mat rgba(2, 2, CV_8UC4, cv::Scalar(255, 0, 10, 3));
    imwrite_unicode(dir.file("rgba.png"), rgba);
    const cv::Mat a = read_image_float(dir.file("rgba.png"));
    EXPECT_EQ(a.type(), CV_32FC3);
    EXPECT_EQ(a.at<cv::Vec3f>(0, 0)[0], 1.0f);

    imwrite_unicode(dir.file("g16.png"), cv::Mat(2, 2, CV_16UC1, cv::Scalar(65535)));
    const cv::Mat g = read_image_float(dir.file("g16.png"));
    EXPECT_EQ(g.type(), CV_32FC1);
    EXPECT_EQ(g.at<float>(1, 1), 1.0f);

    // Float samples are not rescaled or clipped to 1, so 1.7 stays 1.7. Non-finite ones are
    // replaced: NaN by 0 and minus infinity by the lowest finite float.
    cv::Mat fl(2, 2, CV_32FC1, cv::Scalar(1.7f));
    fl.at<float>(0, 1) = NAN;
    fl.at<float>(1, 0) = -INFINITY;
    imwrite_unicode(dir.file("f.tif"), fl);
    const cv::Mat f = read_image_float(dir.file("f.tif"));
    EXPECT_EQ(f.at<float>(0, 0), 1.7f);
    EXPECT_EQ(f.at<float>(0, 1), 0.0f);
    EXPECT_EQ(f.at<float>(1, 0), -FLT_MAX);

    // Signed 16-bit samples are divided by 32767, so the lowest value falls slightly below -1:
    // -32768 / 32767 is about -1.00003.
    imwrite_unicode(dir.file("s16.tif"), cv::Mat(2, 2, CV_16SC1, cv::Scalar(-32768)));
    EXPECT_NEAR(read_image_float(dir.file("s16.tif")).at<float>(0, 0), -1.00003, 1e-5);
}

// The image library writes three float channels as LogLuv by default; its
// decoder gives three floats a pixel whatever bits a sample the file states.
TEST(ReadImage, LogLuvTiff_IsRead)
{
    TempDir dir;
    // Two channels hold smooth ramps, from 0.2 to about 1.2 across and from 0.5 to about 1.5 down,
    // and the third is constant at 1.5.
    cv::Mat light(480, 640, CV_32FC3);
    for (int y = 0; y < light.rows; ++y)
        for (int x = 0; x < light.cols; ++x)
            light.at<cv::Vec3f>(y, x) = {0.2f + x / 640.0f, 0.5f + y / 480.0f, 1.5f};
    std::vector<std::uint8_t> bytes;
    // Encodes without parameters to get OpenCV's default; imwrite_unicode would pass the lossless
    // setting from encode_params.
    ASSERT_TRUE(cv::imencode(".tif", light, bytes));
    testing::write_bytes(dir.file("light.tif"), bytes);
    const cv::Mat back = read_image_float(dir.file("light.tif"));
    ASSERT_EQ(back.type(), CV_32FC3);
    ASSERT_EQ(back.size(), light.size());
    // The relative norm divides the size of the difference by the size of `light`, so the bound
    // below means an error under 1 percent over the whole image.
    const double error = cv::norm(back, light, cv::NORM_L2 | cv::NORM_RELATIVE);
    EXPECT_GT(error, 0.0);  // lossy: LogLuv indeed
    EXPECT_LT(error, 0.01);
}

// Mostly black colour frames (a small bright disc on black) of tens of
// megapixels, as the program saves them (JPEG at its default quality, 8-
// and 16-bit PNG) and as it writes the upload copy (progressive JPEG at
// quality 90): each fits in under a megabyte and reopens.
TEST(ReadImage, MostlyBlackLargeFramesTheProgramWrites_Reopen)
{
    struct Row {
        const char* name;
        int width, height, type;
        double quality;
        bool small;
    };
    const Row rows[] = {
        {"30mp.jpg", 6000, 5000, CV_8UC3, 98, false},
        {"30mp.png", 6000, 5000, CV_8UC3, 98, false},
        {"50mp-16bit.png", 10000, 5000, CV_16UC3, 98, false},
        {"50mp-upload.jpg", 10000, 5000, CV_8UC3, 90, true},
        {"80mp-upload.jpg", 10000, 8000, CV_8UC3, 90, true},
    };
    TempDir dir;
    for (const Row& row : rows) {
        // Full scale for the row's depth, so the disc has the same relative brightness in 8 and 16
        // bits.
        const double top = row.type == CV_16UC3 ? 65535 : 255;
        {
            // The inner block frees the frame before the file is read back. The 50-megapixel
            // 16-bit one alone takes 10000 x 5000 x 6 bytes, or 300 MB.
            cv::Mat frame = cv::Mat::zeros(row.height, row.width, row.type);
            // The three channels differ on purpose: equal channels would be read as a single grey
            // one, and the check for 3 channels would fail.
            cv::circle(frame, {row.width / 3, row.height / 2}, 500, cv::Scalar(0.9 * top, 0.8 * top, 0.6 * top),
                       cv::FILLED, cv::LINE_AA);
            imwrite_unicode(dir.file(row.name), frame, row.quality, row.small);
        }
        // Catching here reports the file's size along with the reason, and lets the remaining rows
        // run.
        try {
            const cv::Mat back = read_image_float(dir.file(row.name));
            EXPECT_EQ(back.size(), cv::Size(row.width, row.height)) << row.name;
            EXPECT_EQ(back.channels(), 3) << row.name;
        } catch (const std::exception& e) {
            ADD_FAILURE() << row.name << ", " << fs::file_size(dir.file(row.name)) << " bytes: " << e.what();
        }
    }
}

// OpenEXR counts the bytes its read holds: four bytes a sample and the
// float copies, and for a tiled file the decoder's row of tiles. A black
// half-float image of 12000 x 12000 fits in under a megabyte but takes 4 GB
// to read; refused, the reading names the cause. Real files read.
TEST(ReadImage, OpenExr_CountsWhatTheReadHolds)
{
    const test::Endian le;
    const std::string small = test::encoded(".exr", cv::Mat(33, 41, CV_32FC3, cv::Scalar::all(0)),
                                            {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_HALF});
    // `small` announcing `side` x `side`, tiled in tiles of that size when
    // asked, padded to `size` bytes.
    const auto bent = [&](std::int32_t side, std::size_t size, bool tiled) {
        std::string exr = small;
        // The explicit length of 17 keeps the two embedded zero bytes, which would otherwise end
        // the string after "dataWindow".
        const std::string key = std::string("dataWindow\0box2i\0", 17);
        // After the attribute's name and type come a 4-byte length and then 16 bytes of box, which
        // are overwritten in place. The box's corners are inclusive, so a side of 12000 ends at
        // 11999.
        exr.replace(exr.find(key) + key.size() + 4, 16, test::exr_box(0, 0, side - 1, side - 1));
        if (tiled) {
            // Sets the tiled flag, bit 9 of the little-endian version field that starts at byte 4,
            // hence bit 1 of byte 5. The flag and the "tiles" attribute go together; the attribute
            // gives the tile's width and height and a mode byte.
            exr[5] = static_cast<char>(exr[5] | 0x02);
            exr.insert(test::exr_header_end(exr),
                       test::exr_attribute("tiles", "tiledesc", le.u32(std::uint32_t(side)) +
                                                                    le.u32(std::uint32_t(side)) + '\0'));
        }
        // `size` must be at least the length of the altered file, since the subtraction is
        // unsigned and would wrap round.
        return exr + test::random_bytes(size - exr.size(), 7);
    };
    struct Row {
        const char* name;
        std::string bytes;
        bool admitted;
    };
    // At four bytes a sample, 8192 x 8192 x 3 takes about 805 MB. That passes for 410 KB in scan
    // lines, but not as one tile, where the decoder's row of tiles is as large as the image; with
    // 1.8 MB the same tiled image passes, because the allowance grows with the file's size.
    const Row rows[] = {
        {"half rgb 12000, 867 KB", bent(12000, 867000, false), false},
        {"half rgb 8192, 410 KB", bent(8192, 410000, false), true},
        {"half rgb 8192 in one tile, 410 KB", bent(8192, 410000, true), false},
        {"half rgb 8192 in one tile, 1.8 MB", bent(8192, 1800000, true), true},
    };
    TempDir dir;
    for (const Row& row : rows) {
        const auto probe = probe_image({reinterpret_cast<const unsigned char*>(row.bytes.data()), row.bytes.size()});
        ASSERT_TRUE(probe) << row.name;
        const bool admitted = plausible_image_size(*probe, row.bytes.size());
        EXPECT_EQ(admitted, row.admitted) << row.name;
        // An admitted row ends here: the bytes behind its header are filler, so there is no
        // picture to decode.
        if (admitted)
            continue;
        testing::write_bytes(dir.file("frame.exr"), {row.bytes.begin(), row.bytes.end()});
        try {
            read_image_float(dir.file("frame.exr"));
            ADD_FAILURE() << row.name << " read";
        } catch (const UserError& e) {
            // The second sentence of the message sets this refusal apart from the plain message
            // for content that does not decode.
            EXPECT_EQ(std::string(e.what()), "No se ha podido leer la imagen: frame.exr. El archivo declara una "
                                             "imagen mucho mayor de lo que su tamaño permite.")
                << row.name;
        }
    }
    // A properly encoded file of the same kind, to show that the size check lets an ordinary image
    // through to the decoder.
    cv::Mat frame = cv::Mat::zeros(1500, 2000, CV_32FC3);
    cv::circle(frame, {1000, 750}, 500, cv::Scalar(0.9, 0.8, 0.6), cv::FILLED);
    ASSERT_TRUE(cv::imwrite(dir.file("sound.exr"), frame, {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_HALF}));
    EXPECT_EQ(read_image_float(dir.file("sound.exr")).size(), cv::Size(2000, 1500));
}

TEST(ReadImage, EqualChannels_ReadAsGrey)
{
    TempDir dir;
    cv::Mat c(3, 3, CV_8UC3, cv::Scalar(40, 40, 40));
    imwrite_unicode(dir.file("g.png"), c);
    EXPECT_EQ(read_image_float(dir.file("g.png")).channels(), 1);
    // One step in one channel of the last pixel is enough to make the image colour, so the
    // comparison has to be exact and cover the whole image.
    c.at<cv::Vec3b>(2, 2)[1] = 41;
    imwrite_unicode(dir.file("c.png"), c);
    EXPECT_EQ(read_image_float(dir.file("c.png")).channels(), 3);
}

TEST(ReadImage, ContentDecides_NameOnlyForFitsAndRaw)
{
    TempDir dir;
    // Writes a JPEG and renames it to .png, so name and content disagree and the content has to
    // win.
    imwrite_unicode(dir.file("really.jpg"), cv::Mat(4, 4, CV_8UC1, cv::Scalar(100)));
    fs::rename(dir.file("really.jpg"), dir.file("pic.png"));
    EXPECT_EQ(read_image_float(dir.file("pic.png")).rows, 4);

    // The last extension here is .gz, so the name does not select the FITS reader and the JPEG
    // bytes inside decode as usual.
    fs::copy_file(dir.file("pic.png"), dir.file("pic.fits.gz"));
    try {
        read_image_float(dir.file("pic.fits.gz"));
    } catch (const UserError&) {
        ADD_FAILURE() << "a .fits.gz name is no FITS name and the JPEG bytes decode";
    }
    testing::write_bytes(dir.file("junk.fits.gz"), {1, 2, 3});
    try {
        read_image_float(dir.file("junk.fits.gz"));
        ADD_FAILURE();
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()), "No se ha podido leer la imagen: junk.fits.gz");
    }
    // A FITS or RAW name never reaches the general decoder, even with PNG bytes.
    for (const std::string name : {"x.FITS", "x.Nef"}) {
        fs::copy_file(dir.file("pic.png"), dir.file(name));
        try {
            read_image_float(dir.file(name));
            ADD_FAILURE() << name;
        } catch (const UserError& e) {
            // Searching backwards from position 0 finds the text only at the very start. The
            // message must not begin with the general decoder's wording, which shows that the
            // error came from another reader.
            EXPECT_NE(std::string(e.what()).rfind("No se ha podido leer la imagen", 0), 0u) << name;
        }
    }
}

TEST(ListImages, NaturalOrderAndFilters)
{
    TempDir dir;
    const cv::Mat m(2, 2, CV_8UC1, cv::Scalar(1));
    // One byte of content is enough, because the listing goes by name and kind of entry and does
    // not decode anything. The hidden file, the .txt and the .gif are left out.
    for (const std::string n : {"img_10.png", "img_2.png", "img_1.png", "10.png", "9.png", "a.png", "2.png",
                                "frame.png", "frame1.png", "a_10.png", "a-10.png", "UP.TIF", "raw.NEF",
                                ".frame1.png", "notes.txt", "x.gif"})
        testing::write_bytes(dir.file(n), {0});
    // A directory is skipped even when named like an image. A link to an existing file is listed,
    // while a link whose target is missing is not.
    fs::create_directories(dir.file("sub.png"));
    fs::create_symlink(dir.file("a.png"), dir.file("link.png"));
    fs::create_symlink(dir.file("gone.png"), dir.file("broken.png"));
    std::vector<std::string> names;
    for (const auto& p : list_image_files(dir.path()))
        names.push_back(fs::path(p).filename().string());
    // Digit runs compare as numbers and come before other characters, so 9 precedes 10 and
    // "frame1.png" precedes "frame.png". Case is ignored, which puts "UP.TIF" after "raw.NEF". The
    // three "a" names follow the character order of '-', '.' and '_'.
    const std::vector<std::string> want = {"2.png",     "9.png",      "10.png",    "a-10.png",  "a.png",
                                           "a_10.png",  "frame1.png", "frame.png", "img_1.png", "img_2.png",
                                           "img_10.png", "link.png",  "raw.NEF",   "UP.TIF"};
    EXPECT_EQ(names, want);
    // A trailing slash on the folder must not turn into a double one in the returned paths.
    EXPECT_EQ(list_image_files(dir.path() + "/").front(), dir.path() + "/2.png");
    EXPECT_EQ(list_image_files(dir.path()).front(), dir.path() + "/2.png");
}

TEST(ListImages, MissingFolderOrFile_GiveTheFileSystemsFailure)
{
    TempDir dir;
    testing::write_bytes(dir.file("a.png"), {0});
    // The caller gets the system's own error code, and the text names the path that failed. An
    // existing folder without images is no error and gives an empty list.
    for (const auto& [name, err] : {std::pair{"nope", ENOENT}, std::pair{"a.png", ENOTDIR}}) {
        try {
            list_image_files(dir.file(name));
            ADD_FAILURE() << name << ": no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), err) << name;
            EXPECT_NE(std::string(e.what()).find(dir.file(name)), std::string::npos) << e.what();
        }
    }
    fs::create_directories(dir.file("empty"));
    EXPECT_TRUE(list_image_files(dir.file("empty")).empty());
}

TEST(ListImages, NaturalKeys_TableOfPairs)
{
    struct Case {
        std::string a, b;
        bool less;
    };
    // Pairs that are false in both directions have equal keys: names differing in case, or in
    // leading zeros such as 007 and 7. The number of twenty nines exceeds 64 bits, so digit runs
    // cannot be compared through a built-in integer.
    for (const Case& c : std::vector<Case>{{"img_2.png", "img_10.png", true},
                                           {"img_10.png", "img_2.png", false},
                                           {"2.png", "a.png", true},
                                           {"frame1.png", "frame.png", true},
                                           {"IMG_3.PNG", "img_3.png", false},
                                           {"img_3.png", "IMG_3.PNG", false},
                                           {"img_007.png", "img_7.png", false},
                                           {"img_7.png", "img_007.png", false},
                                           {"a-10.png", "a_10.png", true},
                                           {"x99999999999999999999.png", "x100000000000000000000.png", true},
                                           {"Éa.png", "éb.png", true}})
        EXPECT_EQ(natural_name_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// The three names have equal keys, so the sort must be stable. The expected order is taken from
// the directory itself, because the file system decides it.
TEST(ListImages, EqualKeys_KeepListingOrder)
{
    TempDir dir;
    for (const std::string n : {"img_007.png", "img_7.png", "IMG_7.PNG"})
        testing::write_bytes(dir.file(n), {0});
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(dir.path()))
        listed.push_back(e.path().string());
    EXPECT_EQ(list_image_files(dir.path()), listed);
}

// The overlap is ch x cw pixels, starting at (sy, sx) in the image and at (dy, dx) in the result.
// Along one axis a crop gives a source offset and padding a destination offset.
struct FitCase {
    int h, w, c;  // image
    FrameShape shape;
    int sy, sx, dy, dx, ch, cw;  // expected overlap
};

class Fit : public ::testing::TestWithParam<FitCase> {};

TEST_P(Fit, CentredCropOrPad)
{
    const FitCase t = GetParam();
    cv::Mat img(t.h, t.w, t.c == 3 ? CV_32FC3 : CV_32FC1);
    // Each pixel encodes its position as row * 1000 + column + 1, the same in every channel, so a
    // shift by one pixel is noticed. Adding 1 keeps the image free of zeros, which mark padding.
    for (int y = 0; y < t.h; ++y)
        for (int x = 0; x < t.w * t.c; ++x)
            img.ptr<float>(y)[x] = static_cast<float>(y * 1000 + x / t.c + 1);
    const cv::Mat out = fit_to_shape(img, t.shape);
    ASSERT_EQ(out.rows, t.shape.height);
    ASSERT_EQ(out.cols, t.shape.width);
    ASSERT_EQ(out.channels(), t.shape.channels);
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x) {
            const bool inside = y >= t.dy && y < t.dy + t.ch && x >= t.dx && x < t.dx + t.cw;
            // Maps the output position back to its source. In the first case, output (10, 0) comes
            // from source (0, 10) and should hold 0 * 1000 + 10 + 1 = 11.
            const float want = inside ? static_cast<float>((y - t.dy + t.sy) * 1000 + (x - t.dx + t.sx) + 1) : 0.0f;
            for (int c = 0; c < out.channels(); ++c)
                ASSERT_NEAR(out.ptr<float>(y)[x * out.channels() + c], want, want * 1e-6) << y << "," << x;
        }
}

// Offsets are half the difference rounded down, with the odd row at the bottom: 101 rows in 120
// leave 19, so 9 go above and 10 below; cropping 103 to 100 drops 1 above and 2 below.
INSTANTIATE_TEST_SUITE_P(Shapes, Fit,
                         ::testing::Values(
                             // Grey 100 x 100 into a colour 120 x 80 sequence.
                             FitCase{100, 100, 1, {120, 80, 3}, 0, 10, 10, 0, 100, 80},
                             FitCase{101, 50, 1, {120, 50, 1}, 0, 0, 9, 0, 101, 50},
                             FitCase{101, 50, 1, {80, 50, 1}, 10, 0, 0, 0, 80, 50},
                             FitCase{1020, 790, 1, {1000, 800, 1}, 10, 0, 0, 5, 1000, 790},
                             FitCase{103, 100, 1, {100, 100, 1}, 1, 0, 0, 0, 100, 100}),
                         [](const auto& info) {
                             const FitCase& c = info.param;
                             // Builds names such as 100x100c1_to_120x80c3. GoogleTest needs them
                             // unique and made of letters, digits and underscores.
                             return std::to_string(c.h) + "x" + std::to_string(c.w) + "c" + std::to_string(c.c) +
                                    "_to_" + std::to_string(c.shape.height) + "x" + std::to_string(c.shape.width) +
                                    "c" + std::to_string(c.shape.channels);
                         });

TEST(Fit, ColourToGrey_AndSameShapeShared)
{
    // Channels are in OpenCV's blue, green, red order, so this is pure red, whose weight in the
    // grey conversion is 0.299.
    cv::Mat c(4, 4, CV_32FC3, cv::Scalar(0, 0, 1));
    const cv::Mat g = fit_to_shape(c, {4, 4, 1});
    EXPECT_NEAR(g.at<float>(0, 0), 0.299f, 1e-6);
    cv::Mat m(4, 4, CV_32FC1, cv::Scalar(0.5));
    // A float image already in the right shape comes back sharing its pixels, so writing to the
    // result would change the input as well.
    EXPECT_EQ(fit_to_shape(m, {4, 4, 1}).data, m.data);
    // An 8-bit image is converted to float without scaling: 7 becomes 7.0 and not 7 / 255.
    cv::Mat u8(4, 4, CV_8UC1, cv::Scalar(7));
    EXPECT_EQ(fit_to_shape(u8, {4, 4, 1}).at<float>(0, 0), 7.0f);
}

}  // namespace
}  // namespace brennic::sources
