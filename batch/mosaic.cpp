#include "batch/mosaic.h"

#include "batch/mosaic_pool.h"
#include "core/cv_threads.h"
#include "core/errors.h"
#include "sources/pixels.h"

#include <algorithm>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brennic::batch {

namespace {

// The searches' pyramids, freed, would otherwise stay resident in the heap
// under the canvas stage's images.
void release_free_memory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Pairs i < j, i ascending, then j.
std::vector<std::pair<int, int>> all_pairs(int n)
{
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            out.emplace_back(i, j);
    return out;
}

}  // namespace

std::optional<MosaicLayout> mosaic_layout(const std::vector<cv::Mat>& tiles,
                                          const std::vector<std::string>& names, const ProgressFn& progress,
                                          const CancelToken& cancel, int workers)
{
    const int n = int(tiles.size());
    if (n < 2)
        throw UserError("Hacen falta al menos dos paneles.");
    MosaicLayout lay;
    lay.names = panel_names(names, n);
    // A short list of names is completed with the default ones.
    for (int i = int(lay.names.size()); i < n; ++i)
        lay.names.push_back("panel " + std::to_string(i + 1));
    if (cancel.is_set())
        return std::nullopt;

    lay.color = std::all_of(tiles.begin(), tiles.end(), [](const cv::Mat& t) { return t.channels() == 3; });
    int big = 0;
    for (const cv::Mat& t : tiles) {
        cv::Mat f = t;
        if (t.depth() != CV_32F)
            t.convertTo(f, CV_32F);
        const cv::Mat g = sources::to_gray(f);
        lay.tiles.push_back(lay.color ? f : g);
        lay.grays.push_back(g);
        big = std::max({big, g.rows, g.cols});
    }
    lay.sc = std::min(1.0, 1800.0 / double(big));

    // The detail images are small and go on the pool. A search holds its
    // doubled image's pyramids, about 0.4 GB for a 1800 px detail image, so
    // the searches run one at a time on this thread, each on the workers'
    // threads through OpenCV's own loops (the same keypoints and descriptors
    // as on one): a few at once would need that many times the memory, and
    // their freed pyramids would stay in the pool threads' heaps.
    std::optional<std::vector<cv::Mat>> details = run_in_order<cv::Mat>(
        n, [&](int i) { return mosaic_detail(lay.grays[std::size_t(i)], lay.sc); }, [](int) {}, cancel, workers);
    if (!details)
        return std::nullopt;
    std::optional<std::vector<PanelFeatures>> feats;
    {
        const CvThreadsHere threads(workers);
        feats = run_in_order<PanelFeatures>(
            n, [&](int i) { return mosaic_features((*details)[std::size_t(i)]); },
            [&](int i) {
                report(progress, 0.05 + 0.3 * double(i) / double(n),
                       "Buscando detalles en " + lay.names[std::size_t(i)]);
            },
            cancel, 1);
    }
    release_free_memory();
    if (!feats)
        return std::nullopt;

    const std::vector<std::pair<int, int>> ij = all_pairs(n);
    const int tot = int(ij.size());
    std::optional<std::vector<PairResult>> regs = run_in_order<PairResult>(
        tot,
        [&](int k) {
            const auto [i, j] = ij[std::size_t(k)];
            return mosaic_pair((*feats)[std::size_t(i)], (*feats)[std::size_t(j)]);
        },
        [&](int k) {
            report(progress, 0.35 + 0.25 * double(k + 1) / double(tot),
                   "Comparando paneles (" + std::to_string(k + 1) + "/" + std::to_string(tot) + ")");
        },
        cancel, workers);
    if (!regs)
        return std::nullopt;

    lay.pairs = accept_pairs(*regs, n, lay.sc);
    const int ref = choose_reference(inlier_totals(lay.pairs, n));
    lay.placement = place_panels(lay.pairs, n, ref, lay.names);
    return lay;
}

std::optional<MosaicResult> build_mosaic(const std::vector<cv::Mat>& tiles,
                                         const std::vector<std::string>& names, const ProgressFn& progress,
                                         const CancelToken& cancel, int workers)
{
    CvSingleThreadGuard single_thread;
    std::optional<MosaicLayout> lay = mosaic_layout(tiles, names, progress, cancel, workers);
    if (!lay)
        return std::nullopt;
    std::optional<Canvas> canvas =
        make_canvas(lay->tiles, lay->placement.T, lay->names, progress, cancel, workers, true);
    if (!canvas)
        return std::nullopt;
    // Past the warps the call runs to its end: the rest is quick.
    lay->tiles.clear();
    lay->grays.clear();
    return equalise_and_blend(*canvas, lay->placement, lay->names, progress, workers);
}

}  // namespace brennic::batch
