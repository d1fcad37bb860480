/*
 * Checks the JSON forms of the geometry value types: round trips, key names, defaults, numbers and
 * booleans given as text, and the rejection of malformed values. Some round trips pass through
 * dump_json() and parse_json() to cover the text form as well; the others hand the Json value
 * straight back to the reader.
 */
#include "geometry/types.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace brennic;
using namespace brennic::geometry;

TEST(GeometryJson, RoundTrip_KeepsEveryValue)
{
    const Disc d{1023.25, -17.5, 912.125};
    EXPECT_EQ(disc_from_json(parse_json(dump_json(to_json(d)))), d);
    EXPECT_EQ(optional_disc_from_json(to_json(std::optional<Disc>{})), std::nullopt);

    const RegionRect r{10, 20, 310, 220};
    EXPECT_EQ(region_rect_from_json(to_json(r)), r);

    const OrientSpec o{true, false, 3, -12.5};
    EXPECT_EQ(orient_spec_from_json(parse_json(dump_json(to_json(o)))), o);

    // 0.1 and its neighbours have no exact binary form, so equality here also needs the text to
    // carry enough digits to restore the same doubles.
    CropSpec c{"manual", 40.0, std::array<double, 4>{0.1, 0.2, 0.9, 0.8}};
    EXPECT_EQ(crop_spec_from_json(parse_json(dump_json(to_json(c)))), c);
    c.rect.reset();
    EXPECT_EQ(crop_spec_from_json(to_json(c)), c);
}

TEST(GeometryJson, KeyNames_AreTheStoredOnes)
{
    const Json o = to_json(OrientSpec{});
    for (const char* k : {"k", "fx", "fy", "angle"})
        EXPECT_TRUE(o.contains(k)) << k;
    const Json c = to_json(CropSpec{});
    for (const char* k : {"mode", "margin", "rect"})
        EXPECT_TRUE(c.contains(k)) << k;
    // An absent rectangle is written as a null entry; the key itself stays.
    EXPECT_TRUE(c["rect"].is_null());
}

TEST(GeometryJson, MissingKeys_TakeDefaults)
{
    EXPECT_EQ(orient_spec_from_json(Json::object()), OrientSpec{});
    EXPECT_EQ(crop_spec_from_json(Json::object()), CropSpec{});
    // An empty rect list reads as no rectangle, whereas a list of three numbers throws.
    EXPECT_EQ(crop_spec_from_json(parse_json(R"({"mode": "disc", "rect": []})")),
              (CropSpec{"disc", 15.0, std::nullopt}));
    // A real k is truncated toward zero.
    EXPECT_EQ(orient_spec_from_json(parse_json(R"({"k": 1.9})")).k, 1);
    EXPECT_EQ(orient_spec_from_json(parse_json(R"({"k": -1.9})")).k, -1);
}

TEST(GeometryJson, TextValues_ReadAsSettingsStoreThem)
{
    // The text "false" must read as false, which a plain test for a non-empty string would get
    // wrong.
    const auto o = orient_spec_from_json(parse_json(R"({"fx": "true", "fy": "false", "k": "3", "angle": "1.5"})"));
    EXPECT_EQ(o, (OrientSpec{true, false, 3, 1.5}));
    EXPECT_EQ(crop_spec_from_json(parse_json(R"({"mode": "disc", "margin": "40"})")).margin, 40.0);
}

TEST(GeometryJson, MalformedValues_Throw)
{
    EXPECT_THROW(disc_from_json(parse_json("[1, 2]")), std::invalid_argument);
    EXPECT_THROW(disc_from_json(parse_json(R"([1, 2, "x"])")), std::invalid_argument);
    EXPECT_THROW(region_rect_from_json(parse_json("[1, 2, 3]")), std::invalid_argument);
    EXPECT_THROW(orient_spec_from_json(parse_json(R"({"k": "two"})")), std::invalid_argument);
    EXPECT_THROW(orient_spec_from_json(parse_json(R"({"k": NaN})")), std::invalid_argument);
    EXPECT_THROW(crop_spec_from_json(parse_json(R"({"rect": [0.1, 0.2, 0.3]})")), std::invalid_argument);
    // An explicit null is not a missing key: without the key, margin would be 15.0.
    EXPECT_THROW(crop_spec_from_json(parse_json(R"({"margin": null})")), std::invalid_argument);
}
