#include "batch/batch_engine.h"

#include "sources/image_io.h"
#include "tests/support/ser_writer.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

using namespace brennic;
using namespace brennic::batch;
namespace fs = std::filesystem;

namespace {

std::time_t utc(int y, int mo, int d, int h, int mi)
{
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return timegm(&t);
}

void write_ser_at(const std::string& path, std::time_t when)
{
    testsupport::SerHeader h;
    h.width = 8;
    h.height = 6;
    h.frame_count = 2;
    h.little_endian = 0;
    // .NET ticks: 100 ns since 0001-01-01.
    h.utc_time = (static_cast<std::int64_t>(when) + 62135596800LL) * 10000000LL;
    const cv::Mat f(6, 8, CV_8U, cv::Scalar(100));
    testsupport::write_ser(path, h, {f, f});
}

void image_folder(const std::string& dir, int n, std::time_t when)
{
    fs::create_directory(dir);
    for (int i = 0; i < n; ++i) {
        const std::string p = dir + "/img" + std::to_string(i) + ".png";
        sources::imwrite_unicode(p, cv::Mat(6, 8, CV_8U, cv::Scalar(50)));
        const timeval tv[2] = {{when, 0}, {when, 0}};
        utimes(p.c_str(), tv);
    }
}

std::vector<std::string> names(const std::vector<std::string>& paths, const std::string& root)
{
    std::vector<std::string> out;
    for (const auto& p : paths) {
        EXPECT_EQ(p.rfind(root + "/", 0), 0u) << p;
        out.push_back(p.substr(root.size() + 1));
    }
    return out;
}

}  // namespace

TEST(NaturalKey, OrderAndEquality)
{
    auto less = [](const std::string& a, const std::string& b) {
        return sources::key_less(_natural_key(a), _natural_key(b));
    };
    EXPECT_TRUE(less("img2", "img10"));
    EXPECT_EQ(_natural_key("IMG_5.SER"), _natural_key("img_5.ser"));
    EXPECT_EQ(_natural_key("a007"), _natural_key("a7"));
    EXPECT_TRUE(less("abc", "abc1"));
    EXPECT_TRUE(less("1.ser", "a.ser"));
    EXPECT_TRUE(less("file-1", "file_1"));
    EXPECT_TRUE(less("t99999999999999999998", "t99999999999999999999"));
    EXPECT_EQ(_natural_key("10").parts.size(), 3u);
    EXPECT_EQ(_natural_key("abc").parts.size(), 1u);
    EXPECT_EQ(_natural_key("").parts.size(), 1u);
}

TEST(Listing, ObservationTimeThenNaturalOrder)
{
    QTemporaryDir tmp;
    const std::string root = tmp.path().toStdString();
    write_ser_at(root + "/b.SER", utc(2024, 5, 1, 9, 40));
    write_ser_at(root + "/a.ser", utc(2024, 5, 1, 10, 5));
    std::ofstream(root + "/clip.MP4") << "no video";
    std::ofstream(root + "/notes.txt") << "x";
    std::ofstream(root + "/.x.ser") << "x";
    std::ofstream(root + "/sun10.ser") << "damaged";
    std::ofstream(root + "/sun2.ser") << "damaged";
    image_folder(root + "/frames", 3, utc(2024, 5, 1, 9, 40));
    image_folder(root + "/single", 1, utc(2024, 5, 1, 9, 0));
    image_folder(root + "/.cache", 5, utc(2024, 5, 1, 9, 0));
    fs::create_directory(root + "/x.avi");

    EXPECT_EQ(names(list_ser_files(root), root),
              (std::vector<std::string>{"b.SER", "frames", "a.ser", ".x.ser", "clip.MP4", "sun2.ser", "sun10.ser",
                                        "x.avi"}));
}

TEST(Listing, EmptyAndUnreadableFolders)
{
    QTemporaryDir tmp;
    EXPECT_TRUE(list_ser_files(tmp.path().toStdString()).empty());
    EXPECT_THROW(list_ser_files(tmp.path().toStdString() + "/missing"), fs::filesystem_error);
}

TEST(Listing, RunOutputsInAnySpelling_AreNoInputsButASiblingIs)
{
    QTemporaryDir tmp;
    const std::string top = tmp.path().toStdString();
    const std::string root = top + "/in";
    fs::create_directory(root);
    write_ser_at(root + "/a.ser", utc(2024, 5, 1, 9, 0));
    image_folder(root + "/lote", 3, utc(2024, 5, 1, 10, 0));  // a first run's images
    image_folder(root + "/lote/sub", 2, utc(2024, 5, 1, 10, 30));
    image_folder(root + "/lote2", 2, utc(2024, 5, 1, 11, 0));
    std::ofstream(root + "/timelapse.mp4") << "a first run's video";
    fs::create_directory_symlink(root + "/lote/sub", root + "/inner");  // lies in the output folder
    fs::create_directory_symlink(root + "/lote", top + "/link");
    const std::string lote = root + "/lote";
    const std::string tl = root + "/timelapse.mp4";

    const std::vector<std::string> all = {"a.ser", "lote", "inner", "lote2", "timelapse.mp4"};
    const std::vector<std::string> kept = {"a.ser", "lote2", "timelapse.mp4"};
    struct Case {
        std::vector<std::string> outputs;
        std::vector<std::string> names;
    };
    for (const Case& c : {
             Case{{lote}, kept},
             Case{{lote + "/"}, kept},
             Case{{root + "/./lote2/../lote"}, kept},
             Case{{fs::relative(lote).string()}, kept},
             Case{{top + "/link"}, kept},
             Case{{lote, tl}, {"a.ser", "lote2"}},
             Case{{root + "/lote/sub"}, {"a.ser", "lote", "lote2", "timelapse.mp4"}},
             Case{{root + "/lote3"}, all},  // not made yet
             Case{{""}, all},
             // Written into the input folder itself (or above it) the images
             // are plain files, never inputs; its time-lapse is no recording.
             Case{{root}, all},
             Case{{root + "/", root + "/timelapse.mp4"}, {"a.ser", "lote", "inner", "lote2"}},
             Case{{top}, all},
         }) {
        SCOPED_TRACE(c.outputs.front());
        EXPECT_EQ(names(list_ser_files(root, c.outputs), root), c.names);
    }
    // The input folder reached through a link, the output by its own path.
    fs::create_directory_symlink(root, top + "/in_link");
    EXPECT_EQ(names(list_ser_files(top + "/in_link", {lote}), top + "/in_link"), kept);
}

// A folder that holds what a run writes for a recording beside it (its
// numbered image in any format, its raw stack) is an earlier output, whatever
// else it holds and whichever recordings are gone since; a camera's frames
// are never so named, however they are numbered, and stay an input.
TEST(Listing, EarlierRunsOutputFolder_IsNoInputButACamerasFramesAre)
{
    struct Case {
        const char* folder;
        std::vector<std::string> images;
        bool input;
    };
    for (const Case& c : {
             Case{"lote", {"0001_a.png", "0002_b.png"}, false},
             Case{"lote", {"0001_a.tif", "0001_a_raw.tif", "0002_b.tif", "0002_b_raw.tif"}, false},
             Case{"otra", {"0001_a.jpg", "0002_b.jpg", "0003_frames.jpg"}, false},
             Case{"lote", {"10000_a.png", "0002_b_raw.tif"}, false},
             Case{"cam", {"frame_0001.png", "frame_0002.png"}, true},
             Case{"cam", {"0001.png", "0002.png"}, true},
             Case{"cam", {"0001_c.png", "0002_c.png"}, true},      // no recording "c" beside
             Case{"cam", {"0001_cam.png", "0002_cam.png"}, true},  // named after itself
             Case{"cam", {"0001_093015.png", "0002_093016.png"}, true},  // a number, then each frame's time
             Case{"lote", {"0001_a.png", "0002_b.png", "frame_0003.png"}, false},  // the user's own image saved there
             Case{"lote", {"0001_a.png", "0002_gone.png", "0003_gone_raw.tif"}, false},  // a recording deleted since
             Case{"lote", {"0001_gone.png", "0002_b.tif", "0003_other.jpg"}, false},
             Case{"lote", {"0001_gone.png", "0002_lote.png"}, true},  // no recording of its images is beside
             Case{"lote", {"001_a.png", "002_b.png"}, true},
             Case{"lote", {"0001_a.tiff", "0002_b.tiff"}, true},
             Case{"lote", {"0001_a.PNG", "0002_b.PNG"}, true},
         }) {
        SCOPED_TRACE(std::string(c.folder) + "/" + c.images.front() + " " + c.images.back());
        QTemporaryDir tmp;
        const std::string root = tmp.path().toStdString();
        write_ser_at(root + "/a.ser", utc(2024, 5, 1, 9, 0));
        write_ser_at(root + "/b.ser", utc(2024, 5, 1, 9, 10));
        image_folder(root + "/frames", 2, utc(2024, 5, 1, 9, 20));
        const std::string dir = root + "/" + c.folder;
        fs::create_directory(dir);
        for (const auto& n : c.images)
            sources::imwrite_unicode(dir + "/" + n, cv::Mat(6, 8, CV_8U, cv::Scalar(50)));
        std::ofstream(dir + "/timelapse.mp4") << "its video";  // not an image: no say
        fs::create_directory(dir + "/sub");
        const auto listed = names(list_ser_files(root), root);
        EXPECT_EQ(std::count(listed.begin(), listed.end(), c.folder), c.input ? 1 : 0);
        EXPECT_EQ(listed.size(), c.input ? 4u : 3u);
        EXPECT_EQ(is_earlier_output(dir), !c.input);
        EXPECT_EQ(is_earlier_output(dir + "/"), !c.input);
    }
}

// A video named like the time-lapse beside an image a run wrote for another
// recording of its folder is that run's time-lapse; anywhere else it is a
// recording.
TEST(Listing, EarlierTimelapse_IsTheNamedVideoBesideARunsImage)
{
    struct Case {
        std::vector<std::string> images;  // in the folder of the videos
        const char* tl_name;
        bool earlier;
    };
    for (const Case& c : {
             Case{{}, "timelapse.mp4", false},
             Case{{"0001_v1.png"}, "timelapse.mp4", true},
             Case{{"0002_v1_raw.tif", "notas.png"}, "timelapse.mp4", true},
             Case{{"0001_v1.png"}, "clip.mp4", false},
             Case{{"0001_v1.png"}, "v1.ser", false},  // a recording the run wrote for
             Case{{"0003_timelapse.png"}, "timelapse.mp4", false},  // written for the video itself
             Case{{"0001_gone.png", "sol.png"}, "timelapse.mp4", false},
             Case{{"lote/0001_v1.png"}, "timelapse.mp4", false},  // the run wrote elsewhere
         }) {
        SCOPED_TRACE(std::string(c.tl_name) + " " + (c.images.empty() ? "" : c.images.front()));
        QTemporaryDir tmp;
        const std::string root = tmp.path().toStdString();
        write_ser_at(root + "/v1.ser", utc(2024, 5, 1, 9, 0));
        std::ofstream(root + "/timelapse.mp4") << "a video";
        fs::create_directory(root + "/lote");
        for (const auto& n : c.images)
            sources::imwrite_unicode(root + "/" + n, cv::Mat(6, 8, CV_8U, cv::Scalar(50)));
        EXPECT_EQ(is_earlier_timelapse(root + "/timelapse.mp4", c.tl_name), c.earlier);
        EXPECT_FALSE(is_earlier_timelapse(root + "/v1.ser", c.tl_name));
    }
}
