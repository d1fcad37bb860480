/*
 * Checks how ImageSequence turns a folder or a list of image files into numbered float frames. The
 * sequence tests write small images into a TempDir, build a sequence over them and compare its
 * metadata, pixels or error sentences. Flat pixel values often double as frame identities, so a
 * read of the wrong file shows up as a wrong number. Some tests delete or rewrite files after
 * construction, which separates frames held in memory from fresh reads. The last test covers path
 * normalisation alone.
 */
#include "fixtures.h"

#include "core/errors.h"
#include "sources/calibration.h"
#include "sources/image_io.h"
#include "sources/image_sequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

namespace brennic::sources {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::message_of;

const std::string NO_IMAGES = "No hay imágenes (PNG, TIFF, JPEG, BMP o FITS) en esa carpeta.";

// Callers pass single digits, so f0.png to f9.png sort in numeric order and frame k is the file
// written for k.
std::string numbered(int k)
{
    std::string s = std::to_string(k);
    s.insert(0, "f");
    s.append(".png");
    return s;
}

// Colour image of h x w whose blue channel holds `v` and green `v + 1`.
void write_colour(const std::string& p, int h, int w, int v)
{
    // Blue and green differ by one, which keeps the image colour: a file with three equal channels
    // would be classed as grey.
    imwrite_unicode(p, cv::Mat(h, w, CV_8UC3, cv::Scalar(v, v + 1, 30)));
}

TEST(ImageSequence, MixedFolder_NaturalOrderAndFitting)
{
    TempDir dir;
    write_colour(dir.file("img_1.png"), 20, 30, 10);
    imwrite_unicode(dir.file("img_2.png"), cv::Mat(22, 28, CV_8UC1, cv::Scalar(200)));
    write_colour(dir.file("img_10.png"), 20, 30, 100);
    // Neither one-byte file may enter the list, although the hidden one ends in .png; the count of
    // three below depends on that.
    testing::write_bytes(dir.file(".img_0.png"), {1});
    testing::write_bytes(dir.file("notes.txt"), {1});

    ImageSequence seq(dir.path() + "//");
    EXPECT_EQ(seq.path, dir.path());
    EXPECT_EQ(seq.folder, dir.path());
    ASSERT_EQ(seq.n_frames, 3);
    // Plain text order would put img_10.png before img_2.png; natural order compares 2 with 10 and
    // leaves it last.
    EXPECT_EQ(fs::path(seq.files[2]).filename(), "img_10.png");
    EXPECT_EQ(seq.height, 20);
    EXPECT_EQ(seq.width, 30);
    EXPECT_TRUE(seq.is_color);
    EXPECT_EQ(seq.depth, 8);
    EXPECT_FALSE(seq.is_raw);
    EXPECT_EQ(seq.exif, "");

    const cv::Mat f2 = seq.get_frame(1);  // grey 22 x 28 into colour 20 x 30
    EXPECT_EQ(f2.type(), CV_32FC3);
    // The 28 columns are centred in 30, so (30 - 28) / 2 = 1 black column remains on each side:
    // column 0 is black, column 1 holds the image and column 29 is black again. The two surplus
    // rows are cropped.
    EXPECT_EQ(f2.at<cv::Vec3f>(0, 0), cv::Vec3f(0, 0, 0));
    EXPECT_EQ(f2.at<cv::Vec3f>(0, 1), cv::Vec3f(200 / 255.0f, 200 / 255.0f, 200 / 255.0f));
    EXPECT_EQ(f2.at<cv::Vec3f>(19, 29), cv::Vec3f(0, 0, 0));
    EXPECT_EQ(seq.get_frame(2).at<cv::Vec3f>(5, 5)[0], 100 / 255.0f);

    const std::string info = seq.info();
    EXPECT_EQ(info.substr(0, info.find('\n')), "30×20  ·  8 bits  ·  Color  ·  3 imágenes (PNG)");
    EXPECT_NE(info.find("\nPrimera imagen: "), std::string::npos);
}

TEST(ImageSequence, FirstFileDecidesDepthAndColour)
{
    struct Case {
        std::string name;
        cv::Mat img;
        int depth;
        bool colour;
    };
    const std::vector<Case> cases = {
        {"a.png", cv::Mat(3, 3, CV_8UC1, cv::Scalar(5)), 8, false},
        {"a.png", cv::Mat(3, 3, CV_16UC1, cv::Scalar(5)), 16, false},
        {"a.tif", cv::Mat(3, 3, CV_32FC1, cv::Scalar(0.5)), 32, false},
        {"a.jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(90, 90, 90)), 8, false},  // equal channels: grey
        {"a.png", cv::Mat(3, 3, CV_8UC3, cv::Scalar(1, 2, 3)), 8, true},
    };
    // A fresh folder per case keeps the single file the first one, and so the one that sets depth
    // and colour.
    for (const auto& c : cases) {
        TempDir dir;
        imwrite_unicode(dir.file(c.name), c.img);
        ImageSequence seq(dir.path());
        EXPECT_EQ(seq.depth, c.depth) << c.name;
        EXPECT_EQ(seq.is_color, c.colour) << c.name;
        EXPECT_NE(seq.info().find(c.colour ? "  ·  Color  ·  " : "  ·  Mono  ·  "), std::string::npos);
    }
}

TEST(ImageSequence, InfoKinds_DistinctUpperSorted)
{
    TempDir dir;
    imwrite_unicode(dir.file("b.JPEG"), cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
    imwrite_unicode(dir.file("a.jpg"), cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
    imwrite_unicode(dir.file("c.jpg"), cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
    ImageSequence seq(dir.path());
    // Kinds come from the extensions as written, upper-cased: .jpg counts once for its two files,
    // while .JPEG stays a separate kind.
    EXPECT_EQ(seq.info().substr(0, seq.info().find('\n')), "4×4  ·  8 bits  ·  Color  ·  3 imágenes (JPEG, JPG)");
}

TEST(ImageSequence, Empty_RefusedWithSentence)
{
    TempDir dir;
    EXPECT_EQ(message_of([&] { ImageSequence s(dir.path()); }), NO_IMAGES);
    testing::write_bytes(dir.file("a.txt"), {1});
    EXPECT_EQ(message_of([&] { ImageSequence s(dir.path()); }), NO_IMAGES);
    // A missing folder surfaces as the file system's own error, distinct from the sentence for a
    // folder without images.
    EXPECT_THROW(ImageSequence s(dir.file("missing")), std::system_error);
    EXPECT_EQ(message_of([&] { ImageSequence s(std::nullopt, std::vector<std::string>{}); }), NO_IMAGES);
}

TEST(ImageSequence, FileList_FolderOfFirstFile)
{
    TempDir a, b;
    write_colour(b.file("x.png"), 4, 4, 1);
    write_colour(a.file("y.png"), 4, 4, 2);
    // The folder reported is that of the first listed file, even though the second lives
    // elsewhere; the "/./" must vanish from the stored path.
    ImageSequence seq(std::nullopt, std::vector<std::string>{b.file("x.png"), a.path() + "/./y.png"});
    EXPECT_EQ(seq.path, b.path());
    EXPECT_EQ(seq.files[1], a.file("y.png"));
    EXPECT_EQ(seq.get_frame(1).at<cv::Vec3f>(0, 0)[0], 2 / 255.0f);
}

TEST(ImageSequence, CacheOfSix_FirstInFirstOut)
{
    TempDir dir;
    for (int k = 0; k < 8; ++k)
        write_colour(dir.file(numbered(k)), 4, 4, k);
    ImageSequence seq(dir.path());
    // With the file gone, frame 0 can be served from memory alone, so each later get_frame(0)
    // tells whether it is still cached.
    fs::remove(dir.file("f0.png"));
    EXPECT_NO_THROW(seq.get_frame(0));  // still the first image as read
    for (int i = 1; i <= 5; ++i)
        (void)seq.get_frame(i);
    // This hit must not renew frame 0. Under a least-recently-used policy frame 6 would push out
    // frame 1 instead, and the throw expected below would not come.
    EXPECT_NO_THROW(seq.get_frame(0));
    (void)seq.get_frame(6);  // the sixth further frame evicts frame 0
    EXPECT_THROW(seq.get_frame(0), std::exception);
    EXPECT_EQ(seq.get_frame(3).at<cv::Vec3f>(0, 0)[0], 3 / 255.0f);
}

TEST(ImageSequence, BadLaterFrame_FailsAloneAndRetries)
{
    TempDir dir;
    write_colour(dir.file("a1.png"), 4, 4, 1);
    testing::write_bytes(dir.file("a2.png"), {1, 2, 3});
    write_colour(dir.file("a3.png"), 4, 4, 3);
    ImageSequence seq(dir.path());
    EXPECT_EQ(message_of([&] { seq.get_frame(1); }), "No se ha podido leer la imagen: a2.png");
    EXPECT_NO_THROW(seq.get_frame(2));
    // The earlier failure must not be remembered: once the file is readable, the same sequence
    // object delivers the frame.
    write_colour(dir.file("a2.png"), 4, 4, 2);
    EXPECT_EQ(seq.get_frame(1).at<cv::Vec3f>(0, 0)[0], 2 / 255.0f);
    EXPECT_THROW(seq.get_frame(3), UserError);
    EXPECT_THROW(seq.get_frame(-1), UserError);
}

TEST(ImageSequence, RawFrame_UncalibratedCopies)
{
    TempDir dir;
    write_colour(dir.file("a.png"), 4, 4, 100);
    write_colour(dir.file("b.png"), 4, 4, 120);
    ImageSequence seq(dir.path());
    seq.set_calib(std::make_shared<Calibration>(cv::Mat(4, 4, CV_32FC1, cv::Scalar(0.2))));
    cv::Mat r1 = seq.get_raw_frame(1);
    const cv::Mat r2 = seq.get_raw_frame(1);
    // Separate buffers matter because a caller may write into its raw frame; wiping r1 below must
    // leave later reads unchanged.
    EXPECT_NE(r1.data, r2.data);
    EXPECT_TRUE(testing::same(r1, r2));
    EXPECT_EQ(r1.at<cv::Vec3f>(0, 0)[0], 120 / 255.0f);
    // The calibration image is subtracted: 120 / 255 - 0.2 is about 0.2706, while the raw read
    // stays at about 0.4706.
    EXPECT_NEAR(seq.get_frame(1).at<cv::Vec3f>(0, 0)[0], 120 / 255.0f - 0.2f, 1e-6);
    r1.setTo(cv::Scalar::all(0));
    EXPECT_TRUE(testing::same(seq.get_raw_frame(1), r2));
}

TEST(ImageSequence, RawAndCalibratedReads_ConcurrentNeverMixed)
{
    TempDir dir;
    // Ten frames exceed the six cache places, so threads also meet evictions and repeated loads.
    for (int k = 0; k < 10; ++k)
        write_colour(dir.file(numbered(k)), 16, 16, 100 + k);
    ImageSequence seq(dir.path());
    seq.set_calib(std::make_shared<Calibration>(cv::Mat(16, 16, CV_32FC1, cv::Scalar(0.25))));
    std::atomic<int> bad{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int k = 0; k < 60; ++k) {
                const int i = static_cast<int>(rng() % 10);
                // For frame 3 the raw value is 103 / 255, about 0.4039, and the calibrated one
                // 0.1539. Neighbouring frames differ by about 0.0039, far above the tolerance, so
                // a mixed-up index is caught as well as a mixed-up calibration.
                const float raw = (100 + i) / 255.0f;
                const bool want_raw = (t % 2) == 0;
                const cv::Mat f = want_raw ? seq.get_raw_frame(i) : seq.get_frame(i);
                const float want = want_raw ? raw : raw - 0.25f;
                if (std::abs(f.at<cv::Vec3f>(7, 7)[0] - want) > 1e-6f)
                    ++bad;
            }
        });
    // The workers hold references to seq and bad, so they must finish before the count is read and
    // the locals are destroyed.
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(ImageSequence, NormalisePath_Lexical)
{
    // Doubled slashes, "." and the trailing slash drop out, and "c/.." cancels itself.
    EXPECT_EQ(normalise_path("a//b/./c/../d/"), "a/b/d");
    EXPECT_EQ(normalise_path(""), ".");
    EXPECT_EQ(normalise_path("/"), "/");
    EXPECT_EQ(normalise_path("x.png"), "x.png");
}

}  // namespace
}  // namespace brennic::sources
