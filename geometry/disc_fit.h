#pragma once
// Finding the solar disc: rough detection, sub-pixel limb fits, the sky level
// and the brightness test that every public fit ends with, the circle through
// clicked limb points and the disc of a zone stack.
//
// Images are float32, grey H x W or colour H x W x 3 (B, G, R); the value
// range is free (stacks may exceed 1). A Disc is in pixels of the image
// passed. No result means that no limb is in view; these functions throw
// nothing of their own. Nothing keeps state except the radius-map cache
// (thread-safe), so every function may run on any thread at once.
#include "geometry/types.h"

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

namespace brennic::geometry {

// Quick, coarse disc on a copy reduced to at most 800 px: biggest region
// above sky + frac x (bright - sky); centre of its outline's area and the
// radius of a circle of the same area.
std::optional<Disc> detect_disc(const cv::Mat& img, double frac = 0.5);

// Sky background of a grey image: 3rd percentile of a copy reduced to at
// most 400 px and blurred.
double disc_sky_level(const cv::Mat& gray);

// Whether `disc` outlines a really bright disc in `img` (grey or colour):
// inside clearly brighter than the ring just outside, centre not dark.
bool disc_is_bright(const cv::Mat& img, const std::optional<Disc>& disc);
// The same test on an image that covers only part of its frame (a mosaic):
// pixels where covered (8-bit, the image's size) is 0 are not measured, so
// uncovered ground counts neither as sky nor as a dark centre.
bool disc_is_bright(const cv::Mat& img, const std::optional<Disc>& disc, const cv::Mat& covered);

// Whole-disc limb fit at full resolution with outlier rejection, followed
// by the brightness test. Used for the full-disc radius (frac 0.3) and the
// prominence-layer alignment (frac 0.75).
std::optional<Disc> fit_disc_circle(const cv::Mat& img, double frac = 0.5);
// The same without the brightness test; falls back to the rough detection
// when the refinement cannot run.
std::optional<Disc> raw_fit_disc_circle(const cv::Mat& img, double frac = 0.5);

// The main disc finder: a limb fit that drops frame-edge points and demands
// a clean circle whose visible arc spans at least min_arc degrees, followed
// by the brightness test.
std::optional<Disc> fit_disc_checked(const cv::Mat& img, double frac = 0.3, double min_arc = 35.0);
// The same without the brightness test.
std::optional<Disc> raw_fit_disc_checked(const cv::Mat& img, double frac = 0.3, double min_arc = 35.0);
// The checked fit of an image that covers only part of its frame (a mosaic):
// outline along pixels where covered (8-bit, the image's size) is 0 is not
// limb either, so a partial disc is fitted from its visible arc alone. The
// default arc is the one a zone stack's refit demands.
std::optional<Disc> fit_disc_covered(const cv::Mat& img, const cv::Mat& covered, double frac = 0.3,
                                     double min_arc = 8.0);

// Algebraic least-squares circle through three or more limb points; none for
// fewer points, non-finite input or a radius below 10 px.
std::optional<Disc> circle_from_points(const std::vector<cv::Point2d>& pts);

// The disc of a zone stack in stack pixels: the frame disc mapped into the
// zone (corner (roi.x0, roi.y0), enlargement `scale`), moved across the
// visible arc onto the limb that a refit of the stack finds when it agrees
// within 4 % of R. None when the limb does not cross the zone.
std::optional<Disc> zone_disc_for_stack(const cv::Mat& stack, const std::optional<Disc>& disc_frame,
                                        const std::optional<RegionRect>& roi, double scale);

}  // namespace brennic::geometry
