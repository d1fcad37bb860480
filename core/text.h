#pragma once
// Locale-independent numbers in text. Once Qt runs, the C library follows the
// user's locale (a Spanish one writes "1,00" and reads "1.5" as 1), so every
// number written to or read from a file, a setting or a status text goes
// through these functions.
#include <optional>
#include <string>
#include <string_view>

namespace brennic {

// Fixed notation with `decimals` digits, rounded by the exact binary value
// (ties to even), always with a dot: fmt_fixed(100.05, 1) == "100.0".
std::string fmt_fixed(double x, int decimals);
// The same with a leading "+" for values that are not negative ("{:+.0f}").
std::string fmt_signed(double x, int decimals);
// The same with a decimal comma, for Spanish interface texts ("0,37").
std::string fmt_comma(double x, int decimals);
// Shortest text that reads back as the same double, in the form of a
// dynamic-language repr: "1.0", "0.1", "1e-05", "1e+16", "nan", "inf".
std::string fmt_repr(double x);
// Whole number.
std::string fmt_int(long long x);

// Whole text must be a number (surrounding blanks allowed); accepts
// "nan", "inf", "-inf" in any case, and "NaN", "Infinity", "-Infinity".
std::optional<double> parse_double(std::string_view text);
std::optional<long long> parse_int(std::string_view text);

// Natural order: runs of digits compare as numbers of any length.
bool natural_less(std::string_view a, std::string_view b);

std::string to_lower_ascii(std::string_view s);
bool ends_with_ci(std::string_view s, std::string_view suffix);
std::string_view trim(std::string_view s);

}  // namespace brennic
