#pragma once
// Synthetic mosaics with a known truth: one large image of a limb-darkened
// solar disc with band-limited texture (cells and dark filaments), and
// panels cut from it by known similarity transforms, each with its own gain,
// gradient and noise.
#include <opencv2/core.hpp>

#include <vector>

namespace brennic::batch::testing {

struct SourceSpec {
    cv::Size size{2400, 2000};
    cv::Point2d centre{1200, 1000};
    double R = 1050;
    double level = 0.8;  // disc centre above the sky
    double sky = 0.02;
    unsigned seed = 1;
};

// Grey float32 source image.
cv::Mat make_source(const SourceSpec& s);

// One panel: its centre lands on `at` of the source, turned by angle_deg
// (counter-clockwise in the image as seen, about its centre).
struct PanelCut {
    cv::Size size;
    cv::Point2d at;
    double angle_deg = 0;
    double gain = 1;
    double grad_x = 0, grad_y = 0;  // relative change across the panel
    double noise = 0.004;
    unsigned seed = 1;
    double vignette = 0;  // relative darkening at the corners, growing as r squared
};

// Maps panel pixels (x, y, 1) to source pixels.
cv::Matx33d panel_to_source(const PanelCut& c);

// The panel, grey or (colour) B, G, R with fixed channel weights.
cv::Mat cut_panel(const cv::Mat& source, const PanelCut& c, bool colour);

struct MosaicFixture {
    SourceSpec scene;
    cv::Mat source;
    std::vector<PanelCut> cuts;
    std::vector<cv::Mat> panels;
    int centre = 0;  // the panel that overlaps all others
};

// Five panels of 800 to 1000 px in a cross on a 2400 x 2000 source: the
// centre panel (index 2) overlaps the four others by 30-40 %; rotations up
// to 5 degrees, gains 0.8 to 1.25, gentle gradients on the outer panels.
MosaicFixture cross_mosaic(bool colour);

// cols x rows panels of one size at the given overlap, cut from a source
// just large enough; no rotation; gains and gradients vary a little; every
// panel darkened by `vignette` at its corners.
MosaicFixture grid_mosaic(int cols, int rows, cv::Size panel, double overlap, bool colour,
                          double vignette = 0);

}  // namespace brennic::batch::testing
