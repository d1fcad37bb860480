/*
 * Pins down the JSON text that is written and what the parser accepts back. Writing covers
 * indented, one-line and ASCII-only layouts; reading covers the non-finite number tokens,
 * malformed text and a nesting limit. Several tests send the written text through parse_json
 * again, so writer and reader have to agree.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace brennic;

TEST(Json, LayoutKeepsOrderAndIndentOne)
{
    Json j;
    j["zeta"] = 1;
    j["alpha"] = Json::array({1.0, "ñ"});
    j["empty"] = Json::object();
    // Keys stay in insertion order, not sorted; 1.0 keeps its decimal and an empty object stays on
    // one line.
    EXPECT_EQ(dump_json(j), "{\n \"zeta\": 1,\n \"alpha\": [\n  1.0,\n  \"ñ\"\n ],\n \"empty\": {}\n}");
    EXPECT_EQ(dump_json(j, -1), "{\"zeta\": 1, \"alpha\": [1.0, \"ñ\"], \"empty\": {}}");
}

TEST(Json, NonFiniteTokensRoundTrip)
{
    Json j = Json::array({std::nan(""), HUGE_VAL, -HUGE_VAL, 0.5});
    const std::string text = dump_json(j, -1);
    EXPECT_EQ(text, "[NaN, Infinity, -Infinity, 0.5]");
    Json back = parse_json(text);
    ASSERT_EQ(back.size(), 4u);
    EXPECT_TRUE(std::isnan(back[0].get<double>()));
    EXPECT_EQ(back[1].get<double>(), HUGE_VAL);
    EXPECT_EQ(back[2].get<double>(), -HUGE_VAL);
    EXPECT_EQ(back[3].get<double>(), 0.5);
}

TEST(Json, TokensInsideStringsStayText)
{
    // The escaped quotes must not end the string, or Infinity would be taken for a number token.
    Json back = parse_json(R"({"a": "NaN and \"Infinity\"", "b": NaN})");
    EXPECT_EQ(back["a"], "NaN and \"Infinity\"");
    EXPECT_TRUE(std::isnan(back["b"].get<double>()));
    EXPECT_EQ(back.begin().key(), "a");
}

TEST(Json, MalformedTextThrows)
{
    EXPECT_THROW(parse_json("{\"a\": "), std::runtime_error);
}

TEST(Json, DeepNesting_RefusedBeforeRecursion)
{
    // A million levels around a NaN token once overflowed the stack.
    const std::size_t deep = 1000000;
    const std::string hostile = std::string(deep, '[') + "NaN" + std::string(deep, ']');
    EXPECT_THROW(parse_json(hostile), std::runtime_error);
    const std::string objects = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i)
            s += "{\"a\": ";
        return s + "1" + std::string(100000, '}');
    }();
    EXPECT_THROW(parse_json(objects), std::runtime_error);

    // At the limit the value reads back whole; brackets inside text do not count.
    const std::string edge = std::string(MAX_JSON_DEPTH, '[') + "\"[[[{\"" + std::string(MAX_JSON_DEPTH, ']');
    EXPECT_NO_THROW(parse_json(edge));
    EXPECT_THROW(parse_json("[" + edge + "]"), std::runtime_error);
}

TEST(Json, AsciiOneLine_EscapesOutsideAsciiAndReadsBack)
{
    Json j;
    j["Hα"] = Json::object({{"palette", "Ñu 𝔖"}, {"v", 0.0}, {"rgb", Json::array({255, 1})}, {"p", nullptr}});
    const std::string text = dump_json_ascii(j);
    EXPECT_EQ(text, "{\"H\\u03b1\": {\"palette\": \"\\u00d1u \\ud835\\udd16\", \"v\": 0.0, \"rgb\": [255, 1], "
                    "\"p\": null}}");
    EXPECT_EQ(parse_json(text), j);
}
