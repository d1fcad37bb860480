/*
 * Checks how a list of images becomes an MP4 and how the finished file takes its final name
 * without losing the video already there. The fixture points TMPDIR at a private folder, so the
 * tests can see whether the working "tl_" folder of make_timelapse is gone after success, cancel
 * or error. Many tests force a fault, such as a size limit, a full disc or refused mode changes,
 * then compare the Spanish message and the earlier file. Others leave aged files and folders
 * behind and check which of them the next make_timelapse or move_replacing sweeps away.
 */
#include "batch/timelapse.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/posix_file.h"
#include "sources/image_io.h"

#include "../publishing/servers.h"
#include "../support/child_text.h"
#include "../support/disk_full.h"
#include "../support/file_modes.h"

#include <QTemporaryDir>

#include <opencv2/videoio.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

using namespace brennic;
using namespace brennic::batch;
namespace fs = std::filesystem;

namespace {

// A private temporary directory for the call's "tl_" folder.
class TimelapseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        tmp = dir.path().toStdString() + "/tmp";
        fs::create_directory(tmp);
        // Has to be set before make_timelapse runs, since its working folder is made under TMPDIR.
        // TearDown removes the variable again rather than restoring an earlier value.
        setenv("TMPDIR", tmp.c_str(), 1);
    }
    void TearDown() override { unsetenv("TMPDIR"); }
    std::string path(const std::string& name) const { return dir.path().toStdString() + "/" + name; }
    bool tmp_empty() const { return fs::is_empty(tmp); }
    // No folder of a call is left (a test disc may lie beside them).
    bool no_tl_folder() const
    {
        // Only names that begin with "tl_" count: rfind with position 0 tests the prefix alone.
        for (const auto& e : fs::directory_iterator(tmp))
            if (e.path().filename().string().rfind("tl_", 0) == 0)
                return false;
        return true;
    }

    std::vector<std::string> frames(int n, cv::Size size)
    {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            // The blue value rises by 20 per frame, so the frames differ; beyond 11 frames it
            // would pass 255 and they would look alike.
            cv::Mat img(size, CV_8UC3, cv::Scalar(40 + 20 * i, 90, 160));
            std::string name = "f";
            name += std::to_string(i);
            name += ".png";
            const std::string p = path(name);
            sources::imwrite_unicode(p, img);
            out.push_back(p);
        }
        return out;
    }

    QTemporaryDir dir;
    std::string tmp;
};

std::string run_capture(const std::string& cmd)
{
    // If popen fails the pointer is null, the loop does not run and the result is empty. Only
    // standard output is captured.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[256];
    // A line longer than the buffer arrives in pieces, which are simply joined.
    while (p && fgets(buf, sizeof buf, p.get()))
        out += buf;
    return out;
}

// Frames of noise, which do not compress away: a video of some size.
std::vector<std::string> noise_frames(const std::string& folder, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        cv::Mat noise(96, 128, CV_8UC3);
        cv::randu(noise, 0, 256);
        out.push_back(folder + "/n" + std::to_string(i) + ".png");
        sources::imwrite_unicode(out.back(), noise);
    }
    return out;
}

std::string first_line(const std::string& p)
{
    // A missing file gives an empty string, so comparing with the earlier text also catches a file
    // that has vanished.
    std::ifstream in(p);
    std::string text;
    std::getline(in, text);
    return text;
}

}  // namespace

TEST(TimelapseSize, EvenSidesNeverEnlarged)
{
    struct Case {
        int w, h, max_side, ow, oh;
    };
    // Odd sides drop to the even number below, as 1001 to 1000. A limit scales both sides: 1080 x
    // 1080 / 1920 is 607.5, which gives 608. A size already under the limit stays as it is, and 1
    // x 1 becomes 2 x 2, the smallest even size.
    const Case cases[] = {{1001, 751, 0, 1000, 750},  {4000, 3000, 2048, 2048, 1536}, {1200, 800, 2048, 1200, 800},
                          {1920, 1080, 1080, 1080, 608}, {1000, 3000, 1080, 360, 1080}, {1, 1, 0, 2, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(timelapse_size(c.w, c.h, c.max_side), cv::Size(c.ow, c.oh)) << c.w << "x" << c.h;
}

TEST_F(TimelapseTest, ReadU8_SixteenBitGreyAndAlpha)
{
    cv::Mat v16(1, 6, CV_16U);
    // The values sit on both sides of the rounding points of a division by 257: 128 / 257 is 0.498
    // and gives 0, 129 / 257 is 0.502 and gives 1. Taking the high byte instead would turn 129
    // into 0.
    const ushort in[] = {128, 129, 385, 386, 65535, 0};
    for (int i = 0; i < 6; ++i)
        v16.at<ushort>(0, i) = in[i];
    sources::imwrite_unicode(path("g.png"), v16);
    const cv::Mat g = _read_u8_bgr(path("g.png"));
    ASSERT_EQ(g.type(), CV_8UC3);
    const uchar want[] = {0, 1, 1, 2, 255, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(g.at<cv::Vec3b>(0, i), cv::Vec3b(want[i], want[i], want[i])) << i;

    cv::Mat rgba(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 200));
    sources::imwrite_unicode(path("a.png"), rgba);
    // Alpha is dropped, not blended in: the colours stay 1, 2, 3 although the alpha is 200.
    EXPECT_EQ(_read_u8_bgr(path("a.png")).at<cv::Vec3b>(1, 1), cv::Vec3b(1, 2, 3));

    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // read.
    std::ofstream(path("bad.png")) << "not an image";
    try {
        _read_u8_bgr(path("bad.png"));
        FAIL();
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()), "No se puede leer " + path("bad.png"));
    }
}

TEST_F(TimelapseTest, Video_IsMpeg4InMp4WithEveryFrame)
{
    // Both sides are odd, so the video has to come out at 100 x 60.
    const auto paths = frames(5, {101, 61});
    std::vector<int> seen;
    const std::string out = path("lapse.mp4");
    const int n = make_timelapse(paths, out, 10, std::nullopt, 0,
                                 [&](int done, int total) {
                                     seen.push_back(done);
                                     EXPECT_EQ(total, 5);
                                 },
                                 {});
    EXPECT_EQ(n, 5);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(tmp_empty());

    cv::VideoCapture cap(out, cv::CAP_FFMPEG);
    ASSERT_TRUE(cap.isOpened());
    EXPECT_EQ(cap.get(cv::CAP_PROP_FRAME_WIDTH), 100);
    EXPECT_EQ(cap.get(cv::CAP_PROP_FRAME_HEIGHT), 60);
    int frames_read = 0;
    cv::Mat f;
    while (cap.read(f))
        ++frames_read;
    EXPECT_EQ(frames_read, 5);

    // Needs the ffprobe program on the machine; without it the output is empty and the checks
    // below fail.
    const std::string probe = run_capture(
        "ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate,nb_frames "
        "-show_entries format=format_name -of default=noprint_wrappers=1 '" + out + "'");
    EXPECT_NE(probe.find("codec_name=mpeg4"), std::string::npos) << probe;
    EXPECT_NE(probe.find("format_name=mov,mp4"), std::string::npos) << probe;
    EXPECT_NE(probe.find("r_frame_rate=10/1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_frames=5"), std::string::npos) << probe;
}

TEST_F(TimelapseTest, Cancel_LeavesEarlierVideoAndNoTemporaryFolder)
{
    const auto paths = frames(3, {64, 48});
    const std::string out = path("lapse.mp4");
    std::ofstream(out) << "earlier video";
    CancelToken cancel;
    const int n = make_timelapse(paths, out, 5, std::string("first"), 0,
                                 [&](int done, int) {
                                     // Cancels after the second of three frames, when part of the
                                     // video has already been made.
                                     if (done == 2)
                                         cancel.set();
                                 },
                                 cancel);
    // Zero is the return value for a cancelled call, not an exception.
    EXPECT_EQ(n, 0);
    std::ifstream in(out);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "earlier video");
    EXPECT_TRUE(tmp_empty());
}

TEST_F(TimelapseTest, UnreadableLaterImage_FailsWithItsPath)
{
    auto paths = frames(2, {64, 48});
    std::ofstream(path("broken.png")) << "junk";
    // The bad image comes last, so the failure strikes after two good frames have been read.
    paths.push_back(path("broken.png"));
    try {
        make_timelapse(paths, path("lapse.mp4"), 5, std::nullopt, 0, {}, {});
        FAIL();
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()), "No se puede leer " + path("broken.png"));
    }
    EXPECT_FALSE(fs::exists(path("lapse.mp4")));
    EXPECT_TRUE(tmp_empty());
}

TEST_F(TimelapseTest, FailingCopy_KeepsEarlierFileAndLeavesNoTemporary)
{
    const std::string src = path("new.mp4"), dst = path("old.mp4");
    {
        std::ofstream s(src, std::ios::binary);
        s << std::string(64 * 1024, 'n');
    }
    std::ofstream(dst) << "earlier";
    // By default, going over the file size limit kills the process with SIGXFSZ. Ignored, the
    // signal gives way to an ordinary write error that the copy can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered, so the process may raise it again afterwards. The 64 KiB
    // source passes 4096 bytes partway through the copy.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The last argument forces a copy. Both files are on one file system, where a plain move would
    // write no data and never meet the limit.
    EXPECT_ANY_THROW(move_replacing(src, dst, true));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

    std::ifstream in(dst);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "earlier");
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir.path().toStdString()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 2);  // new.mp4 and old.mp4, no part file

    // The same call succeeds once the limit is lifted, and only then is the source removed.
    move_replacing(src, dst, true);
    EXPECT_EQ(fs::file_size(dst), 64u * 1024u);
    EXPECT_FALSE(fs::exists(src));
}

TEST_F(TimelapseTest, DiskFull_KeepsTheEarlierVideoAndSaysWhyInSpanish)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        cv::Mat noise(96, 128, CV_8UC3);
        cv::randu(noise, 0, 256);  // frames that do not compress away
        paths.push_back(path("n" + std::to_string(i) + ".png"));
        sources::imwrite_unicode(paths.back(), noise);
    }
    const std::string out = path("lapse.mp4");
    std::ofstream(out) << "earlier video";
    std::string message;
    {
        // Twelve noise frames need more than 16 KiB, so writing fails along the way. The limit
        // ends with the block, before the checks and the second attempt.
        testsupport::FileSizeLimit limit(16 * 1024);
        ASSERT_TRUE(limit.ok());
        try {
            make_timelapse(paths, out, 5, std::nullopt, 0, {}, {});
        } catch (const UserError& e) {
            message = e.what();
        }
    }
    EXPECT_EQ(message, "No se ha podido guardar el timelapse: "
                       "El archivo supera el tamaño que admite el sistema de archivos.");
    std::ifstream in(out);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "earlier video");
    EXPECT_TRUE(tmp_empty());

    EXPECT_EQ(make_timelapse(paths, out, 5, std::nullopt, 0, {}, {}), 12);  // room again: it works
}

TEST_F(TimelapseTest, StaleFramesFoldersAndPartFiles_AreRemovedFreshOnesStay)
{
    // Folder names in the form the program gives them (a number and its check).
    const fs::path old_tl = fs::path(tmp) / "tl_brn-1a2b3c4d-9a579a92",
                   fresh_tl = fs::path(tmp) / "tl_brn-00c0ffee-9058d0fa", not_ours = fs::path(tmp) / "tl_other_folder";
    // The three folders differ in one respect at a time: old with the program's name form, fresh
    // with that form, and old with another name. Only the first may be swept.
    for (const auto& d : {old_tl, fresh_tl, not_ours})
        fs::create_directory(d);
    testsupport::write_text(old_tl / "tl.mp4", "killed");
    testsupport::make_stale(old_tl / "tl.mp4");
    // Aged after its file, because creating an entry in a folder renews the folder's own
    // modification time.
    testsupport::make_stale(old_tl);
    testsupport::make_stale(not_ours);
    testsupport::write_text(path(".tl_123.part"), std::string("\0\0\0\x14" "ftypisom\0\0\x02\0isom" "\0\0\0\x08" "free"
                                                          "\0\0\0\0" "mdat" "killed copy", 47));
    testsupport::make_stale(path(".tl_123.part"));

    // The name comes from the program's own helper, so the sweep must recognise it as a killed
    // copy meant for lapse.mp4.
    const std::string killed_copy = path(replace_temporary_name("lapse.mp4", 0x1234abcd));
    testsupport::write_text(killed_copy, "killed copy");
    testsupport::make_stale(killed_copy);

    const std::string src = path("new.mp4");
    testsupport::write_text(src, "video");
    // Moving a video into place is what sweeps leftover copies beside the target; the working
    // folders under TMPDIR are swept by make_timelapse below.
    move_replacing(src, path("lapse.mp4"), true);
    EXPECT_FALSE(fs::exists(path(".tl_123.part")));
    EXPECT_FALSE(fs::exists(killed_copy));

    ASSERT_EQ(make_timelapse(frames(2, {64, 48}), path("lapse.mp4"), 5, std::nullopt, 0, {}, {}), 2);
    EXPECT_FALSE(fs::exists(old_tl));
    EXPECT_TRUE(fs::exists(fresh_tl));
    EXPECT_TRUE(fs::exists(not_ours));
}

TEST_F(TimelapseTest, SweepLeavesAlikeNamedFoldersAndFilesThatAreNotLeftovers)
{
    // A user's folders of frames named as a killed call's would be, and a
    // hidden file beside the video shaped like a copy's leftover.
    const fs::path frames_dir = fs::path(tmp) / "tl_frames", nested = fs::path(tmp) / "tl_a1B2c3";
    fs::create_directory(frames_dir);
    fs::create_directories(nested / "sub");
    // Everything in this test is made old, so age cannot be what saves it: the names or the
    // contents have to.
    testsupport::write_text(frames_dir / "0001.png", "frame");
    testsupport::write_text(nested / "tl.mp4", "video");
    // A subfolder is something a killed call would not leave, so this folder must stay even though
    // it also holds a tl.mp4.
    testsupport::write_text(nested / "sub" / "notes.txt", "notes");
    for (const auto& p : {frames_dir / "0001.png", frames_dir, nested / "tl.mp4", nested / "sub" / "notes.txt",
                          nested / "sub", nested})
        testsupport::make_stale(p);
    testsupport::write_text(path(".tl_notes.part"), "notes");
    testsupport::make_stale(path(".tl_notes.part"));
    // A finished copy whose last box (the data) runs to the end of the file.
    const std::string whole(std::string("\0\0\0\x14" "ftypisom\0\0\x02\0isom" "\0\0\0\x08" "moov"
                                        "\0\0\0\0" "mdat" "frames", 42));
    // The length is passed when the string is built because the bytes include zeros, which would
    // end a plain C string early.
    testsupport::write_text(path(".tl_77.part"), whole);
    testsupport::make_stale(path(".tl_77.part"));

    // Both sweeps are set off, this one for the working folders and move_replacing for the part
    // files.
    ASSERT_EQ(make_timelapse(frames(2, {64, 48}), path("lapse.mp4"), 5, std::nullopt, 0, {}, {}), 2);
    const std::string src = path("new.mp4");
    testsupport::write_text(src, "video");
    move_replacing(src, path("lapse.mp4"), true);

    EXPECT_TRUE(fs::exists(frames_dir / "0001.png"));
    EXPECT_TRUE(fs::exists(nested / "sub" / "notes.txt"));
    EXPECT_TRUE(fs::exists(path(".tl_notes.part")));
    EXPECT_TRUE(fs::exists(path(".tl_77.part")));
}

TEST_F(TimelapseTest, CopyOverAPrivateVideo_IsTheOwnersAloneWhileItIsWritten)
{
    // The video comes through a pipe, so the copy can be looked at between
    // two of its chunks.
    const mode_t saved = ::umask(022);
    const std::string dst = path("lapse.mp4"), src = path("incoming");
    testsupport::write_text(dst, "earlier video");
    // Mode 0600 on the earlier video. Under the umask of 022 set above, a file created in the
    // ordinary way could be read by others.
    fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0);
    const std::string chunk(4096, 'v');
    // Stands for "nothing seen yet"; the feeder keeps looking until it changes.
    mode_t seen = 07777;
    std::thread feeder([&] {
        int fd = -1;
        // At most 30000 tries a millisecond apart, so a copy that never opens the pipe cannot hang
        // the test for good.
        for (int i = 0; i < 30000 && fd < 0; ++i) {
            // Opening a pipe for writing without blocking fails until someone reads from it. The
            // flag is cleared afterwards so that the writes can wait for the reader.
            fd = ::open(src.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // once the copy reads
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd < 0)
            return;
        ::fcntl(fd, F_SETFL, 0);
        if (::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) {
            // The pipe stays open during the search, so the copy cannot reach the end of its input
            // and rename its temporary file before the mode has been read.
            for (int i = 0; i < 30000 && seen == 07777; ++i) {
                for (const auto& e : fs::directory_iterator(dir.path().toStdString())) {
                    struct stat st {};
                    // Only a temporary file that already holds the first 4096 bytes counts, so the
                    // mode is the one in force while data is inside.
                    if (is_replace_temporary(e.path().filename().string(), "lapse.mp4")
                        && ::lstat(e.path().c_str(), &st) == 0 && st.st_size >= 4096)
                        seen = st.st_mode & 07777;
                }
                if (seen == 07777)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            (void)!::write(fd, chunk.data(), chunk.size());
        }
        ::close(fd);
    });
    std::string error;
    // An exception must not get past the join: destroying a thread that is still joinable ends the
    // program.
    try {
        move_replacing(src, dst, true);
    } catch (const std::exception& e) {
        error = e.what();
    }
    // seen is written by the feeder without a lock, so it may be read only after this join.
    feeder.join();
    ::umask(saved);
    EXPECT_EQ(error, "");
    EXPECT_EQ(seen, 0600u);
    EXPECT_EQ(fs::file_size(dst), 2 * chunk.size());
    EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TimelapseTest, SweepKeepsAUsersLookalikeFolderAndRemovesCutOffLeftovers)
{
    // A finished video and two copies cut off midway, as a killed writer and
    // a killed copy leave them.
    const std::string video = path("done.mp4");
    ASSERT_EQ(make_timelapse(noise_frames(dir.path().toStdString(), 4), video, 5, std::nullopt, 0, {}, {}), 4);
    std::string bytes;
    {
        std::ifstream in(video, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), 4096u);
    // Half of a real video stands for what a killed writer leaves: a proper beginning without its
    // end.
    const std::string cut = bytes.substr(0, bytes.size() / 2);

    const fs::path user = fs::path(tmp) / "tl_videos", killed = fs::path(tmp) / "tl_Ab12Cd";
    fs::create_directory(user);
    fs::create_directory(killed);
    // Both folder names are "tl_" and six characters, and both files are called tl.mp4. Only the
    // completeness of the video tells the user's folder from the leftover.
    testsupport::write_text(user / "tl.mp4", bytes);
    testsupport::write_text(killed / "tl.mp4", cut);
    const fs::path out = fs::path(tmp) / "out";
    fs::create_directory(out);
    testsupport::write_text(out / ".tl_42.part", bytes);  // a user's file of that name
    testsupport::write_text(out / ".tl_4242.part", cut);  // a killed copy
    for (const auto& p :
         {user / "tl.mp4", user, killed / "tl.mp4", killed, out / ".tl_42.part", out / ".tl_4242.part"})
        testsupport::make_stale(p);

    // The video goes into out, so the move that follows sweeps the folder where the two part files
    // lie.
    ASSERT_EQ(make_timelapse(frames(2, {64, 48}), (out / "lapse.mp4").string(), 5, std::nullopt, 0, {}, {}), 2);
    const std::string src = path("new.mp4");
    testsupport::write_text(src, "video");
    move_replacing(src, (out / "lapse.mp4").string(), true);

    EXPECT_TRUE(fs::exists(user / "tl.mp4"));
    EXPECT_EQ(fs::file_size(user / "tl.mp4"), bytes.size());
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(out / ".tl_42.part"));
    EXPECT_FALSE(fs::exists(out / ".tl_4242.part"));
}

TEST_F(TimelapseTest, TemporaryFolderFaults_NameTheirCauseInSpanish)
{
    const auto paths = noise_frames(dir.path().toStdString(), 6);
    const std::string out = path("lapse.mp4");
    testsupport::write_text(out, "earlier video");
    auto message_of = [&] {
        try {
            make_timelapse(paths, out, 5, std::nullopt, 0, {}, {});
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        // Returned when nothing was thrown, so a missing error shows up as a plain mismatch in the
        // comparison.
        return std::string("sin error");
    };

    brennic::testing::SmallDisk disk(64 * 1024);
    // This case needs no small disc, so it comes before the skip and is checked on every machine.
    const std::string gone = path("no_such_folder");
    setenv("TMPDIR", gone.c_str(), 1);
    EXPECT_EQ(message_of(),
              "No se ha podido crear el vídeo en la carpeta temporal " + gone + ": La carpeta ya no existe.");

    if (!disk.ok())
        GTEST_SKIP() << disk.error();
    setenv("TMPDIR", disk.path().c_str(), 1);
    for (std::size_t fill : {60 * 1024, 64 * 1024}) {  // room for the header only, and none at all
        testsupport::write_text(disk.path() + "/relleno", std::string(fill, 'x'));
        EXPECT_EQ(message_of(), "No se ha podido crear el vídeo en la carpeta temporal " + disk.path() +
                                    ": No queda espacio libre en el disco.")
            << fill;
        EXPECT_EQ(first_line(out), "earlier video");
        // The filler must be the only entry: a working folder left behind would take up room on a
        // disc that is already full.
        for (const auto& e : fs::directory_iterator(disk.path()))
            EXPECT_EQ(e.path().filename(), "relleno");
    }
}

TEST_F(TimelapseTest, FullTargetDisc_SaysNoSpaceAndKeepsTheEarlierVideo)
{
    brennic::testing::SmallDisk disk(64 * 1024);
    if (!disk.ok())
        GTEST_SKIP() << disk.error();
    // The working folder is on the ordinary disc, so the video is built in full and only saving it
    // to the small one fails. That is why the message speaks of saving, not of creating.
    const auto paths = noise_frames(dir.path().toStdString(), 12);
    const std::string out = disk.path() + "/lapse.mp4";
    testsupport::write_text(out, "earlier video");
    std::string message;
    try {
        make_timelapse(paths, out, 5, std::nullopt, 0, {}, {});
    } catch (const std::exception& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "No se ha podido guardar el timelapse: No queda espacio libre en el disco.");
    EXPECT_EQ(first_line(out), "earlier video");
    for (const auto& e : fs::directory_iterator(disk.path()))
        EXPECT_EQ(e.path().filename(), "lapse.mp4");
    // Checked by name instead of with tmp_empty(), because the test disc itself may lie in the
    // same folder.
    EXPECT_TRUE(no_tl_folder());
}

TEST_F(TimelapseTest, DiscThatRefusesModes_TakesTheVideo)
{
    // The video crosses from the temporary folder to another file system
    // that, like a FAT stick, cannot take a file's mode.
    brennic::testing::SmallDisk disk(8 * 1024 * 1024);
    if (!disk.ok())
        GTEST_SKIP() << disk.error();
    const auto paths = frames(3, {64, 48});
    const std::string out = disk.path() + "/lapse.mp4";
    testsupport::write_text(out, "earlier video");
    // Two ways in which a system may refuse a mode change; neither may stop the video from being
    // saved.
    for (int err : {ENOSYS, EPERM}) {
        // Runs in a child process because a seccomp filter cannot be taken off again, and would
        // otherwise stay for the tests that follow.
        const std::string result = testsupport::text_from_child([&] {
            if (!testsupport::refuse_mode_changes(err))
                return std::string("no seccomp");
            return std::to_string(make_timelapse(paths, out, 5, std::nullopt, 0, {}, {}));
        });
        // The child's answer is the number of frames as text; a filter that could not be set gives
        // other text and fails here.
        EXPECT_EQ(result, "3") << std::strerror(err);
        cv::VideoCapture cap(out, cv::CAP_FFMPEG);
        EXPECT_TRUE(cap.isOpened()) << std::strerror(err);
        EXPECT_TRUE(no_tl_folder());
        // Puts the plain text back so that the next round replaces an earlier file too.
        testsupport::write_text(out, "earlier video");
    }
}

TEST_F(TimelapseTest, FolderWhoseNewFilesLackTheWriteBit_TakesTheVideo)
{
    // As a FAT stick mounted with fmask=0222 shows them: a new file lacks
    // its owner's write bit (here by the folder's default ACL) and, where
    // modes are refused, cannot get it back. Copied or moved in, the video
    // is saved all the same.
    using namespace testsupport;
    const bool root = ::geteuid() == 0;
    // Execute permission for others lets the unprivileged user pass through this folder to in and
    // out without being able to list it.
    fs::permissions(dir.path().toStdString(), fs::perms::owner_all | fs::perms::others_exec);
    const std::string in = path("in"), out = path("out");
    fs::create_directory(in);
    fs::create_directory(out);
    ASSERT_TRUE(new_files_lack_write_bit(out)) << "the test folder's file system keeps no ACL";
    for (const std::string& folder : {in, out}) {
        // Only root may give folders away. Otherwise they already belong to the user running the
        // test.
        if (root) {
            ASSERT_EQ(::chown(folder.c_str(), 65533, 65533), 0);
        }
    }
    const struct {
        const char* name;
        // One case forces a copy, the other two allow a move. Mode changes are refused in the
        // first two and permitted in the last.
        bool force_copy, refuse_chmod;
    } cases[] = {{"copied.mp4", true, true}, {"moved.mp4", false, true}, {"linked.mp4", false, false}};
    for (const auto& c : cases) {
        const std::string src = in + "/video", dst = out + "/" + c.name;
        const std::string got = as_user(
            [&] {
                write_text(src, "video bytes");
                move_replacing(src, dst, c.force_copy);
                return std::string("saved");
            },
            c.refuse_chmod);
        EXPECT_EQ(got, "saved") << c.name;
        EXPECT_EQ(first_line(dst), "video bytes") << c.name;
        EXPECT_FALSE(fs::exists(src)) << c.name;
        // The owner's write bit must still be missing at the end, even where a mode change would
        // have been possible: the video ends up like any new file in this folder.
        EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read)
            << c.name;
    }
    std::size_t n = 0;
    // Counts files, links and folders alike, so a temporary entry left by any of the cases makes
    // the total too high.
    for (const auto& e : fs::directory_iterator(out))
        n += e.is_regular_file() || e.is_symlink() || e.is_directory();
    EXPECT_EQ(n, std::size(cases));
}

TEST_F(TimelapseTest, NewVideoMovedIntoAFolderWithADefaultAcl_GetsWhatAnyNewFileGetsThere)
{
    // The folder grants its group read and user 4242 read and write; the
    // video, made elsewhere and linked in, must not pass the mask's write
    // to the group.
    using namespace testsupport;
    const std::string out = path("out");
    fs::create_directory(out);
    // 6 is read and write, 4 is read only. With an ACL the group bits of a file's mode show the
    // mask, here 6, although the owning group has only 4. Copying the mode alone would therefore
    // give the group write access.
    const std::string def = acl_bytes({acl_entry(ACL_USER_OBJ, 6), acl_entry(ACL_USER, 6, 4242),
                                       acl_entry(ACL_GROUP_OBJ, 4), acl_entry(ACL_MASK, 6), acl_entry(ACL_OTHER, 4)});
    ASSERT_EQ(::setxattr(out.c_str(), "system.posix_acl_default", def.data(), def.size(), 0), 0)
        << "the test folder's file system keeps no ACL";
    auto access_acl = [](const std::string& p) {
        char value[256];
        const ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", value, sizeof value);
        return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string("no ACL");
    };
    // A file created here in the ordinary way is the yardstick: the system applies the folder's
    // default ACL to it, and the video must end up with the same mode, group and ACL.
    const std::string plain = out + "/plain.mp4";
    {
        Fd f;
        f.fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        ASSERT_GE(f.fd, 0);
    }
    // Made outside the folder, so the video has not inherited the ACL when the move begins.
    const std::string src = path("video"), dst = out + "/lapse.mp4";
    write_text(src, "video bytes");
    struct stat made {};
    ASSERT_EQ(::stat(src.c_str(), &made), 0);

    move_replacing(src, dst);
    struct stat got {}, want {};
    ASSERT_EQ(::stat(dst.c_str(), &got), 0);
    ASSERT_EQ(::stat(plain.c_str(), &want), 0);
    // The same inode number means the file itself was moved, not copied into a new one that would
    // have inherited the ACL by itself.
    EXPECT_EQ(got.st_ino, made.st_ino) << "not moved on the same disc";
    EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777);
    EXPECT_EQ(got.st_gid, want.st_gid);
    EXPECT_EQ(access_acl(dst), access_acl(plain));
    // Without this, two files that both lack an ACL would pass the comparison above.
    EXPECT_NE(access_acl(dst), "no ACL");
    EXPECT_EQ(first_line(dst), "video bytes");
}
