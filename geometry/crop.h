#pragma once
// Output crop and the final output view (orientation, then crop).
// Pure functions, safe on any thread; nothing here changes the stack.
#include "geometry/types.h"

#include <opencv2/core.hpp>

#include <optional>

namespace brennic::geometry {

// Box (x0, y0, x1, y1) on the oriented image of `shape`, or none for no
// crop. A disc box is a square centred on the disc and may reach outside the
// image; a manual box always lies inside and is at least 8 px each way.
// `disc` is in pixels of the oriented image.
std::optional<RegionRect> crop_box(ImageShape shape, const std::optional<CropSpec>& crop,
                                   const std::optional<Disc>& disc = std::nullopt);

// The box cut out of img, black where it leaves the image; img itself with no
// box. The result may share pixels with img and is read-only for callers.
cv::Mat apply_crop(const cv::Mat& img, const std::optional<RegionRect>& box);

// The oriented and cropped view of an image of the stack's full size. `disc`
// is the stack's disc in full-size stack pixels: the processing passes its
// `_disc0` when it has that key (even when it is none), else `_disc`.
cv::Mat output_view(const cv::Mat& img, ImageShape stack_shape, const std::optional<OrientSpec>& orient,
                    const std::optional<CropSpec>& crop, const std::optional<Disc>& disc);

// The stack's disc (full-size stack pixels) in pixels of what output_view
// makes from the stack: oriented, then moved by the crop box's corner; none
// stays none.
std::optional<Disc> output_disc(const std::optional<Disc>& disc, ImageShape stack_shape,
                                const std::optional<OrientSpec>& orient, const std::optional<CropSpec>& crop);

// Height and width of what output_view makes from an image of stack_shape.
ImageShape output_shape(ImageShape stack_shape, const std::optional<OrientSpec>& orient,
                        const std::optional<CropSpec>& crop, const std::optional<Disc>& disc);

}  // namespace brennic::geometry
