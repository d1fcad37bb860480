#pragma once
// Observation time of a recording and the orientation of the Sun at that
// moment: P, B0 and L0 of the disc centre and the apparent semidiameter.
// All functions are pure and may be called from any thread at once.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace brennic::sources {
class FrameSource;
}

namespace brennic::geometry {

// Solar radius in km.
inline constexpr double SUN_RADIUS_KM = 695700.0;

// A calendar date and time without zone, always read as UT.
struct Instant {
    int year = 2000;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    auto operator<=>(const Instant&) const = default;
};

// True when the fields form a real date and time of day.
bool is_valid(const Instant& t);
// The current UTC time, seconds kept.
Instant utc_now();
// strftime-like text with %Y %y %m %d %H %M %S and %%; locale-free.
std::string format_instant(const Instant& t, std::string_view pattern);

// The date and minute a text begins with, "YYYY-MM-DD HH:MM" after any
// leading blanks (the form of the annotation date field); none when it
// begins otherwise or names no real date and time.
std::optional<Instant> leading_minute(std::string_view text);

// The last UT time "hh?mm?ss[.frac]Z" written in the file or folder name
// (extension removed), as "hh:mm"; none when there is no such time.
std::optional<std::string> time_from_filename(std::string_view path);

// Julian day on the Gregorian calendar; seconds count, fractions do not exist.
double julian_day(const Instant& dt);

struct SolarAngles {
    double P = 0.0;   // position angle of the rotation axis, degrees
    double B0 = 0.0;  // heliographic latitude of the disc centre, degrees
    double L0 = 0.0;  // Carrington longitude of the disc centre, [0, 360]
};
SolarAngles solar_pbl(const Instant& dt);

// "P: +2.1°, B0: -3.0°, L0: 1.5°"
std::string format_pbl(double P, double B0, double L0);

// Apparent semidiameter in arc-seconds.
double solar_semidiameter(const Instant& dt);

// UT date and minute of a recording: time of day from the file name, else
// from date_utc; date from date_utc when its year is 2000 or later, else from
// the modification time of `path` (a day back when the name's time lies more
// than an hour after it). None when that time cannot be read. Throws
// std::invalid_argument when date_utc matches the pattern but is no date.
std::optional<Instant> ser_datetime(const std::string& path, const std::string& date_utc);
std::optional<Instant> ser_datetime(const sources::FrameSource& src);

}  // namespace brennic::geometry
