/*
 * Pins the table of presets: names and order, some slider values and palettes, the keys no preset
 * may set, and lookup by name. Rows are addressed by position, so a row added or moved means
 * changing the indices here too.
 */
#include "app/presets.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace brennic::app;

TEST(Presets, TableValuesAndOrder)
{
    ASSERT_EQ(PRESETS.size(), 8u);
    const std::vector<std::string> names = {
        "Luz blanca · disco detallado", "Hα · cromosfera", "Hα · dorado", "Hα · protuberancias",
        "Hα · filamentos", "Ca-K · violeta", "Afilado suave (grises)", "Original (sin ajustes)"};
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(PRESETS[i].name, names[i]);

    // As a map, the order of a preset's sliders does not matter.
    auto values = [](const Preset& p) {
        return std::map<std::string, int>(p.sliders.begin(), p.sliders.end());
    };
    // Comparing the whole map also catches an extra slider, which the single lookups below would
    // miss.
    EXPECT_EQ(values(PRESETS[3]), (std::map<std::string, int>{
                                      {"sharp_w1", 120}, {"raw_blend", 30}, {"contrast", 10},
                                      {"prom_boost", 65}, {"prom_detail", 35}}));
    EXPECT_EQ(values(PRESETS[4]).at("fil_boost"), 55);
    EXPECT_EQ(values(PRESETS[4]).at("fil_detail"), 30);
    EXPECT_EQ(values(PRESETS[0]).at("texture"), 30);
    EXPECT_EQ(PRESETS[0].palette, "Luz blanca (amarillo)");
    EXPECT_EQ(PRESETS[5].palette, "Ca-K (violeta)");
    EXPECT_FALSE(PRESETS[6].palette.has_value());
    // The preset without adjustments is not empty: it sets these two sliders to 0.
    EXPECT_EQ(values(PRESETS[7]), (std::map<std::string, int>{{"sharp_w1", 0}, {"raw_blend", 0}}));
}

TEST(Presets, NeverTouchCorrectionsProminenceStartOrHdr)
{
    const std::set<std::string> corr = {"illum", "dust", "dust_size", "dust_max",
                                        "nlm", "rl_amount", "rl_sigma", "rl_iter", "prom_gap"};
    for (const auto& p : PRESETS)
        for (const auto& [key, value] : p.sliders) {
            EXPECT_FALSE(corr.count(key)) << p.name << " " << key;
            // rfind limited to position 0 matches just at the start, so it gives 0 for a key
            // beginning with hdr_ and npos otherwise.
            EXPECT_NE(key.rfind("hdr_", 0), 0u) << p.name << " " << key;
        }
}

TEST(Presets, LookupByName)
{
    EXPECT_EQ(find_preset("Preajustes…"), nullptr);
    ASSERT_NE(find_preset("Hα · dorado"), nullptr);
    EXPECT_EQ(find_preset("Hα · dorado")->palette, "Hα dorado");
}
