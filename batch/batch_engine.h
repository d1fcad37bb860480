#pragma once
// The batch engine: the inputs of a folder in observation order, and the
// unattended grading, stacking and processing of each of them.
#include "core/progress.h"
#include "geometry/ephemeris.h"
#include "processing/params.h"
#include "sources/natural_key.h"
#include "stacking/types.h"

#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace brennic::batch {

// Calibration masters by kind ("dark", "flat", "flatdark"); an absent kind
// or an empty Mat is no master of that kind.
using CalibMasters = std::map<std::string, cv::Mat>;

// The settings of the template work, taken once on the GUI thread and only
// read afterwards by the one job that received it. `lut` and the masters are
// the window's arrays, shared (Mat headers) and never written; `params` and
// its orientation and crop are the snapshot's own.
struct BatchConfig {
    double pct = 100.0;  // 0 < pct <= 100: share of the frames stacked
    std::string method = "laplacia";  // or "gradient"
    bool auto_bad = false;
    std::optional<std::array<double, 4>> roi_rel;  // x0/W, y0/H, x1/W, y1/H
    bool zone = false;                             // true only with roi_rel
    double zone_scale = 1.0;
    int ap = 0;  // 0: global alignment only
    double max_shift = 10.0;
    double scale = 1.0;
    bool norm = false;
    bool weighted = false;
    int ref_k = 20;
    bool double_ref = false;
    processing::ProcParams params;
    cv::Mat lut;                  // palette table, empty for grey
    std::string template_name;    // "template": the template's last path component
    std::optional<CalibMasters> calib;
};

// Steps 0.25 (quality), 0.25..0.90 (stacking) and 0.92 ("Procesado…") of a
// pipeline run.
inline constexpr double PIPE_QUALITY_END = 0.25;
inline constexpr double PIPE_STACK_SPAN = 0.65;
inline constexpr double PIPE_PROCESS = 0.92;

// (stack, processed image, observation time) of one recording.
using BatchItem = std::tuple<cv::Mat, cv::Mat, std::optional<geometry::Instant>>;

// One recording graded, stacked and its disc found, ready for processing.
struct PreparedStack {
    cv::Mat stack;
    processing::ProcParams params;  // the snapshot's copy, disc keys completed
    std::optional<geometry::Instant> time;
};

// Everything of the per-video pipeline but the processing: open, calibrate,
// grade, select, stack, fit the disc and complete the parameters. Empty when
// cancelled during grading or stacking; failures are raised unchanged.
std::optional<PreparedStack> batch_prepare_stack(const std::string& path, const BatchConfig& cfg,
                                                 const ProgressFn& progress, const CancelToken& cancel);

// The per-video pipeline: the prepared stack processed at full size with
// the snapshot's palette. (stack, image, time), or empty when cancelled
// during grading or stacking; a cancel during processing is not observed.
std::optional<BatchItem> batch_process_ser(const std::string& path, const BatchConfig& cfg,
                                           const ProgressFn& progress, const CancelToken& cancel);

// The region of roi_rel in a W x H frame, sides rounded half to even.
std::optional<stacking::RegionRect> batch_region(const std::optional<std::array<double, 4>>& roi_rel, int W, int H);

// Frames kept of n at pct percent: max(1, min(n, round(n * pct / 100))).
int batch_keep_count(int n, double pct);
// Frames to stack, best first: the scores with the anomalous frames at 0.0,
// and their order with those frames left out, cut to k.
std::pair<std::vector<double>, std::vector<int>> batch_selection(const std::vector<double>& q,
                                                                 std::vector<bool> bad, int k);

using PipelineFn = std::function<std::optional<BatchItem>(const std::string& path, const BatchConfig& cfg,
                                                          const ProgressFn& progress,
                                                          const CancelToken& cancel)>;

struct BatchFormatRow {
    const char* label;
    const char* ext;
};

inline constexpr std::array<BatchFormatRow, 3> BATCH_FORMATS = {{
    {"PNG 16 bits", ".png"},
    {"TIFF 16 bits", ".tif"},
    {"JPEG 8 bits", ".jpg"},
}};

struct BatchOptions {
    std::string fmt = ".png";  // ".jpg" gives 8-bit images, anything else 16-bit
    bool raw = false;
    bool stamp = true;
    bool skip = true;
    std::optional<std::string> center;  // "first", "frame" or none
};

// Called with (input index from 0, input count, fraction of that input, text).
using BatchProgressFn = std::function<void(int i, int n, double frac, const std::string& text)>;
using BatchLogFn = std::function<void(const std::string& line)>;

// The stem of an input: its last path component without the extension; a
// folder keeps its whole name, as the window's autosave does (source_base).
std::string input_stem(const std::string& path);
// "0007_sol_0941" + ext: the number i + 1, at least four digits.
std::string output_name(int i, const std::string& stem, const std::string& ext);
// Seconds for the log, no decimals, halves to even.
std::string elapsed_text(double seconds);

// Processes `files` in order into `outdir` (created with its parents) and
// returns the paths of the images written or found done, in input order;
// the paths so far when cancelled. Inputs that are `outdir` or lie in it
// (is_run_output) and earlier runs' output folders (is_earlier_output) are
// left out before numbering, whoever listed them. One log line per input
// that was not interrupted; the failure of one input is logged and the run
// goes on.
std::vector<std::string> run_batch(const std::vector<std::string>& files, const std::string& outdir,
                                   const BatchConfig& cfg, const BatchOptions& opt,
                                   const BatchProgressFn& progress, const BatchLogFn& log,
                                   const CancelToken& cancel);
// The same with the per-input pipeline given (timed or held by tests and
// the benchmark).
std::vector<std::string> run_batch_with(const PipelineFn& pipeline, const std::vector<std::string>& files,
                                        const std::string& outdir, const BatchConfig& cfg,
                                        const BatchOptions& opt, const BatchProgressFn& progress,
                                        const BatchLogFn& log, const CancelToken& cancel);

// Input extensions: ".ser" and the video extensions.
bool is_batch_input_name(const std::string& name);

// The natural key of a name (the image sequences' order).
inline sources::NaturalKey _natural_key(const std::string& s) { return sources::natural_key(s); }

// Whether the input `path` is one of a run's `outputs` (its output folder,
// its time-lapse) or lies beneath one of them. Compared by device and inode,
// so any spelling matches: relative, with a trailing slash, through a link.
// What lies beneath an output counts only when the input's own folder does
// not lie there too: a run writing into its input folder leaves plain
// images there, never inputs, and the folder's recordings stay inputs. An
// output that does not exist yet matches nothing.
bool is_run_output(const std::string& path, const std::vector<std::string>& outputs);

// Whether `path` is a folder an earlier run wrote into: it holds an image
// named as a run names the image or the raw stack of a recording that lies
// beside the folder (output_name). Other images in it, and recordings gone
// since, change nothing. A camera's frames are not so named and stay an
// input, however they are numbered.
bool is_earlier_output(const std::string& path);

// Whether the video `path` is the time-lapse `tl_name` (a file name) that an
// earlier run wrote into its input folder: it bears that name and its folder
// holds an image a run wrote for another recording there. A video of that
// name in a folder no run wrote into is a recording.
bool is_earlier_timelapse(const std::string& path, const std::string& tl_name);

// SER files, videos and sub-folders of at least two images of `folder`,
// ordered by observation time (inputs without one last), then by the
// natural order of their names; earlier runs' output folders
// (is_earlier_output) and this run's `outputs` (is_run_output) are left
// out, so a run repeated over a folder that holds an output folder takes
// the same inputs. Each input is opened only to read its time; one that
// cannot be opened is listed without a time. Throws std::filesystem_error
// when the folder or an examined sub-folder cannot be listed.
std::vector<std::string> list_ser_files(const std::string& folder, const std::vector<std::string>& outputs = {});

}  // namespace brennic::batch
