/*
 * Hands its arguments unchanged to processing::process_image; the qualifier keeps it from calling
 * itself.
 */
#include "mainwindow/processing/pipeline_seam.h"

#include "processing/pipeline.h"

namespace brennic::mainwindow {

cv::Mat Pipeline::process_image(const cv::Mat& stack, const processing::ProcParams& p, const cv::Mat& lut)
{
    return processing::process_image(stack, p, lut);
}

}  // namespace brennic::mainwindow
