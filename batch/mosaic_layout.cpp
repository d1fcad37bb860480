/*
 * Turns pairwise fits into one matrix per panel. The accepted fits become links in both
 * directions, their inlier counts elect a reference, and placement then grows outwards from that
 * panel, multiplying matrices along the way. Nothing is shared between the steps except the link
 * list, whose order settles ties.
 */
#include "batch/mosaic_layout.h"

#include "core/errors.h"

#include <algorithm>

namespace brennic::batch {

std::vector<std::string> panel_names(const std::vector<std::string>& names, int n)
{
    if (!names.empty())
        return names;
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back("panel " + std::to_string(i + 1));
    return out;
}

PairMap accept_pairs(const std::vector<PairResult>& regs, int n, double sc)
{
    const cv::Matx33d S(sc, 0.0, 0.0, 0.0, sc, 0.0, 0.0, 0.0, 1.0);
    const cv::Matx33d Sinv = S.inv();
    PairMap pairs;
    std::size_t k = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j, ++k) {
            // k advances in the loop header, so a skipped pair still uses up its entry; at()
            // throws when regs is too short.
            const PairResult& r = regs.at(k);
            if (!r.M || r.n < MOSAIC_MIN_INLIERS)
                continue;
            // Scales down, registers, scales back up: with sc = 0.5 a shift of 10 becomes 20.
            const cv::Matx33d Mf = Sinv * h3(*r.M) * S;
            pairs.push_back({i, j, Mf, r.n});
            pairs.push_back({j, i, Mf.inv(), r.n});
        }
    return pairs;
}

std::vector<int> inlier_totals(const PairMap& pairs, int n)
{
    std::vector<int> deg(std::size_t(n), 0);
    // Adding at p.i alone suffices, because the mirrored link credits the other panel.
    for (const PairLink& p : pairs)
        deg[std::size_t(p.i)] += p.ninl;
    return deg;
}

int choose_reference(const std::vector<int>& deg)
{
    return int(std::max_element(deg.begin(), deg.end()) - deg.begin());
}

Placement place_panels(const PairMap& pairs, int n, int ref, const std::vector<std::string>& names)
{
    Placement pl;
    pl.ref = ref;
    pl.T.assign(std::size_t(n), cv::Matx33d::eye());
    std::vector<bool> placed(std::size_t(n), false);
    placed[std::size_t(ref)] = true;
    pl.order.push_back(ref);
    while (int(pl.order.size()) < n) {
        const PairLink* best = nullptr;
        for (const PairLink& p : pairs)
            if (placed[std::size_t(p.i)] && !placed[std::size_t(p.j)] && (!best || p.ninl > best->ninl))
                best = &p;
        if (!best) {
            std::string missing;
            for (int k = 0; k < n; ++k)
                if (!placed[std::size_t(k)])
                    missing += (missing.empty() ? "" : ", ") + names[std::size_t(k)];
            throw UserError("No se ha podido encajar: " + missing +
                            ". Los paneles deben solaparse al menos un 20–30 % y tener detalles "
                            "comunes (filamentos, fáculas, manchas).");
        }
        // Panel i is already placed, so its T is final: j goes to i, then to the reference.
        pl.T[std::size_t(best->j)] = pl.T[std::size_t(best->i)] * best->M;
        placed[std::size_t(best->j)] = true;
        pl.order.push_back(best->j);
    }
    return pl;
}

}  // namespace brennic::batch
