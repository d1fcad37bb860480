#pragma once
// Reports of failures that reach the window: from the long job, from a
// processing preview, or from an action the user started (a slot). The
// report's first line says which kind of work failed, its last line is
// "<exception type>: <what()>"; the full report goes to standard error and
// the last line into the "Error" box.
#include <exception>
#include <string>

namespace brennic::widgets {

// LongJob: quality analysis or stacking; Preview: a processing preview;
// Transfer: an SFTP upload or download; Action: a slot on the GUI thread;
// Batch and Timelapse: the batch dialog's run and its time-lapse.
enum class WorkKind { LongJob, Preview, Transfer, Action, Batch, Timelapse };

std::string failure_report(WorkKind kind, const std::exception_ptr& e);
// The kind named by a report's first line; LongJob for a text of any other
// form, since the long job is what the error signal serves first.
WorkKind report_kind(const std::string& report);
// The last line of the report that holds anything but white space.
std::string report_last_line(const std::string& report);

}  // namespace brennic::widgets
