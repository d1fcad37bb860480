/*
 * Checks number formatting, number parsing and name ordering through exact expected values.
 * Parsing and fixed formatting must use a point as the decimal mark whatever the process locale
 * says, so one test switches LC_NUMERIC. That locale is process-wide state and has to be put back
 * before later tests run.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

using namespace brennic;

TEST(Text, FixedFormattingIsExactAndLocaleFree)
{
    // The double nearest 100.05 lies just below it, so the exact value rounds down to 100.0.
    EXPECT_EQ(fmt_fixed(100.05, 1), "100.0");
    EXPECT_EQ(fmt_fixed(1.0, 2), "1.00");
    EXPECT_EQ(fmt_fixed(-0.04, 1), "0.0");
    EXPECT_EQ(fmt_signed(3.0, 0), "+3");
    EXPECT_EQ(fmt_signed(-3.0, 0), "-3");
    EXPECT_EQ(fmt_comma(0.37, 2), "0,37");
}

TEST(Text, ReprMatchesShortestForm)
{
    struct Case { double v; const char* want; };
    for (const Case c : {Case{1.0, "1.0"}, Case{0.1, "0.1"}, Case{1e-05, "1e-05"}, Case{0.0001, "0.0001"},
                         Case{1e16, "1e+16"}, Case{123456789.0, "123456789.0"}, Case{-2.5, "-2.5"},
                         Case{1.5e-10, "1.5e-10"}, Case{0.0, "0.0"}})
        EXPECT_EQ(fmt_repr(c.v), c.want);
}

TEST(Text, ParsingIgnoresSpanishLocale)
{
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the returned string.
    std::string saved = old ? old : "C";
    const bool spanish = std::setlocale(LC_NUMERIC, "es_ES.UTF-8") != nullptr;
    EXPECT_EQ(parse_double("1.5"), 1.5);
    EXPECT_EQ(parse_double(" -2.25e3 "), -2250.0);
    EXPECT_FALSE(parse_double("1,5").has_value());
    EXPECT_FALSE(parse_double("abc").has_value());
    EXPECT_TRUE(std::isnan(*parse_double("NaN")));
    EXPECT_EQ(parse_double("-Infinity"), -HUGE_VAL);
    EXPECT_EQ(fmt_fixed(1.5, 2), "1.50");
    EXPECT_EQ(parse_int("42"), 42);
    EXPECT_FALSE(parse_int("4.2").has_value());
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!spanish)
        GTEST_LOG_(INFO) << "es_ES locale not installed; checked under the C locale";
}

TEST(Text, NaturalOrderComparesDigitRunsAsNumbers)
{
    EXPECT_TRUE(natural_less("img2.png", "img10.png"));
    EXPECT_FALSE(natural_less("img10.png", "img2.png"));
    // Both runs overflow 64 bits, so a conversion to an integer could not order them.
    EXPECT_TRUE(natural_less("f99999999999999999999", "f100000000000000000000"));
    EXPECT_TRUE(natural_less("a", "b"));
    EXPECT_TRUE(natural_less("a1", "a1b"));
}
