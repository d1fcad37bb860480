// The layout's graph step on given registrations, and the checks that
// come before any image work.
#include "batch/mosaic.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brennic::batch {
namespace {

// Registrations use the 2 × 3 form, without the homogeneous last row that the placed matrices
// have.
cv::Matx23d shift(double tx, double ty) { return {1, 0, tx, 0, 1, ty}; }

// Registrations of every pair i < j of n panels: none except the links given.
struct Link {
    // i must be below j, since only such pairs are looked up; n is the inlier count, and M maps
    // panel j onto panel i.
    int i, j, n;
    cv::Matx23d M;
};
// The results carry no panel indices, so their position identifies the pair. For three panels the
// order is (0, 1), (0, 2), (1, 2), and changing these loops would attach links to the wrong
// panels.
std::vector<PairResult> registrations(int n, const std::vector<Link>& links)
{
    std::vector<PairResult> regs;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            // A pair without a link keeps the default result, which has no matrix.
            PairResult r;
            for (const Link& l : links)
                if (l.i == i && l.j == j)
                    r = {l.M, l.n};
            regs.push_back(r);
        }
    return regs;
}

void expect_matrix_eq(const cv::Matx33d& a, const cv::Matx33d& b)
{
    for (int k = 0; k < 9; ++k)
        EXPECT_DOUBLE_EQ(a.val[k], b.val[k]) << k;
}

// Runs the graph steps in their required order: accept the pairs, total the inliers per panel,
// choose the reference, then place. The accepted links are copied out before placing, so the
// caller has them for comparison.
Placement layout(int n, const std::vector<Link>& links, PairMap* map = nullptr)
{
    const PairMap pairs = accept_pairs(registrations(n, links), n, 1.0);
    if (map)
        *map = pairs;
    const std::vector<std::string> names = panel_names({}, n);
    return place_panels(pairs, n, choose_reference(inlier_totals(pairs, n)), names);
}

TEST(MosaicLayout, InlierCount_TwentyAcceptedNineteenNot)
{
    // The threshold is 20 inliers, inclusive: the link with 19 vanishes and pair (1, 2) never had
    // one.
    const PairMap pairs =
        accept_pairs(registrations(3, {{0, 1, 19, shift(5, 0)}, {0, 2, 20, shift(0, 5)}}), 3, 1.0);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].i, 0);
    // Each accepted pair gives two neighbouring entries, the link itself and then its reverse with
    // the inverse matrix and the same count. Other tests rely on this order when they index the
    // map.
    EXPECT_EQ(pairs[0].j, 2);
    EXPECT_EQ(pairs[1].i, 2);
    EXPECT_EQ(pairs[1].j, 0);
    expect_matrix_eq(pairs[1].M, pairs[0].M.inv());
    EXPECT_EQ(pairs[1].ninl, 20);
}

TEST(MosaicLayout, DetectionScale_TranslationScaledBack)
{
    // Registration was done at half size. Rotation and scale have no unit and stay as they are,
    // while the translation is divided by 0.5: 10 becomes 20 and -4 becomes -8.
    const cv::Matx23d M(0.98, -0.05, 10, 0.05, 0.98, -4);
    const PairMap pairs = accept_pairs(registrations(2, {{0, 1, 30, M}}), 2, 0.5);
    ASSERT_EQ(pairs.size(), 2u);
    const cv::Matx33d& Mf = pairs[0].M;
    EXPECT_DOUBLE_EQ(Mf(0, 0), 0.98);
    EXPECT_DOUBLE_EQ(Mf(0, 1), -0.05);
    EXPECT_DOUBLE_EQ(Mf(0, 2), 20.0);
    EXPECT_DOUBLE_EQ(Mf(1, 2), -8.0);
}

TEST(MosaicLayout, TwoPanels_ReferenceZeroAndItsMatrix)
{
    PairMap map;
    // Both panels total 25 inliers, and the tie goes to index 0. Panel 1 then takes its link's
    // matrix directly, as the reference has the identity.
    const Placement pl = layout(2, {{0, 1, 25, shift(300, 10)}}, &map);
    EXPECT_EQ(pl.ref, 0);
    EXPECT_EQ(pl.order, (std::vector<int>{0, 1}));
    expect_matrix_eq(pl.T[1], map[0].M);
}

TEST(MosaicLayout, Chain_MiddleIsReferenceAndTiesKeepTheEarlierLink)
{
    struct Case {
        int n01, n12;
        std::vector<int> order;
    };
    // The middle panel has the sum of both links, such as 50 + 40 = 90 against 50 and 40, so it is
    // the reference. The stronger link is placed first; with 40 and 40 the earlier one wins.
    for (const Case& c : {Case{40, 40, {1, 0, 2}}, Case{50, 40, {1, 0, 2}}, Case{30, 40, {1, 2, 0}}}) {
        PairMap map;
        const Placement pl = layout(3, {{0, 1, c.n01, shift(-500, 3)}, {1, 2, c.n12, shift(480, -2)}}, &map);
        EXPECT_EQ(pl.ref, 1);
        EXPECT_EQ(pl.order, c.order);
        expect_matrix_eq(pl.T[0], map[1].M);  // under (1, 0)
        expect_matrix_eq(pl.T[2], map[2].M);  // under (1, 2)
    }
}

TEST(MosaicLayout, LongChain_LastPanelThroughItsNeighbour)
{
    PairMap map;
    // The totals are 60, 100, 70 and 30, which makes panel 1 the reference. Panel 3 has no link to
    // it and must wait until panel 2 is placed.
    const Placement pl =
        layout(4, {{0, 1, 60, shift(-400, 0)}, {1, 2, 40, shift(400, 5)}, {2, 3, 30, shift(390, -5)}}, &map);
    EXPECT_EQ(pl.ref, 1);
    EXPECT_EQ(pl.order, (std::vector<int>{1, 0, 2, 3}));
    const PairLink* m23 = nullptr;
    // The link is searched by its indices, so this check does not depend on its position in the
    // map.
    for (const PairLink& p : map)
        if (p.i == 2 && p.j == 3)
            m23 = &p;
    ASSERT_TRUE(m23);
    expect_matrix_eq(pl.T[3], pl.T[2] * m23->M);
    // The two shifts add up along the chain: 400 + 390.
    EXPECT_DOUBLE_EQ(pl.T[3](0, 2), 790.0);
}

TEST(MosaicLayout, EqualTotals_LowestIndexIsReference)
{
    EXPECT_EQ(choose_reference({30, 45, 45, 10}), 1);
    // With no links at all the first panel is still chosen, so placing has a start and can name
    // the others as unplaced.
    EXPECT_EQ(choose_reference({0, 0, 0}), 0);
}

TEST(MosaicLayout, Unplaced_PanelsNamedInIndexOrder)
{
    struct Case {
        std::vector<Link> links;
        std::string named;
    };
    // In the second case panels 3 and 4 are linked to each other but not to the reference, so both
    // are named. In the third, the link with 19 inliers is dropped and panel 4 joins through panel
    // 2, which leaves only panel 3.
    for (const Case& c :
         {Case{{}, "panel 2, panel 3, panel 4"},
          Case{{{0, 1, 30, shift(1, 0)}, {2, 3, 25, shift(2, 0)}}, "panel 3, panel 4"},
          Case{{{0, 1, 30, shift(1, 0)}, {2, 3, 19, shift(2, 0)}, {1, 3, 22, shift(0, 1)}}, "panel 3"}}) {
        try {
            // Placing must throw; reaching the next statement is itself the failure.
            layout(4, c.links);
            ADD_FAILURE() << c.named;
        } catch (const UserError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "No se ha podido encajar: " + c.named +
                          ". Los paneles deben solaparse al menos un 20–30 % y tener detalles comunes "
                          "(filamentos, fáculas, manchas).");
        }
    }
}

TEST(MosaicLayout, FewerThanTwoPanels_FailsBeforeAnyProgress)
{
    std::vector<std::string> texts;
    const ProgressFn rec = [&](double, const std::string& t) { texts.push_back(t); };
    for (const std::vector<cv::Mat>& tiles :
         {std::vector<cv::Mat>{}, std::vector<cv::Mat>{cv::Mat(50, 50, CV_32F, cv::Scalar(0.5))}}) {
        // The token is already cancelled, yet the error is expected: the panel count is checked
        // before cancellation.
        CancelToken cancel;
        cancel.set();
        try {
            build_mosaic(tiles, {}, rec, cancel, 1);
            ADD_FAILURE();
        } catch (const UserError& e) {
            EXPECT_EQ(std::string(e.what()), "Hacen falta al menos dos paneles.");
        }
    }
    EXPECT_TRUE(texts.empty());
}

TEST(MosaicLayout, CancelBeforeStart_NoneAndNoProgress)
{
    std::vector<std::string> texts;
    const ProgressFn rec = [&](double, const std::string& t) { texts.push_back(t); };
    CancelToken cancel;
    cancel.set();
    // Three panels pass the count check, so here the cancelled token decides and the result is
    // empty. Without it these flat panels would have nothing to register.
    const std::vector<cv::Mat> tiles(3, cv::Mat(60, 80, CV_32F, cv::Scalar(0.5)));
    for (int workers : {1, 4})
        EXPECT_FALSE(build_mosaic(tiles, {}, rec, cancel, workers));
    EXPECT_TRUE(texts.empty());
}

TEST(MosaicLayout, PanelNames_DefaultsCountFromOne)
{
    // Names are generated only for the empty list, numbered from 1 although indices start at 0;
    // given names pass unchanged.
    EXPECT_EQ(panel_names({}, 3), (std::vector<std::string>{"panel 1", "panel 2", "panel 3"}));
    EXPECT_EQ(panel_names({"a", "b"}, 2), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace brennic::batch
