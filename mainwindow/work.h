#pragma once
// What the current observation is: its source, the quality marks, the
// stack and what was made of it, and the counters that tell what is unsaved.
// No widget lives here; the pages show this state and change it.
#include "geometry/types.h"
#include "mainwindow/zone_plan.h"

#include <opencv2/core.hpp>

#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brennic::sources {
class FrameSource;
}

namespace brennic::mainwindow {

// Where the current stack came from; set with every stack installed. By
// default it is the open source (`ser`): its recording names and titles the
// work. A still image, a mosaic or a reopened session carries its own.
struct StackOrigin {
    bool from_source = true;
    QString path;   // not from the source: the image, or a session's recorded source; empty for a mosaic
    QString title;  // what the window title names
    QString info;   // the source label's text; a saved session keeps it
};

struct Work {
    std::shared_ptr<sources::FrameSource> ser;
    // Quality marks of the source's frames.
    std::optional<std::vector<double>> quality;
    std::optional<std::vector<double>> quality_raw;
    std::optional<std::vector<bool>> bad_auto;
    std::set<int> bad_manual;
    std::optional<std::vector<bool>> bad;
    // The analysis region, and the one the last quality run used.
    std::optional<geometry::RegionRect> roi;
    std::optional<geometry::RegionRect> _quality_roi_saved;
    // A new source or session: no frame is graded or marked, no region drawn.
    void forget_marks()
    {
        quality.reset();
        quality_raw.reset();
        bad_auto.reset();
        bad.reset();
        bad_manual.clear();
        roi.reset();
    }

    cv::Mat stack;                  // empty = none; may exceed 1 up to the stack headroom
    cv::Mat processed;              // empty = none
    cv::Mat _stack_cover;           // of a mosaic stack: where its panels lie; empty = everywhere
    std::optional<ZonePlan> _zone;  // of the current stack; none = whole frame
    QString _stack_tag;
    StackOrigin _stack_origin;
    std::optional<geometry::Disc> _disc;
    bool _disc_manual = false;
    bool _nodisc = false;
    geometry::OrientSpec _orient;
    geometry::CropSpec _crop;
    // The prominence layer and the image it was made from.
    cv::Mat _prom_src;
    cv::Mat _prom;
    std::map<std::string, cv::Mat> _cal;        // by calibration kind; empty = none
    std::map<std::string, QString> _cal_label;  // by calibration kind

    // Versions: of the processing parameters, of the processed image on
    // hand, and of what was last saved.
    int _params_ver = 0;
    int _processed_ver = -1;
    int _saved_ver = -1;

    // The name stem of the work session this work came from.
    QString _session_stem;
};

}  // namespace brennic::mainwindow
