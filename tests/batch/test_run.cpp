/*
 * Drives the batch run with a fake pipeline, so that naming, skipping, cancelling, logging,
 * tracking and file formats can be checked without videos. RunTest::run hands a FakePipeline to
 * run_batch_with together with callbacks that store each report and log line in calls; the tests
 * then compare those records, the returned paths and the files on disk. The fake holds the same
 * cancel token that the run receives, so an input can cancel the run from within. One test calls
 * run_batch with the real reader, to see how a missing input is reported.
 */
#include "batch/batch_engine.h"

#include "batch/stamp.h"
#include "batch/timelapse.h"
#include "batch/tracking.h"
#include "core/errors.h"
#include "sources/image_io.h"
#include "sources/pixels.h"

#include "../support/disk_full.h"

#include <QTemporaryDir>

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

using namespace brennic;
using namespace brennic::batch;
namespace fs = std::filesystem;

namespace {

// A bright disc on black at (cx, cy), float grey in [0, 1].
cv::Mat disc_image(int w, int h, double cx, double cy, double r)
{
    cv::Mat img(h, w, CV_32F, cv::Scalar(0.0));
    // Centre and radius are cut to whole pixels: a centre of 40.7 is drawn at 40.
    cv::circle(img, cv::Point(static_cast<int>(cx), static_cast<int>(cy)), static_cast<int>(r), cv::Scalar(0.8),
               cv::FILLED, cv::LINE_AA);
    return img;
}

// What one or more runs reported, in order. A progress entry holds the input's index from 0, the
// number of inputs, the fraction done and the text. Further runs in a test append to it until it
// is reset.
struct Calls {
    std::vector<std::tuple<int, int, double, std::string>> progress;
    std::vector<std::string> log;
};

// A pipeline that reports two steps and returns a disc per input; inputs
// named in `fail` raise, the one at `cancel_at` sets the token and returns
// none, as a cancelled stacking does.
struct FakePipeline {
    std::set<std::string> fail;
    std::string cancel_at;
    CancelToken token;
    // Tests reset this to make the stamp fall back to the input's stem.
    std::optional<geometry::Instant> time = geometry::Instant{2024, 5, 1, 9, 41, 0};
    double cx = 40;
    // A pointer, so that the const call operator, or a copy of the pipeline, still writes to the
    // test's own vector.
    std::vector<std::string>* seen = nullptr;

    std::optional<BatchItem> operator()(const std::string& path, const BatchConfig&, const ProgressFn& p,
                                        const CancelToken&) const
    {
        // Noted before the cancel and failure branches, so seen lists every input handed to the
        // pipeline, whatever became of it.
        if (seen)
            seen->push_back(path);
        // Both reports go out before the input can cancel or fail, which lets tests check what
        // follows them.
        p(0.1, "Calidad · x");
        p(0.92, "Procesado…");
        if (path == cancel_at) {
            token.set();
            return std::nullopt;
        }
        if (fail.count(path))
            throw UserError("El dark no coincide con el vídeo: tamaño.");
        cv::Mat img = disc_image(80, 60, cx, 30, 18);
        // The disc's 0.8 becomes 1.6 in the stack.
        cv::Mat stack = img * 2.0;  // above 1: the raw file saturates
        return BatchItem{stack, img, time};
    }
};

class RunTest : public ::testing::Test {
protected:
    std::string out() const { return dir.path().toStdString() + "/out/sub"; }
    std::vector<std::string> run(const FakePipeline& fake, const std::vector<std::string>& files,
                                 const BatchOptions& opt)
    {
        return run_batch_with(
            fake, files, out(), BatchConfig{}, opt,
            [&](int i, int n, double f, const std::string& t) { calls.progress.emplace_back(i, n, f, t); },
            [&](const std::string& line) { calls.log.push_back(line); }, fake.token);
    }
    QTemporaryDir dir;
    Calls calls;
};

TEST(BatchNames, NumberStemAndElapsed)
{
    // The index counts from 0 and the file number from 1, padded to four digits. A larger number
    // is not cut: 12344 gives 12345.
    EXPECT_EQ(output_name(6, "sol_0941", ".png"), "0007_sol_0941.png");
    EXPECT_EQ(output_name(12344, "a", ".tif"), "12345_a.tif");
    EXPECT_EQ(output_name(0, "a", "_raw.tif"), "0001_a_raw.tif");
    EXPECT_EQ(input_stem("/d/2024-05-01/video_0012.ser"), "video_0012");
    // Nothing exists at this path, so the part after the last dot is taken as an extension. The
    // real folder of the same name below keeps all its dots.
    EXPECT_EQ(input_stem("/d/2024.05.01"), "2024.05");
    // A leading dot belongs to the stem; only the later one starts the extension.
    EXPECT_EQ(input_stem("/d/.x.ser"), ".x");
    EXPECT_EQ(input_stem("/d/frames/"), "frames");
    // An image folder keeps its dots, as the after-stack autosave names it.
    QTemporaryDir tmp;
    const std::string dated = tmp.path().toStdString() + "/2024.05.01";
    fs::create_directories(dated);
    EXPECT_EQ(input_stem(dated), "2024.05.01");
    EXPECT_EQ(input_stem(dated + "/"), "2024.05.01");
    EXPECT_EQ(sources::source_base(dated + "/"), dated);
    EXPECT_EQ(sources::source_base(dated + "/video.0012.ser"), dated + "/video.0012");
    // Halves go to the even second, 12.5 to 12 and 13.5 to 14.
    EXPECT_EQ(elapsed_text(12.5), "12");
    EXPECT_EQ(elapsed_text(13.5), "14");
    EXPECT_EQ(elapsed_text(0.4), "0");
}

TEST_F(RunTest, EmptyListCreatesFolderAndCallsNothing)
{
    FakePipeline fake;
    EXPECT_TRUE(run(fake, {}, {}).empty());
    // out() lies two missing levels deep, so the parent is created as well.
    EXPECT_TRUE(fs::is_directory(out()));
    EXPECT_TRUE(calls.progress.empty());
    EXPECT_TRUE(calls.log.empty());
}

TEST_F(RunTest, FailedInputLoggedAndRunGoesOn)
{
    FakePipeline fake;
    fake.fail = {"/in/b.ser"};
    BatchOptions opt;
    opt.stamp = false;
    const auto paths = run(fake, {"/in/a.ser", "/in/b.ser", "/in/c.ser"}, opt);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], out() + "/0001_a.png");
    // The failed second input uses up its number, so the third does not move up to 0002.
    EXPECT_EQ(paths[1], out() + "/0003_c.png");
    ASSERT_EQ(calls.log.size(), 3u);
    // The error text ends in a full stop of its own. The log drops it inside the brackets and puts
    // one after them.
    EXPECT_EQ(calls.log[1], "[2/3] b: ERROR, se salta (El dark no coincide con el vídeo: tamaño).");
    EXPECT_TRUE(calls.log[0].starts_with("[1/3] a: hecho en "));
    EXPECT_TRUE(calls.log[0].ends_with(" s."));  // no note, no trailing blank
    // The failed input still ends with its final report, after the pipeline's.
    const auto final2 = std::find(calls.progress.begin(), calls.progress.end(),
                                  std::make_tuple(1, 3, 1.0, std::string()));
    ASSERT_NE(final2, calls.progress.end());
    // Stepping back one entry is valid because the reports of input 0 come before this one.
    EXPECT_EQ(*(final2 - 1), std::make_tuple(1, 3, 0.92, std::string("Procesado…")));
}

TEST_F(RunTest, CancelInInputKReturnsTheEarlierOnes)
{
    FakePipeline fake;
    fake.cancel_at = "/in/c.ser";
    const auto paths = run(fake, {"/in/a.ser", "/in/b.ser", "/in/c.ser", "/in/d.ser"}, {});
    EXPECT_EQ(paths.size(), 2u);
    // Only the two finished inputs have a log line: the cancelled one gets none, and the fourth is
    // not reached.
    ASSERT_EQ(calls.log.size(), 2u);
    for (const auto& [i, n, f, t] : calls.progress)
        EXPECT_FALSE(i == 2 && f == 1.0) << "no final report for the cancelled input";
    EXPECT_FALSE(fs::exists(out() + "/0003_c.png"));
}

TEST_F(RunTest, CancelBeforeTheCallProcessesNothing)
{
    FakePipeline fake;
    // The token is set before the run starts, and the empty seen shows that not even the first
    // input reaches the pipeline.
    fake.token.set();
    std::vector<std::string> seen;
    fake.seen = &seen;
    EXPECT_TRUE(run(fake, {"/in/a.ser"}, {}).empty());
    EXPECT_TRUE(seen.empty());
}

TEST_F(RunTest, DepthsPerFormatAndRawAlwaysSixteenBit)
{
    struct Case {
        const char* fmt;
        int depth;
    };
    // JPEG gets 8 bits per channel while PNG and TIFF get 16. The raw file is a 16-bit TIFF in all
    // three rounds.
    for (const Case c : {Case{".jpg", CV_8U}, Case{".png", CV_16U}, Case{".tif", CV_16U}}) {
        FakePipeline fake;
        BatchOptions opt;
        opt.fmt = c.fmt;
        opt.raw = true;
        // All rounds write into the same out(), so skipping is off to keep an earlier round's
        // files from standing in for new work.
        opt.skip = false;
        const auto paths = run(fake, {"/in/a.ser"}, opt);
        ASSERT_EQ(paths.size(), 1u) << c.fmt;
        const auto img = sources::imread_unicode(paths[0]);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->depth(), c.depth) << c.fmt;
        const auto raw = sources::imread_unicode(out() + "/0001_a_raw.tif");
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->depth(), CV_16U);
        double mx = 0;
        cv::minMaxLoc(*raw, nullptr, &mx);
        EXPECT_EQ(mx, 65535.0);  // stack values above 1 saturate
    }
}

TEST_F(RunTest, SkipKeepsExistingImageEvenWithoutItsRaw)
{
    fs::create_directories(out());
    // A 4 x 4 image that the pipeline could not have made, so its size tells later whether the
    // file was overwritten.
    sources::imwrite_unicode(out() + "/0001_a.png", cv::Mat(4, 4, CV_16U, cv::Scalar(7)));
    FakePipeline fake;
    std::vector<std::string> seen;
    fake.seen = &seen;
    BatchOptions opt;
    opt.raw = true;
    const auto paths = run(fake, {"/in/a.ser", "/in/b.ser"}, opt);
    // A skipped input's existing image is returned too, so the caller still gets the whole series.
    EXPECT_EQ(paths.size(), 2u);
    EXPECT_EQ(calls.log[0], "[1/2] a: ya hecho, se salta.");
    EXPECT_EQ(seen, std::vector<std::string>{"/in/b.ser"});
    // A skipped input sends only the final report, at 1.0 with no text.
    EXPECT_EQ(calls.progress.front(), std::make_tuple(0, 2, 1.0, std::string()));
    // Skip off overwrites.
    calls = {};
    opt.skip = false;
    run(fake, {"/in/a.ser"}, opt);
    EXPECT_EQ(sources::imread_unicode(out() + "/0001_a.png")->cols, 80);
}

TEST_F(RunTest, FirstTrackingSeededFromSkippedImage)
{
    fs::create_directories(out());
    // The first image, already done, has its Sun at x = 30.
    const cv::Mat first = disc_image(80, 60, 30, 30, 18);
    cv::Mat u16;
    // Saved with 16 bits, the depth the run itself uses for PNG.
    first.convertTo(u16, CV_16U, 65535.0);
    sources::imwrite_unicode(out() + "/0001_a.png", u16);
    FakePipeline fake;  // every new image has its Sun at x = 40
    BatchOptions opt;
    // Every image is to follow the position of the first. That first one is skipped here, so its
    // position has to be read from the file on disk.
    opt.center = "first";
    // White letters would add their own weight to the moments taken below.
    opt.stamp = false;
    const auto paths = run(fake, {"/in/a.ser", "/in/b.ser"}, opt);
    ASSERT_EQ(paths.size(), 2u);
    // The Sun has to go from x = 40 to x = 30, a shift of -10, hence the minus sign in the note.
    EXPECT_NE(calls.log[1].find("(movida -"), std::string::npos) << calls.log[1];
    const cv::Mat moved = *sources::imread_unicode(paths[1]);
    cv::Mat mf;
    moved.convertTo(mf, CV_32F, 1.0 / 65535);
    const cv::Moments m = cv::moments(mf);
    // m10 / m00 is the brightness-weighted mean x, here the centre of the disc.
    EXPECT_NEAR(m.m10 / m.m00, 30.0, 0.6);
}

TEST_F(RunTest, StampUsesTimeOrStem)
{
    // The stamp text cannot be read back; compare with the stamp burnt here.
    for (const bool timed : {true, false}) {
        FakePipeline fake;
        if (!timed)
            fake.time.reset();
        BatchOptions opt;
        // Both rounds write 0001_sol_0941.png; with skipping on, the second would compare the
        // first one's image.
        opt.skip = false;
        const auto paths = run(fake, {"/in/sol_0941.ser"}, opt);
        const cv::Mat img = disc_image(80, 60, 40, 30, 18);
        cv::Mat expect = sources::to_u16(burn_stamp(img, timed ? "2024-05-01 09:41 UT" : "sol_0941"));
        const cv::Mat got = *sources::imread_unicode(paths[0]);
        EXPECT_EQ(cv::norm(got, expect, cv::NORM_INF), 0.0) << timed;
    }
}

}  // namespace

TEST_F(RunTest, RepeatedOverOneFolder_SameImagesAndSameTimelapse)
{
    // Into "lote" in the input folder, listed without telling the listing
    // (the run itself leaves the folder out), and into the input folder
    // itself, listed as the dialog lists it.
    struct Case {
        const char* out;
        bool listing_told;
    };
    for (const Case c : {Case{"/in/lote", false}, Case{"/in", true}}) {
        SCOPED_TRACE(c.out);
        QTemporaryDir tmp;
        const std::string in = tmp.path().toStdString() + "/in";
        const std::string outdir = tmp.path().toStdString() + c.out;
        const std::string mp4 = outdir + "/timelapse.mp4";
        fs::create_directories(in);
        for (const char* name : {"a.ser", "b.ser", "c.ser"})
            testsupport::write_text(in + "/" + name, "x");  // the fake pipeline reads nothing
        // The second round meets the images and the video of the first. Taking any of them as
        // input would change the names or the frame count.
        for (int round = 0; round < 2; ++round) {
            FakePipeline fake;
            // Where the listing is told, it gets the output folder and the video so as to leave
            // the program's own files out.
            const auto files = c.listing_told ? list_ser_files(in, {outdir, mp4}) : list_ser_files(in);
            const auto imgs = run_batch_with(
                fake, files, outdir, BatchConfig{}, BatchOptions{}, [](int, int, double, const std::string&) {},
                [](const std::string&) {}, fake.token);
            // The second round skips all three inputs, yet their paths come back from the run, so
            // the video has three frames again.
            const int frames = make_timelapse(imgs, mp4, 10.0, std::nullopt, 0, [](int, int) {}, CancelToken{});
            std::vector<std::string> got;
            for (const auto& p : imgs)
                got.push_back(fs::path(p).filename().string());
            EXPECT_EQ(got, (std::vector<std::string>{"0001_a.png", "0002_b.png", "0003_c.png"})) << round;
            EXPECT_EQ(frames, 3) << round;
        }
    }
}

TEST_F(RunTest, EarlierRunsOutputFolderInTheList_IsLeftOutButACamerasFramesAreRun)
{
    const std::string in = dir.path().toStdString() + "/in";
    for (const char* sub : {"/lote", "/cam"})
        fs::create_directories(in + sub);
    for (const char* name : {"a.ser", "b.ser"})
        testsupport::write_text(in + "/" + name, "x");
    // Names with a number and a stem, as output_name builds them, mark a folder as an earlier
    // run's output. Bare numbers are a camera's frames.
    for (const char* name : {"/lote/0001_a.png", "/lote/0002_b.png", "/cam/0001.png", "/cam/0002.png"})
        sources::imwrite_unicode(in + name, cv::Mat(6, 8, CV_8U, cv::Scalar(50)));
    std::vector<std::string> seen;
    FakePipeline fake;
    fake.seen = &seen;
    const auto imgs = run(fake, {in + "/a.ser", in + "/lote", in + "/b.ser", in + "/cam"}, {});
    EXPECT_EQ(seen, (std::vector<std::string>{in + "/a.ser", in + "/b.ser", in + "/cam"}));
    // The folder left out takes no number: b is 0002 and cam 0003, unlike an input that fails,
    // whose number stays used.
    EXPECT_EQ(imgs, (std::vector<std::string>{out() + "/0001_a.png", out() + "/0002_b.png", out() + "/0003_cam.png"}));
}

TEST_F(RunTest, FullDiskAndUnwritableFolder_SayTheCauseInSpanishOnce)
{
    FakePipeline fake;
    BatchOptions opt;
    opt.stamp = false;
    // The folder is made beforehand, so the size limit below can only hit the writing of the
    // image.
    fs::create_directories(out());
    {
        // The limit lives only in this block. An 80 x 60 image with 16 bits per pixel does not fit
        // in 64 bytes.
        testsupport::FileSizeLimit limit(64);
        ASSERT_TRUE(limit.ok());
        EXPECT_TRUE(run(fake, {"/in/a.ser"}, opt).empty());
    }
    ASSERT_EQ(calls.log.size(), 1u);
    EXPECT_EQ(calls.log[0],
              "[1/1] a: ERROR, se salta (El archivo supera el tamaño que admite el sistema de archivos).");

    // The output folder cannot be made under a plain file.
    const std::string blocked = dir.path().toStdString() + "/file";
    testsupport::write_text(blocked, "x");
    // Without an output folder no input could succeed, so the run throws instead of logging a line
    // and going on.
    try {
        run_batch_with(
            fake, {"/in/a.ser"}, blocked + "/out", BatchConfig{}, opt, [](int, int, double, const std::string&) {},
            [](const std::string&) {}, fake.token);
        FAIL();
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), "No se ha podido crear la carpeta de salida: La carpeta ya no existe.");
    }
}

TEST_F(RunTest, InputThatCannotBeRead_IsNotCalledAWriteFailure)
{
    // The input is gone when its turn comes: the reader's error is about
    // the input, not about a folder to write in.
    const std::string gone = dir.path().toStdString() + "/gone.ser";
    BatchOptions opt;
    opt.stamp = false;
    // The real pipeline is used here because the error has to come from the reader itself.
    EXPECT_TRUE(run_batch(
                    {gone}, out(), BatchConfig{}, opt, [](int, int, double, const std::string&) {},
                    [&](const std::string& line) { calls.log.push_back(line); }, CancelToken{})
                    .empty());
    ASSERT_EQ(calls.log.size(), 1u);
    EXPECT_EQ(calls.log[0], "[1/1] gone: ERROR, se salta (El archivo no existe).");
}
