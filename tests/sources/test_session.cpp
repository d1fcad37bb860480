/*
 * Checks how a session, a ZIP with a JSON entry and NPY arrays, is written, replaced and read
 * back. The saving tests work through write_session_file and then look at the folder as well as
 * the file: the earlier session, its mode, links, and temporaries left by an interrupted save. The
 * reading tests feed read_session_file with archives built byte by byte, since the project's own
 * writer would not produce such damage, and tell apart the refusals a user can see. The last
 * groups test the NPY codec and the JSON conversion on their own. The helpers at the top build the
 * archives and arrays that the tests share.
 */
#include "sources/formats.h"
#include "sources/npy.h"
#include "sources/session_file.h"
#include "sources/zip_archive.h"
#include "tests/sources/file_fixtures.h"
#include "core/atomic_file.h"
#include "core/io_errors.h"

#include "../support/disk_full.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <limits>
#include <random>

namespace brennic::sources {
namespace {

using test::TempDir;

// A ZIP of stored entries written byte by byte, so a test can give an entry a
// wrong CRC or a name no writer would choose.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries, bool bad_crc = false)
{
    const test::Endian e;
    std::string out, central;
    for (const auto& [name, data] : entries) {
        // The CRC covers the data as given, before any deliberate damage.
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        // One flipped bit goes into both headers, so they agree with each other and only the data
        // contradicts them.
        if (bad_crc)
            crc ^= 0x1;
        // Taken before the local header is appended, since the central directory has to point at
        // that header's first byte.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const auto size = static_cast<std::uint32_t>(data.size());
        const auto nlen = static_cast<std::uint32_t>(name.size());
        // Entries are stored, not deflated, so the compressed and uncompressed sizes are the same
        // number.
        out += e.u32(0x04034b50) + e.u16(20) + e.u16(0) + e.u16(0) + e.u16(0) + e.u16(0x21) + e.u32(crc)
            + e.u32(size) + e.u32(size) + e.u16(nlen) + e.u16(0) + name + data;
        central += e.u32(0x02014b50) + e.u16(20) + e.u16(20) + e.u16(0) + e.u16(0) + e.u16(0) + e.u16(0x21)
            + e.u32(crc) + e.u32(size) + e.u32(size) + e.u16(nlen) + e.u16(0) + e.u16(0) + e.u16(0) + e.u16(0)
            + e.u32(0) + e.u32(offset) + name;
    }
    const auto n = static_cast<std::uint32_t>(entries.size());
    out += central;
    // The directory starts where the entries end. The central part has already been appended to
    // out, so its size is taken off again. Without entries, out holds nothing but this closing
    // record.
    out += e.u32(0x06054b50) + e.u16(0) + e.u16(0) + e.u16(n) + e.u16(n)
        + e.u32(static_cast<std::uint32_t>(central.size()))
        + e.u32(static_cast<std::uint32_t>(out.size() - central.size())) + e.u16(0);
    return out;
}

std::string meta_text(const std::string& extra = "")
{
    // The extra text is pasted in unchecked after the format field, so it must bring its own
    // comma, as in , "version": 2, and may be deliberately wrong.
    return "{\"format\": \"" + SESSION_FORMAT + "\"" + extra + "}";
}

// The smallest stack used here, 2 x 3 floats. Being valid, it leaves the other parts of an archive
// to decide the outcome.
std::string stack_npy() { return npy_encode_f4(cv::Mat(2, 3, CV_32FC1, cv::Scalar(0.5))); }

cv::Mat colour_stack()
{
    cv::Mat m(5, 7, CV_32FC3);
    // A row has 21 samples and the factor per row is 31, so no two samples share a value, and
    // swapped rows or channels would show. The 1.5 added at x = 4 gives values above 1, for
    // example 0.455 + 1.5 = 1.955 at y = 1, which reading back must not clip.
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols * 3; ++x)
            m.ptr<float>(y)[x] = 0.013f * static_cast<float>(y * 31 + x) + (x == 4 ? 1.5f : 0.f);
    return m;
}

bool bit_equal(const cv::Mat& a, const cv::Mat& b)
{
    // Compares the bytes themselves, so a change in the last bit of a float counts. memcmp runs
    // over the pixels as one block, hence the demand for continuous matrices; one with gaps
    // between rows compares as unequal.
    return a.type() == b.type() && a.size == b.size && a.isContinuous() && b.isContinuous()
        && std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// Runs fn and wants a UserError with exactly this text. SessionError is caught first, so a file
// reported as damaged fails the test with its detail shown instead of being taken for an ordinary
// message. Exceptions of other kinds pass through and fail the test.
template <typename Fn>
void expect_user_error(Fn&& fn, const std::string& message)
{
    try {
        fn();
        ADD_FAILURE() << "no error, wanted " << message;
    } catch (const SessionError& e) {
        ADD_FAILURE() << "damaged: " << e.detail() << ", wanted " << message;
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Runs fn and wants a SessionError with the general text for damaged sessions. It returns the
// detail, which callers expect not to be empty; when nothing is thrown the result is empty, so
// their own check fails too.
template <typename Fn>
std::string expect_damaged(Fn&& fn)
{
    try {
        fn();
        ADD_FAILURE() << "no error";
    } catch (const SessionError& e) {
        EXPECT_EQ(std::string(e.what()), SESSION_DAMAGED);
        return e.detail();
    }
    return {};
}

TEST(Session, RoundTrip_KeepsMetaArraysAndOrder)
{
    TempDir dir;
    // Blanks and non-ASCII letters in the name have to survive the way to the file system.
    const std::string path = dir.file("sesión ñ.qelvor");
    Json meta = Json::object();
    meta["format"] = SESSION_FORMAT;
    meta["version"] = 1;
    meta["title"] = "Protuberància, sesión";
    // JSON has no notation for these, so the writer uses the bare words NaN and Infinity and the
    // reader has to accept them again.
    meta["limits"] = {std::nan(""), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity(), 0.1};
    meta["nested"] = {{"b", 2}, {"a", Json::array({1.5, nullptr, true})}};
    cv::Mat prom(5, 7, CV_64FC1, cv::Scalar(0.25));
    // A third has no exact binary form, so a double and a float of it differ. That shows which
    // precision was stored.
    prom.at<double>(2, 3) = 1.0 / 3.0;
    const cv::Mat stack = colour_stack();
    // An empty matrix stands for an array that is not there. It gets no entry, which is why three
    // entries are expected from four items.
    write_session_file(path, meta, {{"stack", stack}, {"nothing", cv::Mat()}, {"prom_src", prom}});
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    const ZipReader zip(path);
    ASSERT_EQ(zip.size(), 3);
    // The metadata comes first, then the arrays in the order they were given.
    EXPECT_EQ(zip.name(0), "session.json");
    EXPECT_EQ(zip.name(1), "stack.npy");
    EXPECT_EQ(zip.name(2), "prom_src.npy");
    const auto json_bytes = zip.read(0);
    const std::string text(json_bytes.begin(), json_bytes.end());
    EXPECT_NE(text.find("Protuberància"), std::string::npos);
    EXPECT_NE(text.find("NaN"), std::string::npos);
    EXPECT_NE(text.find("-Infinity"), std::string::npos);

    const SessionData back = read_session_file(path);
    // Compared as text because NaN is unequal to itself, so comparing the values would fail even
    // after a perfect round trip.
    EXPECT_EQ(dump_json(back.meta), dump_json(meta));
    ASSERT_EQ(back.arrays.size(), 2u);
    EXPECT_TRUE(bit_equal(back.arrays.at("stack"), stack));
    cv::Mat prom32;
    // Arrays are stored as 32-bit floats, so the double matrix is expected back rounded to float.
    prom.convertTo(prom32, CV_32F);
    EXPECT_TRUE(bit_equal(back.arrays.at("prom_src"), prom32));
}

TEST(Session, ArrayEntries_AreDeflatedWithZip64Sizes)
{
    TempDir dir;
    const std::string path = dir.file("a.qelvor");
    write_session_file(path, Json{{"format", SESSION_FORMAT}}, {{"stack", colour_stack()}});
    const std::string bytes = test::read_bytes(path);
    // Searching from just behind the name session.json skips the first local header and finds the
    // next one, that of the array.
    const auto at = bytes.find(std::string("PK\x03\x04", 4), bytes.find("session.json") + 1);
    ASSERT_NE(at, std::string::npos);
    // Reads a little-endian 16-bit field. The bytes go through unsigned char, as a negative char
    // would spill its sign into the upper bits.
    auto u16 = [&](std::size_t o) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[o]))
            | static_cast<unsigned>(static_cast<unsigned char>(bytes[o + 1])) << 8;
    };
    EXPECT_EQ(u16(at + 8), 8u);  // deflate
    // In a local header the name length lies at offset 26 and the length of the extra field at 28;
    // the fixed part is 30 bytes long, and the name follows it.
    const std::size_t name_len = u16(at + 26), extra_len = u16(at + 28);
    EXPECT_EQ(bytes.substr(at + 30, name_len), "stack.npy");
    bool zip64 = false;
    // The extra field is a chain of records, each with a 2-byte ID, a 2-byte length and its data,
    // so the step is 4 plus that length. ID 1 marks the Zip64 sizes.
    for (std::size_t p = at + 30 + name_len; p + 4 <= at + 30 + name_len + extra_len; p += 4 + u16(p + 2))
        zip64 = zip64 || u16(p) == 0x0001;
    EXPECT_TRUE(zip64);
}

TEST(Session, SavingOverOldSession_ReplacesItWhole)
{
    TempDir dir;
    const std::string path = dir.file("s.qelvor");
    write_session_file(path, Json{{"format", SESSION_FORMAT}, {"n", 1}}, {{"stack", colour_stack()}});
    write_session_file(path, Json{{"format", SESSION_FORMAT}, {"n", 2}}, {{"stack", cv::Mat(3, 3, CV_8UC1, cv::Scalar(9))}});
    const SessionData s = read_session_file(path);
    EXPECT_EQ(s.meta["n"], 2);
    // An 8-bit array is converted to float without scaling: 9 stays 9 and does not become 9 / 255.
    EXPECT_EQ(s.arrays.at("stack").type(), CV_32FC1);
    EXPECT_FLOAT_EQ(s.arrays.at("stack").at<float>(1, 1), 9.f);
}

TEST(Session, FailedSave_LeavesEarlierFileAndNoTemporary)
{
    TempDir dir;
    // The rename onto a folder fails after the archive is complete.
    const std::string folder = dir.file("taken.qelvor");
    // The folder has something in it, so a rename cannot replace it, and its contents must still
    // be there after the failure.
    std::filesystem::create_directories(folder + "/inside");
    EXPECT_ANY_THROW(write_session_file(folder, Json{{"format", SESSION_FORMAT}}, {{"stack", colour_stack()}}));
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/inside"));
    EXPECT_FALSE(std::filesystem::exists(folder + ".tmp"));

    // A folder of the user's under the earlier versions' temporary name
    // neither blocks the save nor goes.
    const std::string path = dir.file("old.qelvor");
    write_session_file(path, Json{{"format", SESSION_FORMAT}, {"old", true}}, {{"stack", colour_stack()}});
    std::filesystem::create_directories(path + ".tmp/x");
    write_session_file(path, Json{{"format", SESSION_FORMAT}, {"old", false}}, {{"stack", colour_stack()}});
    // Reading the new value proves that the save went through although the name ending in .tmp was
    // taken by a folder.
    EXPECT_EQ(read_session_file(path).meta["old"], false);
    EXPECT_TRUE(std::filesystem::is_directory(path + ".tmp/x"));

    // A folder that does not exist.
    EXPECT_ANY_THROW(write_session_file(dir.file("no/such/dir.qelvor"), Json::object(), {{"stack", colour_stack()}}));
}

TEST(Session, KilledSavesLeftovers_AreRemovedBeforeTheNextSave)
{
    TempDir dir;
    const std::string path = dir.file("s.qelvor");
    // ours and zips have the two name shapes of a leftover: a bare .tmp, and .tmp with six letters
    // or digits. fresh has the second shape too but is recent, other does not fit the shape, and
    // folder fits it but is not a file.
    const std::string ours = path + ".tmp", zips = path + ".tmp.Ab12Cd", fresh = path + ".tmp.Zz99Yy",
                      other = path + ".tmp.not-ours", folder = path + ".tmp.Fo1der";
    // An archive cut off after its first entry's header.
    for (const auto& p : {ours, zips, fresh, other})
        testsupport::write_text(p, std::string("PK\x03\x04", 4) + std::string(1000, 'k'));
    std::filesystem::create_directories(folder);
    // fresh is left out, so age alone separates it from zips, which has the same contents.
    for (const auto& p : {ours, zips, other, folder})
        testsupport::make_stale(p);

    write_session_file(path, Json{{"format", SESSION_FORMAT}}, {{"stack", colour_stack()}});
    // A leftover goes only when name shape, age and cut-off contents all agree. Dropping one of
    // these conditions would delete a running save or something of the user's.
    EXPECT_FALSE(std::filesystem::exists(ours));
    EXPECT_FALSE(std::filesystem::exists(zips));
    EXPECT_TRUE(std::filesystem::exists(fresh));  // a save still running in another window
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(folder));
    EXPECT_TRUE(bit_equal(read_session_file(path).arrays.at("stack"), colour_stack()));
}

TEST(Session, UserCopiesWithLookalikeNames_Stay)
{
    // Whole sessions the user saved under names like a killed save's.
    TempDir dir;
    const std::string path = dir.file("s.qelvor");
    // backup has six letters, so it fits the shape of a temporary's name just as Ab12Cd does.
    const std::string copies[] = {path + ".tmp.backup", path + ".tmp.Ab12Cd", path + ".tmp"};
    for (const auto& c : copies) {
        // Each copy records its own path, so reading it later also shows that it was neither
        // overwritten nor mixed up with another.
        write_session_file(c, Json{{"format", SESSION_FORMAT}, {"copy", c}}, {{"stack", colour_stack()}});
        testsupport::make_stale(c);
    }
    write_session_file(path, Json{{"format", SESSION_FORMAT}}, {{"stack", colour_stack()}});
    for (const auto& c : copies) {
        // With name and age both matching, the complete archive inside is what must keep these
        // files from being removed.
        ASSERT_TRUE(std::filesystem::exists(c)) << c;
        EXPECT_EQ(read_session_file(c).meta["copy"], c);
    }
}

TEST(Session, UserFilesOfOtherKindsWithLookalikeNames_Stay)
{
    // No archive at all: nothing shows a save cut off, so they are the user's.
    TempDir dir;
    const std::string path = dir.file("s.qelvor");
    const std::string files[] = {path + ".tmp.backup", path + ".tmp"};
    for (const auto& f : files) {
        // Plain text without a ZIP signature, at names and an age that would suit a leftover.
        testsupport::write_text(f, "notas de la sesión\n");
        testsupport::make_stale(f);
    }
    write_session_file(path, Json{{"format", SESSION_FORMAT}}, {{"stack", colour_stack()}});
    for (const auto& f : files)
        EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

TEST(Session, LinkToASession_IsWrittenThrough)
{
    TempDir dir;
    namespace fs = std::filesystem;
    const std::string real = dir.file("store.qelvor"), link = dir.file("s.qelvor");
    write_session_file(real, Json{{"format", SESSION_FORMAT}, {"n", 1}}, {{"stack", colour_stack()}});
    fs::create_symlink(real, link);
    // Renaming a temporary onto the link's own path would swap the link for a file and leave the
    // real session old. The target has to be found first and replaced in its own place.
    write_session_file(link, Json{{"format", SESSION_FORMAT}, {"n", 2}}, {{"stack", colour_stack()}});
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_session_file(real).meta["n"], 2);
}

TEST(Session, LongestNameThatFits_IsSaved)
{
    TempDir dir;
    // 248 letters and the 7 of .qelvor reach the usual limit for one name. A temporary called
    // after the full name with a suffix would be too long, so the save has to manage with a
    // shorter one.
    const std::string path = dir.file(std::string(248, 's') + ".qelvor");  // 255 bytes
    write_session_file(path, Json{{"format", SESSION_FORMAT}, {"n", 1}}, {{"stack", colour_stack()}});
    // The second save covers replacing an existing file, where a temporary stands beside it.
    write_session_file(path, Json{{"format", SESSION_FORMAT}, {"n", 2}}, {{"stack", colour_stack()}});
    EXPECT_EQ(read_session_file(path).meta["n"], 2);
    // One regular file at the end means that no temporary stayed behind under whatever name it
    // had.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST(Session, DiskFull_KeepsTheEarlierSessionAndGivesTheCauseOnce)
{
    TempDir dir;
    const std::string path = dir.file("s.qelvor");
    write_session_file(path, Json{{"format", SESSION_FORMAT}, {"old", true}}, {{"stack", colour_stack()}});
    // 256 * 256 * 4 = 262144 bytes of random floats, which deflate too little to fit under the
    // limit of 65536.
    cv::Mat noise(256, 256, CV_32FC1);
    cv::randu(noise, 0.f, 1.f);
    std::string cause;
    {
        // The limit lives in this block alone, so it is lifted before the checks below run.
        testsupport::FileSizeLimit limit(64 * 1024);
        ASSERT_TRUE(limit.ok());
        try {
            write_session_file(path, Json{{"format", SESSION_FORMAT}}, {{"stack", noise}});
        } catch (const std::exception& e) {
            // If the save does not throw, cause stays empty and the comparison below fails.
            // Comparing the full text also catches a cause that is repeated or wrapped in other
            // words.
            cause = io_failure_cause(e);
        }
    }
    EXPECT_EQ(cause, "El archivo supera el tamaño que admite el sistema de archivos.");
    // The failure came while the new archive was being written, so the earlier session must not
    // have been touched yet.
    EXPECT_EQ(read_session_file(path).meta["old"], true);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST(Session, SavingOverASession_KeepsItsMode)
{
    // A session kept private (0600) stays private when saved again.
    TempDir dir;
    const std::string path = dir.file("s.qelvor");
    write_session_file(path, Json{{"format", SESSION_FORMAT}}, {{"stack", colour_stack()}});
    namespace fs = std::filesystem;
    // The mode is set by hand, since that of a first save depends on the umask of whoever runs the
    // test.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    write_session_file(path, Json{{"format", SESSION_FORMAT}}, {{"stack", colour_stack()}});
    // The mask keeps the nine permission bits. A new file put in place of the old one would bring
    // its own mode, so the writer has to carry the old one over.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The stack spans two blocks of 64 pages with the second made inaccessible. With 4096-byte pages
// that is 524288 bytes, or 512 rows of 256 floats; the first 256 rows can be read and the next one
// ends the process with a signal, so neither a destructor nor a catch block gets to tidy up.
TEST(SessionDeathTest, CrashWhileWriting_LeavesEarlierFileIntact)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string path = dir.file("crash.qelvor");
    write_session_file(path, Json{{"format", SESSION_FORMAT}, {"old", true}}, {{"stack", colour_stack()}});
    // A stack whose second half cannot be read: the process dies in the
    // middle of streaming it into the archive.
    EXPECT_DEATH(
        {
            const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            const std::size_t bytes = 64 * page;
            void* mem = mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            std::memset(mem, 0x3F, bytes);
            mprotect(static_cast<char*>(mem) + bytes, bytes, PROT_NONE);
            const cv::Mat stack(static_cast<int>(2 * bytes / 1024), 256, CV_32FC1, mem);
            write_session_file(path, Json{{"format", SESSION_FORMAT}}, {{"stack", stack}});
        },
        "");
    const SessionData s = read_session_file(path);
    EXPECT_EQ(s.meta["old"], true);
    EXPECT_TRUE(bit_equal(s.arrays.at("stack"), colour_stack()));
}

TEST(SessionDeathTest, PrivateSessionSavedAgain_LiesOnlyInPrivateTemporaries)
{
    // The save dies midway and leaves what it was writing to look at: the
    // writer's temporary and libzip's own beside it, with the bytes so far
    // (the child forked, not run anew, writes into this test's folder).
    GTEST_FLAG_SET(death_test_style, "fast");
    namespace fs = std::filesystem;
    TempDir dir;
    const std::string path = dir.file("private.qelvor");
    write_session_file(path, Json{{"format", SESSION_FORMAT}}, {{"stack", colour_stack()}});
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    // The umask of 022 would let new files be readable by others, mode 0644, so private
    // temporaries can come only from the writer asking for that mode. It is set in the child and
    // leaves the test process as it was.
    EXPECT_DEATH(
        {
            ::umask(022);
            const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            const std::size_t bytes = 64 * page;
            void* mem = mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            std::mt19937 noise(7);  // bytes that do not deflate away, so some reach the disc
            for (std::size_t i = 0; i < bytes; ++i)
                static_cast<unsigned char*>(mem)[i] = static_cast<unsigned char>(noise());
            mprotect(static_cast<char*>(mem) + bytes, bytes, PROT_NONE);
            const cv::Mat stack(static_cast<int>(2 * bytes / 1024), 256, CV_32FC1, mem);
            write_session_file(path, Json{{"format", SESSION_FORMAT}}, {{"stack", stack}});
        },
        "");
    int temporaries = 0, with_bytes = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string n = e.path().filename().string();
        if (n == "private.qelvor")
            continue;
        // lstat looks at the entry itself and does not follow a link.
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        // The name must be one that is_replace_temporary accepts for this session, as the files
        // were left by a killed save.
        EXPECT_TRUE(is_replace_temporary(n, "private.qelvor")) << n;
        // 077 covers the bits of group and others: 0600 & 077 is 0, while 0644 & 077 leaves 044.
        EXPECT_EQ(st.st_mode & 077, 0u) << n;
        ++temporaries;
        with_bytes += st.st_size > 0;
    }
    EXPECT_EQ(temporaries, 2);
    // Makes sure the mode check was not passed by empty files alone: one of the two temporaries
    // holds session data.
    EXPECT_EQ(with_bytes, 1);
}

// An archive as raw bytes and the answer expected for it; the name becomes part of the test's
// name.
struct ReadCase {
    const char* name;
    std::string zip;
    std::string message;  // empty: damaged session
};

class SessionRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SessionRead, File_GivesMessage)
{
    TempDir dir;
    const std::string path = dir.file("x.qelvor");
    test::write_bytes(path, GetParam().zip);
    // Damage has one general text for the user, so here the detail only has to be present; its
    // wording is left open.
    if (GetParam().message.empty()) {
        EXPECT_FALSE(expect_damaged([&] { read_session_file(path); }).empty());
    } else {
        expect_user_error([&] { read_session_file(path); }, GetParam().message);
    }
}

std::string png_bytes()
{
    // A real image from the encoder, the likely case of a user picking the wrong file.
    std::vector<unsigned char> png;
    cv::imencode(".png", cv::Mat(3, 3, CV_8UC1, cv::Scalar(1)), png);
    return std::string(png.begin(), png.end());
}

// Pairs the given metadata with a good stack, so the outcome depends on the metadata.
std::string with_meta(const std::string& meta) { return stored_zip({{"session.json", meta}, {"stack.npy", stack_npy()}}); }

// Puts an NPY file together without checking the dictionary or the data size, so that both can
// lie. After the six magic bytes and the version comes the dictionary's length, low byte first:
// two bytes in version 1, four from version 2 on. Only the low 16 bits are written, so a
// dictionary must stay below 65536 bytes.
std::string npy_raw(const std::string& dict, const std::string& data, char major = 1)
{
    std::string out("\x93NUMPY", 6);
    out += major;
    out += '\0';
    const auto n = static_cast<std::uint32_t>(dict.size());
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    if (major > 1)
        out += std::string(2, '\0');
    return out + dict + data;
}

// The format must match to the letter before the version counts; then a version of 2 or more is
// too new, while one that is no number is damage. 1e300 is a valid number that fits no integer
// type. In npy_shape_lies 4000000 bytes are announced and 16 follow; in npy_shape_overflows 2^32 *
// 2^32 * 4 would wrap to 0 in 64 bits and look small. npy_code puts a call where the type belongs:
// the dictionary has to be parsed, never evaluated.
INSTANTIATE_TEST_SUITE_P(
    Session, SessionRead,
    ::testing::Values(
        ReadCase{"image_file", png_bytes(), SESSION_NOT_SESSION},
        ReadCase{"empty_zip", stored_zip({}), SESSION_NOT_SESSION},
        ReadCase{"meta_in_folder", stored_zip({{"data/session.json", meta_text()}, {"stack.npy", stack_npy()}}),
                 SESSION_NOT_SESSION},
        ReadCase{"format_case", with_meta("{\"format\": \"sertarvoline-session\"}"), SESSION_NOT_SESSION},
        ReadCase{"format_blank", with_meta("{\"format\": \"SERTarvoline-session \"}"), SESSION_NOT_SESSION},
        ReadCase{"format_missing", with_meta("{\"version\": 1}"), SESSION_NOT_SESSION},
        ReadCase{"format_number", with_meta("{\"format\": 3}"), SESSION_NOT_SESSION},
        ReadCase{"version_2", with_meta(meta_text(", \"version\": 2")), SESSION_TOO_NEW},
        ReadCase{"version_text_2", with_meta(meta_text(", \"version\": \"2\"")), SESSION_TOO_NEW},
        ReadCase{"version_huge", with_meta(meta_text(", \"version\": 1e300")), SESSION_TOO_NEW},
        ReadCase{"version_null", with_meta(meta_text(", \"version\": null")), ""},
        ReadCase{"version_list", with_meta(meta_text(", \"version\": [1]")), ""},
        ReadCase{"version_word", with_meta(meta_text(", \"version\": \"one\"")), ""},
        ReadCase{"meta_not_object", with_meta("[1, 2]"), ""},
        ReadCase{"meta_not_json", with_meta("{\"format\": "), ""},
        ReadCase{"meta_not_utf8", with_meta("{\"format\": \"\xC3\x28\"}"), ""},
        ReadCase{"no_stack", stored_zip({{"session.json", meta_text()}}), SESSION_NO_STACK},
        ReadCase{"stack_wrong_names",
                 stored_zip({{"session.json", meta_text()}, {"Stack.npy", stack_npy()}, {"stack.NPY", stack_npy()},
                             {"arrays/stack.npy", stack_npy()}}),
                 SESSION_NO_STACK},
        ReadCase{"crc_mismatch", stored_zip({{"session.json", meta_text()}, {"stack.npy", stack_npy()}}, true), ""},
        ReadCase{"npy_shape_lies",
                 stored_zip({{"session.json", meta_text()},
                             {"stack.npy", npy_raw("{'descr': '<f4', 'fortran_order': False, 'shape': (1000, 1000), }\n",
                                                   std::string(16, '\0'))}}),
                 ""},
        ReadCase{"npy_shape_overflows",
                 stored_zip({{"session.json", meta_text()},
                             {"stack.npy", npy_raw("{'descr': '<f4', 'fortran_order': False, 'shape': "
                                                   "(4294967296, 4294967296, 4), }\n",
                                                   std::string(16, '\0'))}}),
                 ""},
        ReadCase{"npy_objects",
                 stored_zip({{"session.json", meta_text()},
                             {"stack.npy", npy_raw("{'descr': '|O', 'fortran_order': False, 'shape': (2,), }\n",
                                                   std::string(16, '\0'))}}),
                 ""},
        ReadCase{"npy_code",
                 stored_zip({{"session.json", meta_text()},
                             {"stack.npy", npy_raw("{'descr': __import__('os').system('true'), 'shape': (1,)}\n",
                                                   std::string(4, '\0'))}}),
                 ""},
        ReadCase{"npy_truncated", stored_zip({{"session.json", meta_text()}, {"stack.npy", stack_npy().substr(0, 70)}}),
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Session, AcceptedVersions_ReadBack)
{
    TempDir dir;
    const std::string path = dir.file("v.qelvor");
    // The values are pasted in as JSON, so "\"1\"" is a text and true a boolean. 1.9 still counts
    // as readable, where 2 is refused as too new.
    for (const std::string v : {"1.9", "0", "-4", "true", "\"1\"", "\" 1 \""}) {
        test::write_bytes(path, with_meta(meta_text(", \"version\": " + v)));
        EXPECT_NO_THROW(read_session_file(path)) << v;
    }
    // No version at all is accepted as well.
    test::write_bytes(path, with_meta(meta_text()));
    EXPECT_NO_THROW(read_session_file(path));
}

TEST(Session, OnlyUsedArrays_AreRead_LastEntryWins)
{
    TempDir dir;
    const std::string path = dir.file("n.qelvor");
    // An array of Python objects, which the reader refuses if it decodes it; under an unused name
    // it must not matter.
    const std::string objects = npy_raw("{'descr': '|O', 'fortran_order': False, 'shape': (2,), }\n",
                                        std::string(16, '\0'));
    const std::string prom = npy_encode_f4(cv::Mat(2, 3, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75)));
    // stack.npy occurs twice, first with 7 columns and then with 3, so the column count below
    // tells which of them was used.
    test::write_bytes(path, stored_zip({{"session.json", meta_text()}, {"stack.npy", npy_encode_f4(colour_stack())},
                                        {"notes.npy", objects}, {"readme.txt", "hi"}, {"stack.npy", stack_npy()},
                                        {"prom_src.npy", prom}}));
    const SessionData s = read_session_file(path);
    // Only stack and prom_src are kept; the notes and the text file leave no trace and raise no
    // error.
    ASSERT_EQ(s.arrays.size(), 2u);
    EXPECT_EQ(s.arrays.at("stack").cols, 3);
    EXPECT_EQ(s.arrays.at("prom_src").channels(), 3);
}

// Deflated entries of zeros: a small file that announces big arrays.
std::string deflated_session(const std::vector<std::pair<std::string, std::string>>& entries)
{
    TempDir dir;
    {
        // The inner block ends the writer's life before the file is read back, and the bytes are
        // returned as a copy because the folder goes with this function.
        ZipWriter zip(dir.file("z.zip"));
        zip.add("session.json", meta_text());
        for (const auto& [name, bytes] : entries)
            zip.add(name, bytes);
        zip.close();
    }
    return test::read_bytes(dir.file("z.zip"));
}

std::string zeros_npy(const std::string& shape, std::size_t data_bytes)
{
    // Shape and data size are separate arguments, so a header can announce more or less than
    // follows.
    return npy_raw("{'descr': '<f4', 'fortran_order': False, 'shape': " + shape + ", }\n", std::string(data_bytes, '\0'));
}

TEST(Session, SmallFileAnnouncingHugeArrays_RefusedBeforeInflating)
{
    TempDir dir;
    const std::string path = dir.file("h.qelvor");
    // Twenty unused entries of 8 MB each are never inflated.
    std::vector<std::pair<std::string, std::string>> many = {{"stack.npy", stack_npy()}};
    // 1024 * 2048 * 4 is exactly 8 MiB, so these arrays are valid. Together they would take 160
    // MiB in memory if inflated.
    for (int i = 0; i < 20; ++i)
        many.emplace_back("pad" + std::to_string(i) + ".npy", zeros_npy("(1024, 2048)", 8u << 20));
    const std::string small = deflated_session(many);
    // Confirms that the input is what the test needs: under 1 MiB on disc.
    EXPECT_LT(small.size(), 1u << 20);
    test::write_bytes(path, small);
    EXPECT_EQ(read_session_file(path).arrays.size(), 1u);

    struct Case {
        const char* name;
        std::string npy;
    };
    // The first shape needs 24 bytes and gets 8 MiB; the next two exceed the limits on pixels and
    // on one side, 1.6 billion and 2097152. In the last three the data fits the shape, for example
    // 4 * 4 * 4 * 4 = 256 bytes, so it is the shape itself that a session does not accept.
    for (const Case& c : std::vector<Case>{
             {"shape_short_of_data", zeros_npy("(2, 3)", 8u << 20)},
             {"over_pixel_cap", zeros_npy("(40000, 40000)", 4096)},
             {"side_over_cap", zeros_npy("(2097152, 1)", 4096)},
             {"four_channels", zeros_npy("(4, 4, 4)", 256)},
             {"one_dimension", zeros_npy("(16,)", 64)},
             {"three_dimensions_long", zeros_npy("(2, 2, 2, 3)", 96)},
         }) {
        test::write_bytes(path, deflated_session({{"stack.npy", c.npy}}));
        EXPECT_FALSE(expect_damaged([&] { read_session_file(path); }).empty()) << c.name;
        // The same array beside a good stack: an optional array that is present must pass the same
        // checks as the stack.
        test::write_bytes(path, deflated_session({{"stack.npy", stack_npy()}, {"prom_src.npy", c.npy}}));
        EXPECT_FALSE(expect_damaged([&] { read_session_file(path); }).empty()) << c.name;
    }
}

TEST(Session, MissingFileOrFolder_GivesSystemError)
{
    TempDir dir;
    // A path that cannot be read as a file is reported with the system's error, not as a damaged
    // session.
    EXPECT_THROW(read_session_file(dir.file("none.qelvor")), std::system_error);
    EXPECT_THROW(read_session_file(dir.path().string()), std::system_error);
}

// ---------------------------------------------------------------- NPY

TEST(Npy, VersionsOrderAndByteOrder_DecodeToRowMajorNative)
{
    // The floats 1 to 6 in little-endian order, so a value also tells the position it was stored
    // at.
    const std::string le = test::Endian{true}.u32(0x3F800000) + test::Endian{true}.u32(0x40000000)
        + test::Endian{true}.u32(0x40400000) + test::Endian{true}.u32(0x40800000)
        + test::Endian{true}.u32(0x40A00000) + test::Endian{true}.u32(0x40C00000);
    auto decode = [](const std::string& bytes) {
        return npy_decode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    };
    // Version 1 has a two-byte header length, versions 2 and 3 a four-byte one. Mixing them up
    // would shift the start of the dictionary by two bytes.
    for (const char major : {1, 2, 3}) {
        const cv::Mat m = decode(npy_raw("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }\n", le, major));
        ASSERT_EQ(m.rows, 2);
        EXPECT_FLOAT_EQ(m.at<float>(1, 0), 4.f);
    }
    // Column-major (2, 3): stored 1 4 2 5 3 6 is the same matrix.
    const cv::Mat f = decode(npy_raw("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }\n", le));
    // In column order, row 0 of column 1 is the third value stored, and row 1 of column 0 the
    // second. Ignoring the flag would give 2 and 4 here.
    EXPECT_FLOAT_EQ(f.at<float>(0, 1), 3.f);
    EXPECT_FLOAT_EQ(f.at<float>(1, 0), 2.f);
    // 300 is stored as 01 2C; without the swap on a little-endian machine it would read as 11265.
    const std::string be = test::Endian{false}.u16(300) + test::Endian{false}.u16(7);
    const cv::Mat u = decode(npy_raw("{'descr': '>u2', 'fortran_order': False, 'shape': (2,), }\n", be));
    EXPECT_EQ(u.type(), CV_16UC1);
    EXPECT_EQ(u.at<std::uint16_t>(0, 0), 300);
    const cv::Mat c = decode(npy_encode_f4(colour_stack()));
    EXPECT_TRUE(bit_equal(c, colour_stack()));
    // The header is padded so that the newline ends it at byte 128, a multiple of 64, and the
    // samples start aligned.
    EXPECT_EQ(npy_encode_f4(colour_stack()).find('\n') + 1, 128u);
}

// Re-encoding what was decoded gives the stored shape back, the trailing
// sizes of 1 of four and more dimensions included.
TEST(Npy, DecodeThenEncode_KeepsTheShape)
{
    // Up to three sizes fit rows, columns and channels, while longer shapes need a matrix of more
    // dimensions. 600 is more than the channels one cv::Mat element can have, so that last size
    // cannot be folded into channels.
    const std::vector<std::vector<std::int64_t>> shapes = {
        {2, 3}, {2, 3, 3}, {2, 3, 4}, {2, 3, 4, 1}, {2, 1, 3, 1}, {1, 2, 3, 1, 1}, {2, 3, 4, 5}, {2, 2, 2, 600}};
    for (const auto& shape : shapes) {
        std::int64_t n = 1;
        for (const std::int64_t d : shape)
            n *= d;
        std::string data;
        // Consecutive bit patterns starting at 1.0 are distinct, ordinary floats, so moved or
        // rounded samples would show.
        for (std::int64_t i = 0; i < n; ++i)
            data += test::Endian{true}.u32(0x3F800000 + static_cast<std::uint32_t>(i));
        const std::string stored = npy_header_f4(shape) + data;
        const cv::Mat m = npy_decode(std::span(reinterpret_cast<const unsigned char*>(stored.data()), stored.size()));
        EXPECT_EQ(npy_shape(m), shape) << ::testing::PrintToString(shape);
        // The comparison covers header and data, so padding and the spelling of the shape must
        // match as well.
        EXPECT_EQ(npy_encode_f4(m), stored) << ::testing::PrintToString(shape);
    }
}

TEST(Npy, MalformedHeaders_AreRefused)
{
    // Among them: (4) is a number in brackets and not a tuple, 0 is not a boolean, and a repeated
    // or unknown key counts as an error instead of being passed over. Complex, 64-bit integer and
    // structured types are refused too.
    const std::vector<std::string> dicts = {
        "{'descr': '<f4', 'fortran_order': False}",
        "{'descr': '<f4', 'fortran_order': False, 'shape': (4), }",
        "{'descr': '<f4', 'fortran_order': False, 'shape': (-4,), }",
        "{'descr': '<c8', 'fortran_order': False, 'shape': (1,), }",
        "{'descr': '<i8', 'fortran_order': False, 'shape': (1,), }",
        "{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (1,), }",
        "{'descr': '<f4', 'fortran_order': 0, 'shape': (1,), }",
        "{'descr': '<f4', 'fortran_order': False, 'shape': (1,), 'extra': 1}",
        "{'descr': '<f4', 'descr': '<f4', 'fortran_order': False, 'shape': (1,), }",
    };
    for (const auto& d : dicts) {
        const std::string bytes = npy_raw(d + "\n", std::string(8, '\0'));
        EXPECT_THROW(npy_decode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())),
                     NpyError)
            << d;
    }
    const std::string bad_magic = "\x93NUMPZ\x01\x00\x00\x00";
    EXPECT_THROW(npy_decode(std::span(reinterpret_cast<const unsigned char*>(bad_magic.data()), bad_magic.size())),
                 NpyError);
}

// ---------------------------------------------------------------- _jsonable

TEST(Jsonable, Values_BecomeJsonTypes)
{
    // Values that a float holds exactly, so they can be compared with JSON doubles without a
    // tolerance.
    cv::Mat m(2, 2, CV_32FC3, cv::Scalar(0.5f, 1.f, 2.f));
    const Json j = _jsonable(m);
    ASSERT_TRUE(j.is_array());
    EXPECT_EQ(j.size(), 2u);
    // A matrix becomes a list of rows of pixels, with a further list for the channels when there
    // are several.
    EXPECT_EQ(j[1][0], Json::array({0.5, 1.0, 2.0}));
    // With one channel the innermost list is dropped and a pixel is a plain number.
    EXPECT_EQ(_jsonable(cv::Mat(1, 3, CV_16UC1, cv::Scalar(7))), Json::parse("[[7, 7, 7]]"));
    // JSON keys are texts, so the integer key 3 turns into "3".
    EXPECT_EQ(_jsonable(std::map<int, std::string>{{3, "tres"}}), Json::parse("{\"3\": \"tres\"}"));
    // A rectangle is written as x, y, width and height, in that order.
    EXPECT_EQ(_jsonable(cv::Rect(1, 2, 3, 4)), Json::parse("[1, 2, 3, 4]"));
    EXPECT_EQ(_jsonable(std::vector<cv::Point2d>{{0.5, 1.5}}), Json::parse("[[0.5, 1.5]]"));
    EXPECT_EQ(_jsonable(1.5f), Json(1.5));
    EXPECT_EQ(_jsonable(std::pair<int, bool>{2, true}), Json::parse("[2, true]"));
}

}  // namespace
}  // namespace brennic::sources
