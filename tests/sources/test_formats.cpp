/*
 * Pins the extension tables, the dialog filter and the Bayer code map to exact values, then runs
 * sample names through the extension and recording checks.
 */
#include "sources/formats.h"

#include <QString>

#include <gtest/gtest.h>

namespace brennic::sources {
namespace {

TEST(Formats, Tables_SizesAndOrder)
{
    EXPECT_EQ(RAW_EXT.size(), 21u);
    // Fatal on mismatch, since the lookups up to index 29 would overrun a shorter table.
    ASSERT_EQ(IMG_SEQ_EXT.size(), 30u);
    EXPECT_EQ(IMG_SEQ_EXT[0], ".png");
    // 30 entries less 21 raw ones leave nine, so indices 8 and 9 pin the seam between the two
    // groups.
    EXPECT_EQ(IMG_SEQ_EXT[8], ".fts");
    EXPECT_EQ(IMG_SEQ_EXT[9], ".nef");
    EXPECT_EQ(IMG_SEQ_EXT[29], ".iiq");
    // Counted in UTF-16 units after decoding; the raw string's size counts UTF-8 bytes, so
    // accented letters would weigh more.
    EXPECT_EQ(QString::fromStdString(IMG_FILTER).size(), 349);
    EXPECT_EQ(IMG_FILTER.substr(IMG_FILTER.size() - 13), ";;Todos (*.*)");
    EXPECT_EQ(BAYER_CODES.at(8), cv::COLOR_BayerBG2BGR);
    EXPECT_EQ(BAYER_CODES.at(9), cv::COLOR_BayerGB2BGR);
    // Counts cannot be negative, so a zero sum means all three ids are absent.
    EXPECT_EQ(BAYER_CODES.count(0) + BAYER_CODES.count(100) + BAYER_CODES.count(101), 0u);
}

TEST(Formats, Names_CaseNeverMatters)
{
    struct Case {
        const char* name;
        bool fits, raw, seq, video, recording;
    };
    // An inner ".fits" before ".gz" must not match, and ".Ser" is a recording although VIDEO_EXT
    // lacks it.
    for (const Case& c : {Case{"a.FIT", true, false, true, false, false}, Case{"a.Fits", true, false, true, false, false},
                          Case{"a.fits.gz", false, false, false, false, false},
                          Case{"a.CR2", false, true, true, false, false},
                          Case{"a.gif", false, false, false, false, false},
                          Case{"a.webp", false, false, false, false, false},
                          Case{"a.MP4", false, false, false, true, true}, Case{"a.Ser", false, false, false, false, true},
                          Case{"a.jpeg", false, false, true, false, false}}) {
        EXPECT_EQ(has_ext(c.name, FITS_EXT), c.fits) << c.name;
        EXPECT_EQ(has_ext(c.name, RAW_EXT), c.raw) << c.name;
        EXPECT_EQ(has_ext(c.name, IMG_SEQ_EXT), c.seq) << c.name;
        EXPECT_EQ(has_ext(c.name, VIDEO_EXT), c.video) << c.name;
        EXPECT_EQ(is_recording_name(c.name), c.recording) << c.name;
    }
    EXPECT_EQ(color_name(11), "Bayer BGGR");
    // An id without a name yields empty text, not an exception.
    EXPECT_EQ(color_name(16), "");
}

}  // namespace
}  // namespace brennic::sources
