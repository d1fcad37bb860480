#pragma once
// The fields of the annotation step ("4 Anotación"): the annotator's page
// and view, and the annotation document waiting for its base.
#include "core/json.h"
#include "geometry/types.h"

#include <opencv2/core.hpp>

#include <optional>

class QComboBox;

namespace brennic::annotation {
class AnnotatorPage;
class AnnotView;
}  // namespace brennic::annotation

namespace brennic::mainwindow {

class MainWindow;

struct AnnotationStep {
    // The window the page belongs to; set once by its constructor.
    explicit AnnotationStep(MainWindow& window) : w(window) {}
    MainWindow& w;

    annotation::AnnotatorPage* annot = nullptr;   // page of step 4
    annotation::AnnotView* annot_view = nullptr;  // view of step 4, on the page's scene
    // The annotation document of an opened work session until the annotation
    // base puts it on the page (taken once, also when it fails).
    std::optional<Json> _pending_annot;
    // The last annotation base stopped because the user kept the annotations.
    bool _annot_declined = false;
    // The save page's size choice for the annotated image, when it exists.
    QComboBox* ann_size_cb = nullptr;

    // ---- helpers of this page only; the rest of the window through `w` ----
    bool _sync_annot_base();
    // The work's disc in pixels of the processed image `img`; none when the
    // work has no disc.
    std::optional<geometry::Disc> _work_disc_on(const cv::Mat& img) const;

    // The processed image with the annotation layer, float B, G, R in [0, 1]:
    // at full size, or at the save page's size choice. Needs the annotation
    // base in place (_sync_annot_base).
    cv::Mat _compose_annotated(bool full = false);
};

}  // namespace brennic::mainwindow
