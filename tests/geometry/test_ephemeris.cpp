/*
 * Checks how an observation is dated and what solar angles and sizes follow from that instant.
 * Times come from file names, header text or the file's modification time, and ser_datetime
 * combines them, so its tests need real files with controlled times. TempDir and touch supply
 * those, and FakeSource stands in for a recording. Text that holds no usable time gives an empty
 * optional, but a well-formed header with an impossible date throws.
 */
#include "geometry/ephemeris.h"

#include "core/numeric.h"
#include "sources/frame_source.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

using namespace brennic::geometry;
namespace fs = std::filesystem;

namespace {

// Owns a directory for one test and removes it with its contents at the end of the scope. Process
// id and clock ticks keep the names of parallel runs apart. It must not be copied, since the
// copy's destructor would delete the directory too.
struct TempDir {
    fs::path path;
    TempDir()
    {
        path = fs::temp_directory_path() / ("brennic_eph_" + std::to_string(::getpid()) + "_" +
                                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(path);
    }
    ~TempDir()
    {
        // The error code overload keeps remove_all from throwing a filesystem error out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Creates the file and sets its modification time to the given UTC instant
// plus `nanos`.
std::string touch(const fs::path& p, const Instant& t, long nanos = 0)
{
    // The temporary stream closes at the end of this statement. A write flushed later would
    // replace the modification time set below.
    std::ofstream(p).put('x');
    namespace chr = std::chrono;
    // sys_days counts from 1970 in UTC, so the machine's time zone plays no part.
    const auto secs = chr::sys_days(chr::year(t.year) / t.month / t.day) + chr::hours(t.hour) +
                      chr::minutes(t.minute) + chr::seconds(t.second);
    timespec ts[2];
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    ts[0].tv_sec = ts[1].tv_sec = secs.time_since_epoch().count();
    ts[0].tv_nsec = ts[1].tv_nsec = nanos;
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    return p.string();
}

// Delivers empty frames; the dating test only needs the inherited path and date_utc, which it
// fills in itself.
class FakeSource : public brennic::sources::FrameSource {
public:
    cv::Mat get_frame(int) const override { return {}; }
    cv::Mat get_raw_frame(int) const override { return {}; }
    std::string info() const override { return {}; }
};

}  // namespace

TEST(TimeFromFilename, Table_GivesLastTimeOrNone)
{
    struct Case {
        const char* path;
        std::optional<std::string> want;
    };
    // Seconds are dropped, not rounded: 12:05:59 gives 12:05. A fraction before the Z is fine when
    // a real extension follows, but in Sun_09_41_28.123Z the Z sits in what reads as the
    // extension, so no time is found. A trailing slash does no harm.
    const Case cases[] = {
        {"/data/2024/sun_09_41_28Z.ser", "09:41"},
        {"Sun_2024-05-01-10-15-30Z.ser", "10:15"},
        {"09-41-28.123z.ser", "09:41"},
        {"093000Z.avi", "09:30"},
        {"12:05:59Z", "12:05"},
        {"Sun_09_41_28.ser", std::nullopt},
        {"24_00_00Z.ser", std::nullopt},
        {"12345678Z.ser", std::nullopt},
        {"a_10_00_00Z_b_11_30_15Z.avi", "11:30"},
        {"/frames/Sun_09_41_28.123Z", std::nullopt},
        {"/frames/Sun_09_41_28Z/", "09:41"},
        {"10_60_00Z.ser", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(time_from_filename(c.path), c.want) << c.path;
}

TEST(JulianDay, KnownDates_MatchCalendar)
{
    // Julian days begin at noon, so noon gives a whole number and midnight ends in .5.
    EXPECT_DOUBLE_EQ(julian_day({2000, 1, 1, 12, 0, 0}), 2451545.0);
    // February is month 14 of the year before.
    EXPECT_DOUBLE_EQ(julian_day({2024, 2, 29, 6, 0, 0}), 2460369.75);
    // Eighteen hours, 0.75 day, after the line above: the leap day is counted once.
    EXPECT_DOUBLE_EQ(julian_day({2024, 3, 1, 0, 0, 0}), 2460370.5);
    EXPECT_DOUBLE_EQ(julian_day({1992, 10, 13, 0, 0, 0}), 2448908.5);
}

TEST(SolarPbl, ListedDates_MatchToLastDigit)
{
    struct Case {
        Instant t;
        double P, B0, L0;
        double b0_tol;
    };
    // Listed to three decimals: within half a unit of the last digit, except
    // B0 of 2024-04-08, listed as -6.054 while the formulas give -6.0535,
    // which gets one unit.
    const Case cases[] = {
        {{1992, 10, 13, 0, 0, 0}, 26.274, 5.988, 238.649, 5e-4},
        {{2000, 1, 1, 12, 0, 0}, 2.134, -3.014, 1.469, 5e-4},
        {{2024, 4, 8, 18, 30, 0}, -26.237, -6.054, 6.212, 1e-3},
    };
    for (const auto& c : cases) {
        const auto a = solar_pbl(c.t);
        const auto when = format_instant(c.t, "%Y-%m-%d %H:%M");
        EXPECT_NEAR(a.P, c.P, 5e-4) << when;
        EXPECT_NEAR(a.B0, c.B0, c.b0_tol) << when;
        EXPECT_NEAR(a.L0, c.L0, 5e-4) << when;
    }
    // Makes up for the wider tolerance in the table by holding B0 to the computed value.
    EXPECT_NEAR(solar_pbl({2024, 4, 8, 18, 30, 0}).B0, -6.0535, 1e-4);
}

TEST(SolarPbl, L0_AlwaysInRange)
{
    // L0 falls by about 13 degrees a day, so 28 days sweep nearly the whole circle.
    for (int d = 1; d <= 28; ++d) {
        const double L0 = solar_pbl({2023, 7, d, 3, 17, 0}).L0;
        EXPECT_GE(L0, 0.0);
        EXPECT_LE(L0, 360.0);
    }
}

TEST(FormatPbl, Table_SignsAndRounding)
{
    struct Case {
        double P, B0, L0;
        const char* want;
    };
    // A negative value that rounds to zero keeps its sign, and 359.96 becomes 360.0 without
    // wrapping to 0. The exact tie 0.25 goes to the even digit, 0.2, while 0.05 is stored slightly
    // above its decimal value and gives 0.1.
    const Case cases[] = {
        {2.1337, -3.0139, 1.4693, "P: +2.1\u00b0, B0: -3.0\u00b0, L0: 1.5\u00b0"},
        {-0.04, 0.0, 359.96, "P: -0.0\u00b0, B0: +0.0\u00b0, L0: 360.0\u00b0"},
        {0.25, -0.25, 0.05, "P: +0.2\u00b0, B0: -0.2\u00b0, L0: 0.1\u00b0"},
        {-26.2371, 6.0535, 238.649, "P: -26.2\u00b0, B0: +6.1\u00b0, L0: 238.6\u00b0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_pbl(c.P, c.B0, c.L0), c.want);
}

TEST(SolarSemidiameter, PerihelionAndAphelion_MatchAlmanac)
{
    // The January value is the larger because the Earth is then nearest the Sun.
    EXPECT_NEAR(solar_semidiameter({2024, 1, 1, 0, 0, 0}), 975.90, 0.01);
    EXPECT_NEAR(solar_semidiameter({2024, 7, 4, 12, 0, 0}), 943.87, 0.01);
    EXPECT_GT(SUN_RADIUS_KM / solar_semidiameter({2024, 1, 1, 0, 0, 0}), 700.0);
}

TEST(FormatInstant, Patterns_AreZeroPadded)
{
    const Instant t{2024, 5, 1, 9, 4, 7};
    EXPECT_EQ(format_instant(t, "%Y-%m-%d %H:%M UT"), "2024-05-01 09:04 UT");
    EXPECT_EQ(format_instant(t, "informe_%d%m%y_%H%M"), "informe_010524_0904");
    EXPECT_EQ(format_instant(t, "%S%%"), "07%");
}

TEST(LeadingMinute, Table_DateAndMinuteOrNone)
{
    // The date must come first, after optional spaces, with two-digit fields and a real calendar
    // day. Seconds are cut off, so 10:00:59 gives 10:00:00.
    const std::pair<const char*, std::optional<Instant>> rows[] = {
        {"2026-06-21 10:30 UT", Instant{2026, 6, 21, 10, 30, 0}},
        {"  2024-02-29 23:59", Instant{2024, 2, 29, 23, 59, 0}},
        {"2024-05-09 10:00:59 UTC", Instant{2024, 5, 9, 10, 0, 0}},
        {"2023-02-29 10:00 UT", std::nullopt},
        {"2024-05-09 24:00 UT", std::nullopt},
        {"2024-5-09 10:00 UT", std::nullopt},
        {"hoy 2024-05-09 10:00", std::nullopt},
        {"2024-05-09", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : rows)
        EXPECT_EQ(leading_minute(text), want) << text;
}

TEST(SerDatetime, Table_NameHeaderAndFileTime)
{
    TempDir dir;
    // One hour later is 01:05:10 on 2 May. A name time of 23:50 would be past that on 2 May and so
    // belongs to 1 May, while 00:30 stays on 2 May.
    const Instant mt{2024, 5, 2, 0, 5, 10};
    struct Case {
        const char* name;
        const char* date_utc;
        bool create;
        Instant mtime;
        std::optional<Instant> want;
    };
    const Case cases[] = {
        // Name's time wins over the header's; date from the header.
        {"a_10_15_30Z.ser", "2024-05-01 09:41:28 UTC", false, mt, Instant{2024, 5, 1, 10, 15, 0}},
        {"plain.ser", "2024-05-01 09:41:28 UTC", false, mt, Instant{2024, 5, 1, 9, 41, 0}},
        // Day rollover against the file time.
        {"b_23_50_00Z.ser", "", true, mt, Instant{2024, 5, 1, 23, 50, 0}},
        {"c_00_30_00Z.ser", "", true, mt, Instant{2024, 5, 2, 0, 30, 0}},
        // Exactly one hour after the file time keeps the day.
        {"d_01_05_00Z.ser", "", true, Instant{2024, 5, 2, 0, 5, 0}, Instant{2024, 5, 2, 1, 5, 0}},
        {"e_01_06_00Z.ser", "", true, Instant{2024, 5, 2, 0, 5, 0}, Instant{2024, 5, 1, 1, 6, 0}},
        // A header before 2000 is ignored whole.
        {"f.ser", "1999-12-31 10:00:00 UTC", true, mt, Instant{2024, 5, 2, 0, 5, 0}},
        {"g_12_00_00Z.ser", "1970-01-01 00:00:00 UTC", true, mt, Instant{2024, 5, 1, 12, 0, 0}},
        // No header and no file: nothing to date it by.
        {"h_09_41_28Z.ser", "", false, mt, std::nullopt},
        {"i.ser", "garbage", false, mt, std::nullopt},
    };
    for (const auto& c : cases) {
        const fs::path p = dir.path / c.name;
        // Rows without a file show that the header alone is enough, and that nothing is returned
        // when it gives no date either.
        if (c.create)
            touch(p, c.mtime);
        EXPECT_EQ(ser_datetime(p.string(), c.date_utc), c.want) << c.name;
    }
}

TEST(SerDatetime, FileTimeFraction_CountsInRolloverTest)
{
    TempDir dir;
    // mt = 00:05:00.5, so mt + 1 h = 01:05:00.5 and a name time of 01:05
    // (seconds 0) is not later.
    const auto p = touch(dir.path / "x_01_05_59Z.ser", {2024, 5, 2, 0, 5, 0}, 500000000);
    // Were the name's 59 seconds kept, 01:05:59 would pass the limit and the day would fall back
    // to 1 May.
    EXPECT_EQ(ser_datetime(p, ""), (Instant{2024, 5, 2, 1, 5, 0}));
}

TEST(SerDatetime, FrameSource_ReadsPathAndDate)
{
    TempDir dir;
    const fs::path folder = dir.path / "Sun_11_20_00Z";
    fs::create_directories(folder);
    FakeSource src;
    src.path = folder.string();
    src.date_utc = "2023-08-15 10:00:01 UTC";
    // The folder name supplies 11:20 and the header only the day, so its 10:00:01 is not used.
    EXPECT_EQ(ser_datetime(src), (Instant{2023, 8, 15, 11, 20, 0}));
}

TEST(SerDatetime, InvalidHeaderDate_Throws)
{
    // The text has the right shape but names no real day, so it throws, whereas unreadable text
    // such as "garbage" is merely passed over.
    EXPECT_THROW(ser_datetime("x.ser", "2024-13-01 10:00:00 UTC"), std::invalid_argument);
    EXPECT_THROW(ser_datetime("x.ser", "2023-02-29 10:00:00 UTC"), std::invalid_argument);
}
