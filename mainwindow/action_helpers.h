#pragma once
// Small pieces shared by the batch, mosaic and publishing actions.
#include "core/progress.h"
#include "mainwindow/heavy_call.h"

#include <QString>

#include <exception>

namespace brennic::mainwindow {

// The failure's own message; when it carries none, a text naming its kind.
QString failure_message(const std::exception_ptr& e);

// The failure's own sentence as the boxes show it; `unknown` for a failure
// that is not a std::exception.
QString error_text(const std::exception_ptr& e, const QString& unknown);
// The same for a failed write: a system error gives its Spanish cause once
// (io_failure_cause), never the path or the library's English text.
QString write_error_text(const std::exception_ptr& e, const QString& unknown);

// Progress of one mosaic panel: panel k (0-based) of nv owns the slice
// 600 / nv of the record's 1000, whatever its kind.
ProgressFn mosaic_panel_progress(HeavyProgress& prog, int k, int nv);
// Progress of the stitching: 600 to 1000, the builder's own texts.
ProgressFn mosaic_stitch_progress(HeavyProgress& prog);

// The name an image is published under: the typed name (or the report stem
// when blank) without its extension, made web-safe, with the format's.
QString sftp_remote_name(const QString& typed, const QString& report_stem, bool jpeg);
// "1.00 MB" from 1024 KiB on, else whole kilobytes ("1023 KB").
QString sftp_size_text(double kib);

}  // namespace brennic::mainwindow
