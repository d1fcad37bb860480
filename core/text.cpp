#include "core/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace brennic {

std::string fmt_fixed(double x, int decimals)
{
    if (std::isnan(x))
        return "nan";
    if (std::isinf(x))
        return x > 0 ? "inf" : "-inf";
    std::array<char, 512> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), x,
                                   std::chars_format::fixed, std::max(decimals, 0));
    if (ec != std::errc())
        return "nan";
    std::string s(buf.data(), end);
    // "-0" and "-0.0" read as the positive zero in the interface.
    if (s.front() == '-' && s.find_first_not_of("-0.") == std::string::npos)
        s.erase(0, 1);
    return s;
}

std::string fmt_signed(double x, int decimals)
{
    std::string s = fmt_fixed(x, decimals);
    if (!s.empty() && s.front() != '-' && s != "nan")
        s.insert(s.begin(), '+');
    return s;
}

std::string fmt_comma(double x, int decimals)
{
    std::string s = fmt_fixed(x, decimals);
    std::replace(s.begin(), s.end(), '.', ',');
    return s;
}

std::string fmt_repr(double x)
{
    if (std::isnan(x))
        return "nan";
    if (std::isinf(x))
        return x > 0 ? "inf" : "-inf";
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
    std::string sci(buf.data(), end);
    // sci is like "-1.2345e-05": split into sign, digits and exponent.
    const bool neg = sci.front() == '-';
    if (neg)
        sci.erase(0, 1);
    const auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    const int exp = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (char c : mant)
        if (c != '.')
            digits += c;
    // Built by appending to one string: the "literal + temporary" form
    // inserts at the front, which GCC 12 cannot prove free of overlap.
    std::string out;
    if (neg)
        out += '-';
    if (exp >= -5 + 1 && exp < 16) {
        // Fixed notation.
        const int point = exp + 1;  // digits before the decimal point
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= static_cast<int>(digits.size())) {
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out += '.';
            out.append(digits, static_cast<std::size_t>(point));
        }
    } else {
        out += digits.front();
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        const int a = std::abs(exp);
        out += exp < 0 ? "e-" : "e+";
        if (a < 10)
            out += '0';
        out += std::to_string(a);
    }
    return out;
}

std::string fmt_int(long long x) { return std::to_string(x); }

std::string_view trim(std::string_view s)
{
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

std::string to_lower_ascii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix)
{
    if (suffix.size() > s.size())
        return false;
    return to_lower_ascii(s.substr(s.size() - suffix.size())) == to_lower_ascii(suffix);
}

std::optional<double> parse_double(std::string_view text)
{
    std::string_view t = trim(text);
    if (t.empty())
        return std::nullopt;
    const std::string low = to_lower_ascii(t);
    if (low == "nan" || low == "+nan" || low == "-nan")
        return std::nan("");
    if (low == "inf" || low == "+inf" || low == "infinity" || low == "+infinity")
        return HUGE_VAL;
    if (low == "-inf" || low == "-infinity")
        return -HUGE_VAL;
    if (t.front() == '+')
        t.remove_prefix(1);
    double v = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || ptr != t.data() + t.size())
        return std::nullopt;
    return v;
}

std::optional<long long> parse_int(std::string_view text)
{
    std::string_view t = trim(text);
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    long long v = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size())
        return std::nullopt;
    return v;
}

bool natural_less(std::string_view a, std::string_view b)
{
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && is_digit(a[ie])) ++ie;
            while (je < b.size() && is_digit(b[je])) ++je;
            std::string_view ra = a.substr(i, ie - i), rb = b.substr(j, je - j);
            const auto za = ra.find_first_not_of('0'), zb = rb.find_first_not_of('0');
            std::string_view na = za == std::string_view::npos ? std::string_view{} : ra.substr(za);
            std::string_view nb = zb == std::string_view::npos ? std::string_view{} : rb.substr(zb);
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

}  // namespace brennic
