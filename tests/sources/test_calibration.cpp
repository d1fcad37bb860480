/*
 * Checks how dark, flat and flat-dark masters correct a frame: the dark is subtracted, the rest is
 * multiplied by a gain derived from the flat, and the result is clipped to 0..1. A master of the
 * wrong size is reported as text by check and thrown as SizeError by apply. Shapes are given as
 * {height, width, channels}, while messages print width first. Frames are constants with a few
 * altered pixels, so expected values can be worked out by hand, and many gain tests use Bayer mode
 * because no blur spreads an altered pixel there.
 */
#include "core/errors.h"
#include "sources/calibration.h"
#include "sources/frame_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brennic::sources {
namespace {

cv::Mat grey(int h, int w, float v) { return cv::Mat(h, w, CV_32F, cv::Scalar(v)); }
cv::Mat colour(int h, int w, float b, float g, float r) { return cv::Mat(h, w, CV_32FC3, cv::Scalar(b, g, r)); }

// Returns the text of the SizeError that fn raises, or a marker no real message equals, so a
// missing throw shows up as a text mismatch. Other exceptions pass through and fail the test.
std::string size_message(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const SizeError& e) {
        return e.what();
    }
    return "<no SizeError>";
}

TEST(Calibration, NoMaster_CopiesAndClips)
{
    Calibration c;
    EXPECT_FALSE(c.active());
    EXPECT_EQ(c.check({4, 5, 1}), "");
    EXPECT_EQ(c.describe(), "nada");
    cv::Mat f = grey(2, 3, 0.5f);
    // One value above 1 and one below 0 show that clipping happens even without masters, and the
    // last check that it is done on a copy, not on the caller's frame.
    f.at<float>(0, 0) = 1.5f;
    f.at<float>(1, 2) = -0.2f;
    const cv::Mat out = c.apply(f);
    EXPECT_NE(out.data, f.data);
    EXPECT_EQ(out.at<float>(0, 0), 1.0f);
    EXPECT_EQ(out.at<float>(1, 2), 0.0f);
    EXPECT_EQ(out.at<float>(0, 1), 0.5f);
    EXPECT_EQ(f.at<float>(0, 0), 1.5f);
}

TEST(Calibration, Describe_NamesSetMastersInOrder)
{
    const cv::Mat m = grey(2, 2, 0.1f);
    struct Case {
        cv::Mat d, f, fd;
        std::string text;
        bool active;
    };
    // The last row is the special one: a flat-dark alone is still named by describe, but it
    // corrects nothing without a flat, so active stays false.
    for (const Case& c : std::vector<Case>{{m, {}, {}, "dark", true},
                                           {m, m, {}, "dark + flat", true},
                                           {{}, m, m, "flat + flat-dark", true},
                                           {m, m, m, "dark + flat + flat-dark", true},
                                           {{}, {}, m, "flat-dark", false}}) {
        Calibration cal(c.d, c.f, c.fd);
        EXPECT_EQ(cal.describe(), c.text);
        EXPECT_EQ(cal.active(), c.active) << c.text;
    }
}

TEST(Calibration, Dark_SubtractedThenGainThenClip)
{
    Calibration d(grey(2, 2, 0.02f));
    cv::Mat f = grey(2, 2, 0.5f);
    // This pixel lies below the dark: 0.01 - 0.02 is negative and must end as 0, while its
    // neighbours give 0.5 - 0.02 = 0.48.
    f.at<float>(1, 1) = 0.01f;
    const cv::Mat out = d.apply(f);
    EXPECT_FLOAT_EQ(out.at<float>(0, 0), 0.48f);
    EXPECT_EQ(out.at<float>(1, 1), 0.0f);
}

TEST(Calibration, GainAfterDark_Order)
{
    // Flat of 0.25 on a 0.5 background normalises to 0.5 there: gain 2.
    cv::Mat flat(6, 6, CV_32F, cv::Scalar(0.5f));
    Calibration c(grey(6, 6, 0.1f), flat, {}, true);  // Bayer: no blur, one level per cell group
    const auto pair = c._prepared({6, 6, 1});
    ASSERT_FALSE(pair->gain.empty());
    EXPECT_FLOAT_EQ(pair->gain.at<float>(3, 3), 1.0f);

    cv::Mat gain_flat = flat.clone();
    for (int y = 0; y < 6; y += 2)
        for (int x = 0; x < 6; x += 2)
            gain_flat.at<float>(y, x) = 0.5f;
    // A group whose samples are 0.5 everywhere except one at 0.25: median 0.5, gain 2.
    gain_flat.at<float>(2, 2) = 0.25f;
    Calibration c2(grey(6, 6, 0.1f), gain_flat, {}, true);
    // With dark 0.1 and gain 2, a sample of 0.3 gives (0.3 - 0.1) * 2 = 0.4. Applying the gain
    // first would give 0.3 * 2 - 0.1 = 0.5, so the expected value pins the order.
    cv::Mat f = grey(6, 6, 0.3f);
    f.at<float>(0, 0) = 0.7f;
    f.at<float>(2, 2) = 0.3f;
    cv::Mat out = c2.apply(f);
    EXPECT_FLOAT_EQ(out.at<float>(2, 2), 0.4f);
    // Here (0.7 - 0.1) * 2 = 1.2, which the clip brings down to 1.
    f.at<float>(2, 2) = 0.7f;
    out = c2.apply(f);
    EXPECT_EQ(out.at<float>(2, 2), 1.0f);
}

TEST(Calibration, Check_FirstMisfitNamed)
{
    const cv::Mat big = grey(960, 1280, 0.1f);
    const cv::Mat ok = grey(480, 640, 0.1f);
    const std::string tail = " no coincide con el vídeo: tamaño 1280×960 en lugar de 640×480. "
                             "Debe tener la misma resolución, ROI y binning.";
    EXPECT_EQ(Calibration(big).check({480, 640, 1}), "El dark" + tail);
    // Both masters misfit, yet the dark alone is named: check stops at the first one in the order
    // dark, flat, flat-dark.
    EXPECT_EQ(Calibration(big, big).check({480, 640, 1}), "El dark" + tail);
    EXPECT_EQ(Calibration(ok, big).check({480, 640, 1}), "El flat" + tail);
    // The flat-dark is checked although apply would never use it without a flat.
    EXPECT_EQ(Calibration(ok, {}, big).check({480, 640, 1}), "El flat-dark" + tail);
    EXPECT_EQ(Calibration(ok, {}, big).apply(ok).rows, 480);
}

TEST(Calibration, GreyAndColour_AdaptBothWays)
{
    // A different number of channels is no misfit; check compares height and width, and the master
    // is converted to the frame's channels later.
    EXPECT_EQ(Calibration({}, grey(960, 1280, 0.5f)).check({960, 1280, 3}), "");
    EXPECT_EQ(Calibration(colour(960, 1280, 0.1f, 0.1f, 0.1f), {}, {}, true).check({960, 1280, 1}), "");

    // Channels are in BGR order, so this is pure red and its grey value is red's luminance weight,
    // 0.299.
    const cv::Mat a = colour(2, 2, 0.0f, 0.0f, 1.0f);
    const cv::Mat g = Calibration::_adapt(a, {2, 2, 1});
    EXPECT_EQ(g.channels(), 1);
    EXPECT_NEAR(g.at<float>(0, 0), 0.299f, 1e-6);
    const cv::Mat m = grey(2, 2, 0.3f);
    EXPECT_EQ(Calibration::_adapt(m, {2, 2, 1}).data, m.data);  // the master itself
    const cv::Mat c3 = Calibration::_adapt(m, {2, 2, 3});
    EXPECT_EQ(c3.channels(), 3);
    EXPECT_EQ(c3.at<cv::Vec3f>(1, 1), cv::Vec3f(0.3f, 0.3f, 0.3f));
    EXPECT_TRUE(Calibration::_adapt(cv::Mat(), {2, 2, 1}).empty());

    // A colour dark on a Bayer mosaic is subtracted as its luminance.
    Calibration cd(colour(2, 2, 0.1f, 0.1f, 0.1f), {}, {}, true);
    EXPECT_NEAR(cd.apply(grey(2, 2, 0.5f)).at<float>(0, 1), 0.4f, 1e-6);
    // A grey flat on colour frames acts on all three channels.
    cv::Mat gf = grey(4, 4, 0.6f);
    // The constant flat gives gain 1, so the colour frame must come out unchanged in its first and
    // last channels.
    Calibration cf({}, gf);
    const cv::Mat out = cf.apply(colour(4, 4, 0.2f, 0.4f, 0.6f));
    EXPECT_NEAR(out.at<cv::Vec3f>(2, 2)[0], 0.2f, 1e-6);
    EXPECT_NEAR(out.at<cv::Vec3f>(2, 2)[2], 0.6f, 1e-6);
}

TEST(Calibration, ApplyMisfit_BareSizeText)
{
    Calibration c(grey(960, 1280, 0.1f));
    EXPECT_EQ(size_message([&] { c.apply(grey(480, 640, 0.5f)); }), "tamaño 1280×960 en lugar de 640×480");
    // Nothing was stored: the next frame fails alike.
    EXPECT_EQ(size_message([&] { c.apply(grey(480, 640, 0.5f)); }), "tamaño 1280×960 en lugar de 640×480");
}

TEST(Calibration, FrameUnchanged_RepeatableResult)
{
    cv::Mat flat = grey(8, 8, 0.5f);
    // The dip makes the flat uneven, so the comparison covers a gain that is not 1 everywhere.
    flat.at<float>(3, 3) = 0.3f;
    Calibration c(grey(8, 8, 0.05f), flat);
    const cv::Mat f = grey(8, 8, 0.4f);
    const cv::Mat before = f.clone();
    const cv::Mat a = c.apply(f), b = c.apply(f);
    EXPECT_EQ(cv::norm(f, before, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
}

TEST(Calibration, Prepared_CachedPerShape)
{
    Calibration c(grey(4, 6, 0.1f), grey(4, 6, 0.6f));
    const auto p1 = c._prepared({4, 6, 1});
    const auto p2 = c._prepared({4, 6, 1});
    // Equal pointers prove the second call reused the stored result. The channel count is part of
    // the key, so the same height and width with three channels gets its own entry.
    EXPECT_EQ(p1.get(), p2.get());
    const auto p3 = c._prepared({4, 6, 3});
    EXPECT_NE(p1.get(), p3.get());
    EXPECT_EQ(p3->gain.channels(), 3);
    EXPECT_EQ(p3->dark.channels(), 3);
    // A constant flat gives gain 1 everywhere (the blur keeps it constant).
    double lo, hi;
    cv::minMaxLoc(p1->gain, &lo, &hi);
    EXPECT_NEAR(lo, 1.0, 1e-6);
    EXPECT_NEAR(hi, 1.0, 1e-6);
    EXPECT_EQ(p1->dark.data, c.dark.data);  // a fitting master is used, not copied
}

TEST(Calibration, Prepared_NoFlatOrNoDark)
{
    // An empty Mat is how a prepared pair says that there is no gain or no dark to apply.
    EXPECT_TRUE(Calibration(grey(2, 2, 0.1f))._prepared({2, 2, 1})->gain.empty());
    EXPECT_TRUE(Calibration({}, grey(2, 2, 0.5f))._prepared({2, 2, 1})->dark.empty());
}

TEST(Calibration, BayerFlat_EachCellPositionNormalised)
{
    // One of the four cell positions is twice as bright as the others, like a colour filter that
    // passes more light. A single level of 0.4 for the whole flat would give it gain 0.5 and shift
    // the colours; with a level per position, every gain is 1.
    cv::Mat flat(6, 8, CV_32F, cv::Scalar(0.4f));
    for (int y = 0; y < 6; y += 2)
        for (int x = 0; x < 8; x += 2)
            flat.at<float>(y, x) = 0.8f;
    const auto p = Calibration({}, flat, {}, true)._prepared({6, 8, 1});
    double lo, hi;
    cv::minMaxLoc(p->gain, &lo, &hi);
    EXPECT_FLOAT_EQ(static_cast<float>(lo), 1.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(hi), 1.0f);
}

TEST(Calibration, GainRule_TableOfLevels)
{
    // One Bayer group (positions (0,0)) holds the probes; the rest stays 1.
    struct Case {
        float ratio;
        float gain;
    };
    // The gain is the reference level over the probe, kept within limits: ratio 0.1 would give 10
    // but is held at 5, ratio 6 would give 0.167 but is raised to 0.2, and 3 gives 1/3 untouched.
    // At 0.04 the expected gain is 1: so dark a pixel is left alone instead of amplified.
    for (const Case c : {Case{0.04f, 1.0f}, Case{0.1f, 5.0f}, Case{3.0f, 1.0f / 3.0f}, Case{6.0f, 0.2f},
                         Case{1.0f, 1.0f}}) {
        // A 20 x 20 flat has 100 samples at each cell position, so the other 99 hold the group's
        // median at 0.1 whatever the probe is.
        cv::Mat flat(20, 20, CV_32F, cv::Scalar(0.5f));
        for (int y = 0; y < 20; y += 2)
            for (int x = 0; x < 20; x += 2)
                if (y || x)
                    flat.at<float>(y, x) = 0.1f;
        flat.at<float>(0, 0) = 0.1f * c.ratio;  // the group's reference level is 0.1
        const auto p = Calibration({}, flat, {}, true)._prepared({20, 20, 1});
        EXPECT_NEAR(p->gain.at<float>(0, 0), c.gain, 1e-5) << c.ratio;
        EXPECT_NEAR(p->gain.at<float>(1, 1), 1.0f, 1e-6);
    }
}

TEST(Calibration, FlatDarkEqualToFlat_GainOne)
{
    // The flat minus its flat-dark is zero everywhere, which leaves no level to divide by; the
    // gain must then be exactly 1, not infinite or NaN.
    const cv::Mat f = grey(5, 5, 0.3f);
    const auto p = Calibration({}, f, f.clone())._prepared({5, 5, 1});
    double lo, hi;
    cv::minMaxLoc(p->gain, &lo, &hi);
    EXPECT_EQ(lo, 1.0);
    EXPECT_EQ(hi, 1.0);
}

TEST(Calibration, ColourFlat_PerChannelNoTint)
{
    // Each channel is divided into its own level. One shared level of 0.5 would give gains of 2.5,
    // 1 and 0.625 and tint the frame.
    const auto p = Calibration({}, colour(6, 6, 0.2f, 0.5f, 0.8f))._prepared({6, 6, 3});
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(p->gain.at<cv::Vec3f>(3, 3)[c], 1.0f, 1e-6);
}

TEST(Calibration, ConcurrentFirstUse_SameResult)
{
    cv::Mat flat(64, 64, CV_32F);
    cv::randu(flat, 0.3, 0.9);
    Calibration c(grey(64, 64, 0.01f), flat);
    const cv::Mat f = grey(64, 64, 0.5f);
    // The reference comes from a second object, so that c has prepared nothing yet when the
    // threads start and they compete for its first preparation.
    const cv::Mat want = Calibration(grey(64, 64, 0.01f), flat).apply(f);
    std::atomic<int> bad{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&] {
            // Repeated calls cover both the first preparation and later use of the stored one; the
            // result must match to the last bit. The counter is atomic because all eight threads
            // may raise it.
            for (int k = 0; k < 50; ++k)
                if (cv::norm(c.apply(f), want, cv::NORM_INF) != 0.0)
                    ++bad;
        });
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

// The least a FrameSource needs to exist: frames are empty, since source_raw_shape is tested on
// the size and colour flags alone.
struct FakeSource : FrameSource {
    bool bayer = false;
    bool is_bayer() const override { return bayer; }
    cv::Mat get_frame(int) const override { return {}; }
    cv::Mat get_raw_frame(int) const override { return {}; }
    std::string info() const override { return {}; }
};

TEST(Calibration, SourceRawShape_BayerFirst)
{
    FakeSource s;
    s.width = 1280;
    s.height = 960;
    s.is_color = true;
    // Both flags are set: a Bayer source delivers colour, but its raw frame is a one-channel
    // mosaic, so bayer has to be tested before is_color.
    s.bayer = true;
    EXPECT_EQ(source_raw_shape(s), (FrameShape{960, 1280, 1}));
    s.bayer = false;
    EXPECT_EQ(source_raw_shape(s), (FrameShape{960, 1280, 3}));
    s.is_color = false;
    EXPECT_EQ(source_raw_shape(s), (FrameShape{960, 1280, 1}));
}

}  // namespace
}  // namespace brennic::sources
