#include "sources/frame_source.h"

namespace brennic::sources {

FrameSource::~FrameSource() = default;

std::shared_ptr<const Calibration> FrameSource::calib() const
{
    std::lock_guard lock(calib_mutex_);
    return calib_;
}

void FrameSource::set_calib(std::shared_ptr<const Calibration> c)
{
    std::lock_guard lock(calib_mutex_);
    calib_ = std::move(c);
}

}  // namespace brennic::sources
