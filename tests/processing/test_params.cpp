/*
 * Checks how processing parameters are stored, read back, converted to slider positions and
 * changed by presets. A full set travels from ProcParams to JSON text, through an INI settings
 * file and back, and must compare equal apart from the prominence layer, which is not saved. The
 * same trip runs under a Spanish number locale, because a decimal comma would spoil the text. The
 * locale belongs to the whole process, so the guard class must put it back before other tests run.
 */
#include "processing/params.h"

#include "core/json.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace brennic::processing {
namespace {

// Switches LC_NUMERIC to Spanish where the locale exists, for the scope.
class SpanishNumbers {
public:
    // Calling setlocale with a null name only queries. The answer is copied into a string because
    // the next setlocale call may overwrite the buffer it points to.
    SpanishNumbers() : saved_(std::setlocale(LC_NUMERIC, nullptr))
    {
        active_ = std::setlocale(LC_NUMERIC, "es_ES.UTF-8") != nullptr;
        if (!active_)
            GTEST_LOG_(INFO) << "es_ES locale not installed; checked under the C locale";
    }
    ~SpanishNumbers() { std::setlocale(LC_NUMERIC, saved_.c_str()); }

private:
    std::string saved_;
    bool active_ = false;
};

// Mixes table keys, a key outside the table, set and unset optionals and an image, so that a round
// trip meets each kind. Slider positions 23 and 37 become 2.3 and 0.37, fractions that show a
// locale or rounding error.
ProcParams full_params()
{
    ProcParams p;
    p.values = initial_values();
    p.set("rl_sigma", slider_value(*find_param("rl_sigma"), 23));
    p.set("prom_gap", slider_value(*find_param("prom_gap"), 37));
    p.set("exposure", -12.0);
    p.set("dust_size", 80.0);  // present; nlm, dust and dust_max stay missing
    p.disc = geometry::Disc{401.25, 299.5, 180.125};
    p.disc0 = std::nullopt;
    p.illum_order = 3;
    p.show_corr = true;
    p.orient = geometry::OrientSpec{true, false, 3, -0.25};
    p.crop = std::nullopt;
    p.prom = cv::Mat(4, 4, CV_32F, cv::Scalar(1));
    return p;
}

TEST(Params, FullDictionary_RoundTripsThroughJsonTextAndSettings)
{
    // Must outlive both the dump and the parse: a writer that followed the locale would give 2,3
    // where the text check wants 2.3.
    const SpanishNumbers es;
    const ProcParams p = full_params();
    const std::string text = dump_json(to_json(p));
    EXPECT_EQ(text.find("_prom\""), std::string::npos);
    EXPECT_NE(text.find("\"rl_sigma\": 2.3"), std::string::npos);
    EXPECT_NE(text.find("\"sharp_w1\": 500.0"), std::string::npos);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("params.ini"));
    {
        // The block destroys the writer before the file is opened again, and sync comes first so
        // that status can report a failed write.
        QSettings s(file, QSettings::IniFormat);
        s.setValue(QStringLiteral("proc/params"), QString::fromStdString(text));
        s.sync();
        ASSERT_EQ(s.status(), QSettings::NoError);
    }
    const QSettings back(file, QSettings::IniFormat);
    const ProcParams q = params_from_json(parse_json(back.value(QStringLiteral("proc/params")).toString().toStdString()));

    ProcParams expect = p;
    // The layer is left out of the JSON, so the expected copy drops it before the comparison.
    expect.prom = cv::Mat();
    EXPECT_EQ(q, expect);
    EXPECT_DOUBLE_EQ(q.require("rl_sigma"), 2.3);
    EXPECT_TRUE(q.has("dust_size"));
    EXPECT_FALSE(q.has("nlm"));
    EXPECT_FALSE(q.disc0.has_value());
    EXPECT_FALSE(q.crop.has_value());
    // The one key beyond the table is dust_size, so the missing keys were not filled in on
    // reading.
    EXPECT_EQ(q.values.size(), PARAM_TABLE.size() + 1);
}

// A JSON integer reads as a double and null as an unset optional. An array under _prom is passed
// over, while text in place of a number throws.
TEST(Params, NullInternalKeysAndIntegers_ReadAsNoneAndFloats)
{
    const ProcParams p = params_from_json(parse_json(R"({"illum": 100, "_disc": null, "_crop": null, "_prom": [1]})"));
    EXPECT_EQ(p.get("illum"), 100.0);
    EXPECT_FALSE(p.disc.has_value());
    EXPECT_FALSE(p.crop.has_value());
    EXPECT_TRUE(p.prom.empty());
    EXPECT_THROW(params_from_json(parse_json(R"({"illum": "x"})")), std::invalid_argument);
}

// A slider holds integers, value times scale: 1.5 sits at 15 with a scale of 10, and 0.01 sits at
// 1 with a scale of 100. The range 5 to 40 for rl_sigma therefore means 0.5 to 4.0.
TEST(Params, SliderPositions_AreValueTimesScale)
{
    const ParamSpec& rl = *find_param("rl_sigma");
    EXPECT_EQ(slider_value(rl, 15), 1.5);
    EXPECT_EQ(slider_min(rl), 5);
    EXPECT_EQ(slider_max(rl), 40);
    EXPECT_EQ(slider_position(rl, 1.5), 15);
    const ParamSpec& gamma = *find_param("hdr_gamma");
    EXPECT_EQ(slider_value(gamma, slider_max(gamma)), 2.6);
    EXPECT_EQ(slider_value(gamma, slider_min(gamma)), 1.0);
    const ParamSpec& gap = *find_param("prom_gap");
    EXPECT_EQ(slider_init(gap), 50);
    EXPECT_EQ(slider_value(gap, 1), 0.01);
    EXPECT_EQ(find_param("dust"), nullptr);

    const auto init = initial_values();
    EXPECT_EQ(init.size(), 35u);
    EXPECT_EQ(init.at("sharp_w1"), 500.0);
    EXPECT_EQ(init.at("gain_g"), 1.0);
    EXPECT_EQ(init.at("hdr_radius"), 3.0);
    EXPECT_EQ(init.at("rl_iter"), 15.0);
}

TEST(Params, MissingRequiredKey_RaisesNamingIt)
{
    ProcParams p;
    p.values = initial_values();
    p.values.erase("texture");
    try {
        p.require("texture");
        // Reached only if require returned; without it a silent default would pass the test.
        FAIL() << "no exception";
    } catch (const MissingParam& e) {
        EXPECT_EQ(e.key(), "texture");
        EXPECT_NE(std::string(e.what()).find("texture"), std::string::npos);
    }
    EXPECT_EQ(p.get_or("rl_sigma", 1.5), 1.5);
}

// A preset starts from the current values, not from the initial ones. Kept keys and dust, which
// has no table entry, come through unchanged, while contrast goes from 35 to 0.
TEST(Params, OriginalPreset_KeepsCorrectionsGapAndHdr)
{
    auto cur = initial_values();
    cur["illum"] = 100;
    cur["rl_sigma"] = 2.2;
    cur["prom_gap"] = 1.2;
    cur["hdr_amount"] = 40;
    cur["contrast"] = 35;
    cur["dust"] = 50;
    const Preset* orig = find_preset("Original (sin ajustes)");
    ASSERT_NE(orig, nullptr);
    const auto out = apply_preset(cur, *orig);
    EXPECT_EQ(out.at("illum"), 100.0);
    EXPECT_EQ(out.at("rl_sigma"), 2.2);
    EXPECT_EQ(out.at("prom_gap"), 1.2);
    EXPECT_EQ(out.at("hdr_amount"), 40.0);
    EXPECT_EQ(out.at("dust"), 50.0);
    EXPECT_EQ(out.at("contrast"), 0.0);
    EXPECT_EQ(out.at("sharp_w1"), 0.0);
    EXPECT_EQ(out.at("raw_blend"), 0.0);
    EXPECT_TRUE(preset_keeps("hdr_gamma"));
    EXPECT_FALSE(preset_keeps("sat"));
}

}  // namespace
}  // namespace brennic::processing
