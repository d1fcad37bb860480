/*
 * Checks how a master image is averaged from raw frames and how it is written to and read from
 * disk. Two in-memory sources stand in for recordings and log the index of every raw read, so
 * tests can tell which frames build_master asked for, in what order and in how many passes.
 * Progress callbacks are collected too, or used to cancel midway. The file tests work in a
 * temporary folder and compare pixels, file names and leftovers after successful, refused and
 * interrupted saves.
 */
#include "core/errors.h"
#include "sources/masters.h"
#include "tests/sources/file_fixtures.h"
#include "core/atomic_file.h"
#include "core/io_errors.h"

#include "../support/disk_full.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <cmath>
#include <iterator>

namespace brennic::sources {
namespace {

using test::TempDir;

// Frames held in memory; get_frame is not for masters and fails.
class MemorySource : public FrameSource {
public:
    // Needs at least one frame, since at(0) throws on an empty list. The first frame sets the
    // announced size and colour; later ones are not checked here, which lets a test slip in a
    // frame of another shape.
    explicit MemorySource(std::vector<cv::Mat> frames) : frames_(std::move(frames))
    {
        n_frames = static_cast<int>(frames_.size());
        height = frames_.at(0).rows;
        width = frames_.at(0).cols;
        is_color = frames_[0].channels() == 3;
    }
    // Throwing makes a test fail if build_master ever asks for calibrated frames instead of raw
    // ones.
    cv::Mat get_frame(int) const override { throw std::logic_error("calibrated frame asked for a master"); }
    cv::Mat get_raw_frame(int i) const override
    {
        // The index is logged before the lookup, so a read that fails still counts. The clone
        // keeps the caller from changing the stored frame through a shared buffer.
        reads.push_back(i);
        return frames_.at(static_cast<std::size_t>(i)).clone();
    }
    std::string info() const override { return "memoria"; }

    // Mutable because the read methods are const. The vector has no lock, so frames must be
    // requested by one thread at a time.
    mutable std::vector<int> reads;

private:
    std::vector<cv::Mat> frames_;
};

// Many frames sharing a few images, for index selection.
class CountingSource : public FrameSource {
public:
    explicit CountingSource(int n)
    {
        n_frames = n;
        width = 2;
        height = 1;
    }
    cv::Mat get_frame(int i) const override { return get_raw_frame(i); }
    cv::Mat get_raw_frame(int i) const override
    {
        reads.push_back(i);
        // Each frame is made on demand with the value i / n_frames, so a long recording costs no
        // memory: frame 500 of 1000 holds 0.5.
        return cv::Mat(1, 2, CV_32FC1, cv::Scalar(static_cast<float>(i) / static_cast<float>(n_frames)));
    }
    std::string info() const override { return {}; }
    mutable std::vector<int> reads;
};

std::vector<cv::Mat> constant_frames(const std::vector<float>& values, int rows = 3, int cols = 4)
{
    std::vector<cv::Mat> out;
    for (float v : values)
        out.emplace_back(rows, cols, CV_32FC1, cv::Scalar(v));
    return out;
}

// One progress callback as received; tests keep them in a vector, so position gives the order of
// calls.
struct Report {
    double fraction;
    std::string text;
};

// The expected indices follow i * (n - 1) / (limit - 1), rounded to nearest, which includes both
// the first and the last frame. For 1000 frames and a limit of 200 the step is 999 / 199, about
// 5.02, so index 198 falls at 993.98 and becomes 994.
TEST(MasterIndices, LongRecordings_SpreadEvenly)
{
    const auto a = master_frame_indices(1000, 200);
    ASSERT_EQ(a.size(), 200u);
    EXPECT_EQ(a[1], 5);
    EXPECT_EQ(a[2], 10);
    EXPECT_EQ(a[198], 994);
    EXPECT_EQ(a[199], 999);
    const auto b = master_frame_indices(250, 200);
    // The step is 249 / 199, about 1.251: position 2 gives 2.50 and rounds to 3, so frame 2 is
    // skipped, and position 6 gives 7.51 and skips 7.
    EXPECT_EQ(std::vector<int>(b.begin(), b.begin() + 8), (std::vector<int>{0, 1, 3, 4, 5, 6, 8, 9}));
    EXPECT_EQ(b[198], 248);
    const auto c = master_frame_indices(201, 200);
    ASSERT_EQ(c.size(), 200u);
    EXPECT_EQ(c[99], 99);
    // With one frame too many, a single index is left out: position 99 gives 99.497, hence 99, and
    // position 100 gives 100.503, hence 101.
    EXPECT_EQ(c[100], 101);
    EXPECT_EQ(master_frame_indices(3, 200), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(master_frame_indices(1, 200), (std::vector<int>{0}));
    EXPECT_EQ(master_frame_indices(50, 1), (std::vector<int>{0}));
}

TEST(BuildMaster, OneFrame_GivesItAndOneReport)
{
    cv::Mat f(3, 5, CV_32FC1);
    cv::randu(f, 0.f, 1.f);
    const MemorySource src(std::vector<cv::Mat>{f});
    std::vector<Report> reports;
    const auto m = build_master(src, [&](double p, const std::string& t) { reports.push_back({p, t}); });
    ASSERT_TRUE(m);
    EXPECT_EQ(cv::norm(*m, f, cv::NORM_INF), 0.0);
    ASSERT_EQ(reports.size(), 1u);
    // Progress is measured against two passes even when one is enough, so a single frame ends at 1
    // / 2.
    EXPECT_DOUBLE_EQ(reports[0].fraction, 0.5);
    EXPECT_EQ(reports[0].text, "Promediando 1/1");
}

TEST(BuildMaster, FourFrames_GivePlainMean)
{
    const MemorySource src(constant_frames({0.1f, 0.2f, 0.3f, 0.9f}));
    const auto m = build_master(src);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type(), CV_32FC1);
    // (0.1 + 0.2 + 0.3 + 0.9) / 4 = 0.375: the high value stays in the mean, and the log below
    // shows a single pass.
    EXPECT_NEAR(m->at<float>(1, 1), 0.375f, 1e-7);
    EXPECT_EQ(src.reads, (std::vector<int>{0, 1, 2, 3}));
}

// Five frames bring in the second, rejecting pass. It reads the frames again, giving ten reads and
// ten reports; its first report is the sixth of ten steps, hence 0.6.
TEST(BuildMaster, FiveFrames_ReportBothPassesAndReadRawFramesTwice)
{
    const MemorySource src(constant_frames({0.5f, 0.5f, 0.5f, 0.5f, 0.5f}));
    std::vector<Report> reports;
    const auto m = build_master(src, [&](double p, const std::string& t) { reports.push_back({p, t}); });
    ASSERT_TRUE(m);
    EXPECT_FLOAT_EQ(m->at<float>(0, 0), 0.5f);
    ASSERT_EQ(reports.size(), 10u);
    EXPECT_EQ(reports[0].text, "Promediando 1/5");
    EXPECT_DOUBLE_EQ(reports[0].fraction, 0.1);
    EXPECT_EQ(reports[4].text, "Promediando 5/5");
    EXPECT_EQ(reports[5].text, "Rechazando valores raros 1/5");
    EXPECT_DOUBLE_EQ(reports[5].fraction, 0.6);
    EXPECT_DOUBLE_EQ(reports[9].fraction, 1.0);
    EXPECT_EQ(src.reads.size(), 10u);
}

// With the population standard deviation, one outlier among k otherwise equal values lies sqrt(k -
// 1) deviations from the mean, whatever its size: 3 for ten frames and about 3.16 for eleven. The
// frame counts probe both sides of that step.
TEST(BuildMaster, OneOddValue_IsRejectedOnlyAboveTenFrames)
{
    for (const int k : {10, 11, 30}) {
        std::vector<cv::Mat> frames;
        for (int i = 0; i < k; ++i) {
            cv::Mat f(4, 4, CV_32FC1, cv::Scalar(0.2f));
            f.at<float>(1, 1) = i == 3 ? 0.9f : 0.2f;
            f.at<float>(2, 2) = 0.1f * static_cast<float>(i % 3);  // ordinary spread
            frames.push_back(f);
        }
        const MemorySource src(frames);
        const auto m = build_master(src);
        ASSERT_TRUE(m);
        // For ten frames the outlier stays in: (0.2 * 9 + 0.9) / 10 = 0.27. From eleven on it is
        // dropped and 0.2 remains.
        const float want = k > 10 ? 0.2f : (0.2f * static_cast<float>(k - 1) + 0.9f) / static_cast<float>(k);
        EXPECT_NEAR(m->at<float>(1, 1), want, 1e-6) << k;
        // A pixel equal in every frame has practically no spread; rejection must still leave it
        // its mean.
        EXPECT_NEAR(m->at<float>(0, 0), 0.2f, 1e-7) << k;
    }
}

TEST(BuildMaster, ColourFrames_GiveColourMaster)
{
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 6; ++i)
        frames.emplace_back(3, 5, CV_32FC3, cv::Scalar(0.1 * i, 0.2, 0.3));
    const MemorySource src(frames);
    const auto m = build_master(src);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type(), CV_32FC3);
    const cv::Vec3f v = m->at<cv::Vec3f>(2, 4);
    // Blue runs from 0 to 0.5 in steps of 0.1, so its mean is 1.5 / 6 = 0.25. Channels must be
    // averaged separately to leave red at 0.3.
    EXPECT_NEAR(v[0], 0.25f, 1e-6);
    EXPECT_NEAR(v[2], 0.3f, 1e-6);
}

TEST(BuildMaster, LongRecording_ReadsSelectedFramesOnly)
{
    const CountingSource src(1000);
    const auto m = build_master(src);
    ASSERT_TRUE(m);
    // 200 selected frames are read in two passes. Read 199 ends the first pass at the last frame,
    // and read 200 starts the second at frame 0 again.
    ASSERT_EQ(src.reads.size(), 400u);
    EXPECT_EQ(src.reads[1], 5);
    EXPECT_EQ(src.reads[199], 999);
    EXPECT_EQ(src.reads[200], 0);
}

TEST(BuildMaster, Cancel_GivesNoneAndStopsReading)
{
    const MemorySource before(constant_frames({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}));
    CancelToken cancel;
    cancel.set();
    // A token set beforehand must stop the work before the first read; the empty braces pass no
    // progress callback.
    EXPECT_FALSE(build_master(before, {}, cancel));
    EXPECT_TRUE(before.reads.empty());

    const MemorySource during(constant_frames({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}));
    CancelToken token;
    const auto m = build_master(during, [&](double, const std::string& t) {
        if (t == "Rechazando valores raros 2/6")
            token.set();
    }, token);
    EXPECT_FALSE(m);
    // Six reads of the first pass plus two of the second: after the cancelling report no further
    // frame is fetched, and the finished first mean is not returned as a result.
    EXPECT_EQ(during.reads.size(), 8u);
}

TEST(BuildMaster, FrameOfOtherShape_IsRefused)
{
    auto frames = constant_frames({0.1f, 0.2f});
    // Two frames of 3 x 4 are followed by one of 2 x 2, so the mismatch appears only after
    // averaging has begun.
    frames.emplace_back(2, 2, CV_32FC1, cv::Scalar(0.3));
    const MemorySource src(frames);
    EXPECT_THROW(build_master(src), UserError);
}

std::string read_all(const std::string& path)
{
    // Binary mode keeps the bytes untouched for exact comparison. A file that can't be opened
    // gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct NameCase {
    std::string given;
    std::string written;  // empty: refused
};

// FITS extensions are refused and TIFF ones kept as typed, both whatever their letter case. Other
// names get .tif appended, not substituted, so flat.png becomes flat.png.tif.
TEST(SaveMaster, Names_FollowTiffRule)
{
    const std::vector<NameCase> cases = {
        {"flat.FITS", ""}, {"flat.fts", ""}, {"flat.fit", ""}, {"flat.Tiff", "flat.Tiff"},
        {"flat", "flat.tif"}, {"flat.png", "flat.png.tif"}, {"dark.TIF", "dark.TIF"},
    };
    TempDir dir;
    const cv::Mat m(2, 3, CV_32FC1, cv::Scalar(0.25));
    for (const auto& c : cases) {
        const std::string path = dir.file(c.given);
        if (c.written.empty()) {
            try {
                save_master_file(path, m);
                // Reached only when the save did not throw; the failure is recorded without ending
                // the loop.
                ADD_FAILURE() << c.given;
            } catch (const UserError& e) {
                EXPECT_EQ(std::string(e.what()), "Guarda el master como TIFF.");
            }
            EXPECT_FALSE(std::filesystem::exists(path)) << c.given;
        } else {
            save_master_file(path, m);
            EXPECT_TRUE(std::filesystem::exists(dir.file(c.written))) << c.given;
            EXPECT_FALSE(std::filesystem::exists(dir.file(c.written) + ".tmp"));
        }
    }
}

TEST(SaveMaster, DiskFull_KeepsTheEarlierMasterAndStaleTemporariesGo)
{
    TempDir dir;
    const std::string path = dir.file("dark.tif");
    save_master_file(path, cv::Mat(2, 3, CV_32FC1, cv::Scalar(0.25)));
    const std::string before = read_all(path);
    const std::string stale = dir.file(replace_temporary_name("dark.tif", 0x0badf00d));
    // A leftover temporary from an interrupted save is planted here; the directory listing at the
    // end shows whether it was swept.
    testsupport::write_text(stale, "killed");
    testsupport::make_stale(stale);
    // The image holds 200 * 200 * 4 = 160000 bytes of random floats, which can't be compressed to
    // fit the 8192-byte limit, so the write has to fail partway.
    cv::Mat noise(200, 200, CV_32FC1);
    cv::randu(noise, 0.f, 1.f);
    std::string cause;
    {
        // The braces end the limit object's life before the checks. The cause is kept outside them
        // and stays empty if nothing is thrown, so a save that unexpectedly succeeds fails the
        // test too.
        testsupport::FileSizeLimit limit(8 * 1024);
        ASSERT_TRUE(limit.ok());
        try {
            save_master_file(path, noise);
        } catch (const std::exception& e) {
            cause = io_failure_cause(e);
        }
    }
    EXPECT_EQ(cause, "El archivo supera el tamaño que admite el sistema de archivos.");
    EXPECT_EQ(read_all(path), before);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    // A single remaining name proves that both the planted temporary and the one from the failed
    // save are gone.
    EXPECT_EQ(names, std::vector<std::string>{"dark.tif"});
}

TEST(SaveMaster, CutOffNameTmpOfOlderVersions_IsSweptAWholeOneStays)
{
    // Older versions wrote "NAME.tmp" and renamed it; one cut off midway
    // (its directory past its end) is theirs, a whole TIFF may be the user's.
    TempDir dir;
    std::vector<uchar> whole;
    ASSERT_TRUE(cv::imencode(".tif", cv::Mat(2, 3, CV_32FC1, cv::Scalar(0.5)), whole));
    const std::string tiff(whole.begin(), whole.end());
    const struct {
        const char* target;
        std::string content;
        bool stays;
    } cases[] = {{"dark.tif", tiff.substr(0, tiff.size() / 2), false}, {"flat.tif", tiff, true}};
    for (const auto& c : cases) {
        // Both targets already end in .tif and are saved under that very name, so the leftover is
        // exactly the target's name plus .tmp.
        const std::string leftover = dir.file(std::string(c.target) + ".tmp");
        testsupport::write_text(leftover, c.content);
        testsupport::make_stale(leftover);
        save_master_file(dir.file(c.target), cv::Mat(2, 3, CV_32FC1, cv::Scalar(0.25)));
        EXPECT_EQ(std::filesystem::exists(leftover), c.stays) << c.target;
        EXPECT_TRUE(std::filesystem::exists(dir.file(c.target)));
    }
}

TEST(SaveMaster, FloatTiff_ReadsBackValueForValue)
{
    TempDir dir;
    cv::Mat grey(7, 9, CV_32FC1), colour(7, 9, CV_32FC3);
    // Values below 0 and above 1, and the tiny 1e-30 set below, would be lost by clipping,
    // rescaling or integer storage.
    cv::randu(grey, -0.5f, 3.f);
    cv::randu(colour, cv::Scalar::all(0.0), cv::Scalar::all(1.0));
    grey.at<float>(0, 0) = 1e-30f;
    for (const cv::Mat& m : {grey, colour}) {
        const std::string path = dir.file("master.tif");
        save_master_file(path, m);
        // Reading with OpenCV first checks the file itself, apart from whatever load_master_file
        // does. A maximum difference of zero means that every value matches.
        const cv::Mat direct = cv::imread(path, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(direct.type(), m.type());
        EXPECT_EQ(cv::norm(direct, m, cv::NORM_INF), 0.0);
        const cv::Mat loaded = load_master_file(path);
        ASSERT_EQ(loaded.type(), m.type());
        EXPECT_TRUE(loaded.isContinuous());
        EXPECT_EQ(cv::norm(loaded, m, cv::NORM_INF), 0.0);
    }
    // Equal channels come back grey.
    cv::Mat same;
    // Three identical channels are saved as colour, yet loading must return a single channel with
    // the same values.
    cv::merge(std::vector<cv::Mat>{grey, grey, grey}, same);
    save_master_file(dir.file("same.tif"), same);
    const cv::Mat g = load_master_file(dir.file("same.tif"));
    EXPECT_EQ(g.type(), CV_32FC1);
    EXPECT_EQ(cv::norm(g, grey, cv::NORM_INF), 0.0);
    EXPECT_THROW(save_master_file(dir.file("empty.tif"), cv::Mat()), UserError);
}

TEST(LoadMaster, PngAndFits_AreScaledByTheirReaders)
{
    TempDir dir;
    // Sixteen-bit full scale must map to 1: 65535 / 65535 for three pixels and 0 for the other.
    cv::Mat png16(2, 2, CV_16UC1, cv::Scalar(65535));
    png16.at<std::uint16_t>(0, 1) = 0;
    cv::imwrite(dir.file("flat.png"), png16);
    const cv::Mat a = load_master_file(dir.file("flat.png"));
    EXPECT_EQ(a.type(), CV_32FC1);
    EXPECT_FLOAT_EQ(a.at<float>(0, 0), 1.f);
    EXPECT_FLOAT_EQ(a.at<float>(0, 1), 0.f);

    std::vector<std::string> cards = {test::fits_card("BITPIX", "8"), test::fits_card("NAXIS", "2"),
                                      test::fits_card("NAXIS1", "2"), test::fits_card("NAXIS2", "1")};
    // The explicit length of 2 is needed because the first data byte is zero and would otherwise
    // end the string. The second byte, 255, must load as 1.
    test::write_bytes(dir.file("dark.FIT"), test::fits_file(cards, std::string("\x00\xff", 2)));
    const cv::Mat b = load_master_file(dir.file("dark.FIT"));
    EXPECT_FLOAT_EQ(b.at<float>(0, 1), 1.f);
    test::write_bytes(dir.file("broken.png"), "not an image");
    EXPECT_THROW(load_master_file(dir.file("broken.png")), UserError);
}

}  // namespace
}  // namespace brennic::sources
