// The batch run: every input through the pipeline, tracked, stamped and
// written under its number; one log line per input.
#include "batch/batch_engine.h"

#include "batch/stamp.h"
#include "batch/tracking.h"
#include "core/io_errors.h"
#include "core/text.h"
#include "sources/image_io.h"
#include "sources/pixels.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>

namespace brennic::batch {

namespace fs = std::filesystem;

namespace {

// `writing`: the failure came from writing the outputs, not from reading
// and processing the input.
std::string message_of(const std::exception_ptr& e, bool writing)
{
    try {
        // Rethrowing gives the stored exception its type back. Only a std::exception has a cause
        // to extract, and anything else gets the generic text.
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return writing ? io_failure_cause(x) : io_read_failure_cause(x);
    } catch (...) {
        return "error desconocido";
    }
}

// The success line ends in " s. " followed by the tracking note. An empty note would leave that
// last space in the log.
std::string right_trimmed(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Lets a resumed run centre on the image an earlier run saved. A file that cannot be read leaves
// track.ref empty, so run_batch_with tries again at the next skipped input.
void seed_reference(const std::string& out_path, TrackState& track)
{
    try {
        const auto img = sources::imread_unicode(out_path);
        if (img && !img->empty())
            track.ref = make_track_ref(*img);
    } catch (...) {
        // A later skipped or processed image gives the reference instead.
    }
}

}  // namespace

std::string input_stem(const std::string& path)
{
    const std::string base = sources::source_base(path);
    const auto slash = base.find_last_of('/');
    return slash == std::string::npos ? base : base.substr(slash + 1);
}

std::string output_name(int i, const std::string& stem, const std::string& ext)
{
    // %04d is a minimum width: i = 6 gives "0007" and i = 12344 gives "12345". The buffer holds
    // any int.
    char num[32];
    std::snprintf(num, sizeof num, "%04d", i + 1);
    return std::string(num) + "_" + stem + ext;
}

std::string elapsed_text(double seconds)
{
    return fmt_fixed(seconds, 0);
}

std::vector<std::string> run_batch_with(const PipelineFn& pipeline, const std::vector<std::string>& inputs,
                                        const std::string& outdir, const BatchConfig& cfg,
                                        const BatchOptions& opt, const BatchProgressFn& progress,
                                        const BatchLogFn& log, const CancelToken& cancel)
{
    // An existing folder sets no error. A real failure is thrown here, outside the per-input try,
    // so it ends the whole run instead of being logged for each input.
    std::error_code made;
    fs::create_directories(outdir, made);
    if (made)
        throw IoError("No se ha podido crear la carpeta de salida", made.value());
    // A list made without the output folder in mind (or before it existed)
    // must not feed a run its own images back, nor an earlier run's.
    std::vector<std::string> files;
    // The folder has to exist by now, because is_run_output matches nothing for an output that is
    // not there yet.
    for (const auto& f : inputs)
        if (!is_run_output(f, {outdir}) && !is_earlier_output(f))
            files.push_back(f);
    std::vector<std::string> done;
    // One tracking state serves the whole run, so the inputs must be taken one after another, in
    // order.
    TrackState track;
    const int n = static_cast<int>(files.size());
    for (int i = 0; i < n; ++i) {
        if (cancel.is_set())
            return done;
        const std::string stem = input_stem(files[i]);
        std::string prefix(1, '[');
        prefix += std::to_string(i + 1) + "/" + std::to_string(n) + "] " + stem;
        // The number comes from the position in the filtered list. An input therefore counts as
        // done only under the same number, stem and extension, and a recording inserted before it
        // shifts it to a new name.
        const std::string out_path = (fs::path(outdir) / output_name(i, stem, opt.fmt)).string();
        std::error_code ec;
        if (opt.skip && fs::exists(out_path, ec)) {
            log(prefix + ": ya hecho, se salta.");
            if (opt.center == "first" && !track.ref)
                seed_reference(out_path, track);
            done.push_back(out_path);
            progress(i, n, 1.0, "");
            continue;
        }
        const auto t0 = std::chrono::steady_clock::now();
        std::exception_ptr failure;
        bool writing = false;
        try {
            auto item = pipeline(
                files[i], cfg, [&](double f, const std::string& t) { progress(i, n, f, t); }, cancel);
            // An empty item means cancelled, not failed: the run ends without a log line for this
            // input.
            if (!item)
                return done;
            auto& [stack, image, time] = *item;
            std::string note;
            // Tracking comes before the stamp, so the text is no part of the image that
            // track_image receives and stays where burn_stamp puts it.
            if (opt.center)
                std::tie(image, note) = track_image(image, *opt.center, track);
            if (opt.stamp)
                image = burn_stamp(image, time ? geometry::format_instant(*time, "%Y-%m-%d %H:%M UT") : stem);
            // From here on message_of words a failure as one of writing.
            writing = true;
            sources::imwrite_unicode(out_path, opt.fmt == ".jpg" ? sources::to_u8(image) : sources::to_u16(image));
            if (opt.raw)
                sources::imwrite_unicode((fs::path(outdir) / output_name(i, stem, "_raw.tif")).string(),
                                         sources::to_u16(stack));
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // Reached only once each requested file is written. If the raw stack fails, the input
            // is logged as an error and its path is not returned.
            done.push_back(out_path);
            log(right_trimmed(prefix + ": hecho en " + elapsed_text(secs) + " s. " + note));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The message is a sentence of its own; the line closes it.
            std::string why = message_of(failure, writing);
            if (why.ends_with('.') && !why.ends_with("..."))
                why.pop_back();
            log(prefix + ": ERROR, se salta (" + why + ").");
        }
        // A failed input also reports its full fraction, so the overall progress still advances.
        progress(i, n, 1.0, "");
    }
    return done;
}

std::vector<std::string> run_batch(const std::vector<std::string>& files, const std::string& outdir,
                                   const BatchConfig& cfg, const BatchOptions& opt,
                                   const BatchProgressFn& progress, const BatchLogFn& log,
                                   const CancelToken& cancel)
{
    return run_batch_with(batch_process_ser, files, outdir, cfg, opt, progress, log, cancel);
}

}  // namespace brennic::batch
