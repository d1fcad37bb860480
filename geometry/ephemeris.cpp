/*
 * Works out when a recording was made and computes the solar angles and apparent solar radius for
 * that moment. ser_datetime merges the header text, the time in the file name and the file's
 * modification time into an Instant in UTC. julian_day turns an Instant into a day count, on which
 * solar_pbl and solar_semidiameter both build, sharing the mean anomaly and equation of centre.
 * Those calculations don't check their input, so an Instant from elsewhere should pass is_valid
 * first.
 */
#include "geometry/ephemeris.h"

#include "core/text.h"
#include "sources/frame_source.h"

#include <QRegularExpression>
#include <QString>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace brennic::geometry {

namespace {

namespace chr = std::chrono;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;

double radians(double x) { return x * kDegToRad; }
double degrees(double x) { return x * kRadToDeg; }

// One compiled pattern per thread: Qt promises only reentrancy for
// QRegularExpression, so threads never share an instance.
const QRegularExpression& time_in_name()
{
    thread_local const QRegularExpression re = [] {
        // Separators are optional but the closing Z is required. The lookbehind stops a match from
        // starting inside a run of digits, so "12_34_56Z" matches while "20240115123456Z" does
        // not.
        QRegularExpression r(QStringLiteral(
                                 R"((?<!\d)([01]\d|2[0-3])[_:.\-]?([0-5]\d)[_:.\-]?([0-5]\d)(?:[._]\d+)?Z)"),
                             QRegularExpression::CaseInsensitiveOption);
        r.optimize();
        return r;
    }();
    return re;
}

// Rounds towards minus infinity where C++ division rounds towards zero: -1 / 4 gives -1 here, not
// 0. b must not be zero.
long long floor_div(long long a, long long b)
{
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Does no checking; ser_datetime calls it only after is_valid has accepted the date.
chr::sys_days to_days(int y, int m, int d)
{
    return chr::sys_days(chr::year(y) / chr::month(static_cast<unsigned>(m)) / chr::day(static_cast<unsigned>(d)));
}

Instant from_sys(chr::sys_seconds t)
{
    // floor, unlike a cast, keeps the time of day non-negative for moments before 1970.
    const auto dp = chr::floor<chr::days>(t);
    const chr::year_month_day ymd(dp);
    const chr::hh_mm_ss hms(t - dp);
    return {int(ymd.year()),
            int(unsigned(ymd.month())),
            int(unsigned(ymd.day())),
            int(hms.hours().count()),
            int(hms.minutes().count()),
            int(hms.seconds().count())};
}

// Mean anomaly and equation of centre, shared by the angles and the distance.
double mean_anomaly(double T) { return 357.52911 + 35999.05029 * T - 0.0001537 * T * T; }

// T counts units of 36525 days from JD 2451545.0, M is in degrees, and so is the result.
double equation_of_centre(double T, double M)
{
    return (1.914602 - 0.004817 * T - 0.000014 * T * T) * std::sin(radians(M)) +
           (0.019993 - 0.000101 * T) * std::sin(2 * radians(M)) + 0.000289 * std::sin(3 * radians(M));
}

std::string two_digits(int v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// "YYYY-MM-DD HH:MM" at the start of the text.
struct HeaderStamp {
    int year, month, day, hour, minute;
};

// Checks only the shape, so month 99 gets through and callers must still use is_valid. Text after
// the first 16 characters is ignored.
std::optional<HeaderStamp> parse_header_stamp(std::string_view s)
{
    static constexpr std::string_view layout = "dddd-dd-dd dd:dd";
    if (s.size() < layout.size())
        return std::nullopt;
    for (std::size_t i = 0; i < layout.size(); ++i) {
        const char c = s[i];
        if (layout[i] == 'd' ? (c < '0' || c > '9') : c != layout[i])
            return std::nullopt;
    }
    auto num = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i)
            v = v * 10 + (s[i] - '0');
        return v;
    };
    return HeaderStamp{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2)};
}

// Modification time of a path in UTC, nanoseconds kept.
std::optional<chr::sys_time<chr::nanoseconds>> modification_time(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return chr::sys_time<chr::nanoseconds>(chr::seconds(st.st_mtim.tv_sec) + chr::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

bool is_valid(const Instant& t)
{
    // This must come before the chrono types are built: they hold month and day in a byte, and a
    // value above 255 could turn into a valid one.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31)
        return false;
    const chr::year_month_day ymd(chr::year(t.year), chr::month(unsigned(t.month)), chr::day(unsigned(t.day)));
    // ok() catches days the month lacks, such as 30 February. A leap second (second = 60) is
    // refused.
    return ymd.ok() && t.year >= 1 && t.year <= 9999 && t.hour >= 0 && t.hour < 24 && t.minute >= 0 &&
           t.minute < 60 && t.second >= 0 && t.second < 60;
}

// Skips leading spaces and tabs, which ser_datetime does not do for its header text. The seconds
// are set to 0.
std::optional<Instant> leading_minute(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    const auto st = parse_header_stamp(text);
    if (!st)
        return std::nullopt;
    const Instant at{st->year, st->month, st->day, st->hour, st->minute, 0};
    if (!is_valid(at))
        return std::nullopt;
    return at;
}

Instant utc_now() { return from_sys(chr::floor<chr::seconds>(chr::system_clock::now())); }

std::string format_instant(const Instant& t, std::string_view pattern)
{
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A lone percent sign at the end of the pattern is copied as it stands, which also keeps
        // the ++i below inside the text.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        const char c = pattern[++i];
        switch (c) {
        case 'Y': {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%04d", t.year);
            out += buf;
            break;
        }
        // The second modulo keeps negative years within 0 to 99: -1 gives 99.
        case 'y': out += two_digits(((t.year % 100) + 100) % 100); break;
        case 'm': out += two_digits(t.month); break;
        case 'd': out += two_digits(t.day); break;
        case 'H': out += two_digits(t.hour); break;
        case 'M': out += two_digits(t.minute); break;
        case 'S': out += two_digits(t.second); break;
        case '%': out += '%'; break;
        // An unknown code stays in the output with its percent sign.
        default: out += '%'; out += c; break;
        }
    }
    return out;
}

std::optional<std::string> time_from_filename(std::string_view path)
{
    // Trailing slashes would leave an empty name; the size test keeps a bare "/" from being
    // emptied.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The extension runs from the last full stop on, unless only full stops
    // come before it (".hidden" has none).
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && name.find_first_not_of('.') < dot)
        name = name.substr(0, dot);

    const QString stem = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    auto it = time_in_name().globalMatch(stem);
    QRegularExpressionMatch last;
    bool found = false;
    // The last time in the name wins: "10_00_00Z_12_30_05Z" gives "12:30". The seconds are matched
    // but dropped.
    while (it.hasNext()) {
        last = it.next();
        found = true;
    }
    if (!found)
        return std::nullopt;
    return (last.captured(1) + QLatin1Char(':') + last.captured(2)).toStdString();
}

double julian_day(const Instant& dt)
{
    long long y = dt.year;
    long long m = dt.month;
    const double d = dt.day + (dt.hour + dt.minute / 60.0 + dt.second / 3600.0) / 24.0;
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the end of the counted year.
    if (m <= 2) {
        y -= 1;
        m += 12;
    }
    const long long A = floor_div(y, 100);
    // Gregorian century correction, applied to every date. For 2000-01-01 12:00, y = 1999 and m =
    // 13, so A = 19, B = -13, t1 = 2452653, t2 = 428 and d = 1.5, giving 2451545.0.
    const long long B = 2 - A + floor_div(A, 4);
    const long long t1 = static_cast<long long>(std::trunc(365.25 * static_cast<double>(y + 4716)));
    const long long t2 = static_cast<long long>(std::trunc(30.6001 * static_cast<double>(m + 1)));
    return static_cast<double>(t1 + t2) + d + static_cast<double>(B) - 1524.5;
}

// All angles are held in degrees and converted at each trigonometric call. P is the sum of two
// tilts: x from the apparent longitude and eps, y from the longitude relative to K and the
// inclination I.
SolarAngles solar_pbl(const Instant& dt)
{
    const double JD = julian_day(dt);
    const double T = (JD - 2451545.0) / 36525.0;
    const double theta = (JD - 2398220.0) * 360.0 / 25.38;
    const double I = 7.25;
    const double K = 73.6667 + 1.3958333 * (JD - 2396758.0) / 36525.0;
    const double Lm = 280.46646 + 36000.76983 * T + 0.0003032 * T * T;
    const double M = mean_anomaly(T);
    const double C = equation_of_centre(T, M);
    const double lam = Lm + C;
    const double Om = 125.04 - 1934.136 * T;
    const double lam_app = lam - 0.00569 - 0.00478 * std::sin(radians(Om));
    const double eps = 23.43929111111111 - 0.013004166666666666 * T + 0.00256 * std::cos(radians(Om));
    const double x = std::atan(-std::cos(radians(lam_app)) * std::tan(radians(eps)));
    const double y = std::atan(-std::cos(radians(lam - K)) * std::tan(radians(I)));
    const double P = degrees(x + y);
    // The product of sines keeps B0 within plus or minus I, that is 7.25 degrees.
    const double B0 = degrees(std::asin(std::sin(radians(lam - K)) * std::sin(radians(I))));
    // Both minus signs must stay with atan2, which uses the signs of its two arguments to find the
    // quadrant; a plain atan of the quotient would lose half the circle.
    const double eta =
        degrees(std::atan2(-std::sin(radians(lam - K)) * std::cos(radians(I)), -std::cos(radians(lam - K))));
    // fmod keeps the sign of its first argument, so a remainder of -30 becomes 330.
    double L0 = std::fmod(eta - theta, 360.0);
    if (L0 < 0)
        L0 += 360.0;
    return {P, B0, L0};
}

std::string format_pbl(double P, double B0, double L0)
{
    // Signed one-decimal values keep a minus on values that round to zero
    // ("-0.0"), as the format "{:+.1f}" does.
    auto sgn = [](double v) {
        // The sign is taken before rounding and the digits from the absolute value, so -0.04
        // prints as "-0.0".
        std::string s(std::signbit(v) ? "-" : "+");
        s += fmt_fixed(std::fabs(v), 1);
        return s;
    };
    std::string out = "P: ";
    out += sgn(P);
    out += "\u00b0, B0: ";
    out += sgn(B0);
    out += "\u00b0, L0: ";
    out += fmt_fixed(L0, 1);
    out += "\u00b0";
    return out;
}

double solar_semidiameter(const Instant& dt)
{
    const double JD = julian_day(dt);
    const double T = (JD - 2451545.0) / 36525.0;
    const double M = mean_anomaly(T);
    const double e = 0.016708634 - 0.000042037 * T - 0.0000001267 * T * T;
    const double C = equation_of_centre(T, M);
    const double nu = M + C;
    // Ellipse equation: the distance is smallest when nu is 0. The result scales inversely with
    // it, so dist = 0.983 gives about 976.2 against 959.63 at distance 1.
    const double dist = 1.000001018 * (1.0 - e * e) / (1.0 + e * std::cos(radians(nu)));
    return 959.63 / dist;
}

// The header supplies the date, and a time in the file name overrides the header's hour and
// minute. The modification time fills in what is still lacking. Without a usable header date the
// file must exist, otherwise the result is none. Seconds are always 0.
std::optional<Instant> ser_datetime(const std::string& path, const std::string& date_utc)
{
    const auto hhmm = time_from_filename(path);
    std::optional<chr::sys_days> date;
    std::optional<int> h, mi;

    // A header of another shape or with a year before 2000 counts as absent, but a well-formed
    // impossible date such as "2024-02-30 10:00" throws, even when the name holds a time.
    if (const auto st = parse_header_stamp(date_utc); st && st->year >= 2000) {
        const Instant check{st->year, st->month, st->day, st->hour, st->minute, 0};
        if (!is_valid(check))
            throw std::invalid_argument("invalid date in header: " + date_utc.substr(0, 16));
        date = to_days(st->year, st->month, st->day);
        h = st->hour;
        mi = st->minute;
    }
    if (hhmm) {
        h = std::stoi(hhmm->substr(0, 2));
        mi = std::stoi(hhmm->substr(3, 2));
    }
    if (!date) {
        const auto mt = modification_time(path);
        if (!mt)
            return std::nullopt;
        const auto mt_day = chr::floor<chr::days>(*mt);
        date = mt_day;
        // h and mi are always set together, so testing h covers both.
        if (!h) {
            const chr::hh_mm_ss hms(chr::floor<chr::seconds>(*mt - mt_day));
            h = int(hms.hours().count());
            mi = int(hms.minutes().count());
        }
        // The name's time may belong to the day before the file was last written. With 23:50 in
        // the name and a modification at 00:10, the candidate lies more than an hour ahead, so the
        // date moves back one day. The hour of slack tolerates small clock differences.
        const auto cand = *date + chr::hours(*h) + chr::minutes(*mi);
        if (cand > *mt + chr::hours(1))
            *date -= chr::days(1);
    }
    return from_sys(*date + chr::hours(*h) + chr::minutes(*mi));
}

std::optional<Instant> ser_datetime(const sources::FrameSource& src) { return ser_datetime(src.path, src.date_utc); }

}  // namespace brennic::geometry
