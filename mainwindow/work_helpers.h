#pragma once
// Pure helpers of the opening, naming, selection and drop slices: no widget,
// no window field, so they are tested on their own and run on any thread.
#include "core/json.h"
#include "geometry/ephemeris.h"
#include "geometry/types.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <set>
#include <vector>

namespace brennic::mainwindow {

// "informe_" + ddmmyy + "_" + hhmm of t.
QString report_stem_at(const geometry::Instant& t);

// A stem fit to be a file name inside a chosen folder: path separators and
// control characters become "_", every ".." is broken up, blanks and dots at
// the ends are dropped. Empty when nothing usable is left.
QString clean_stem(const QString& stem);

// The folder part of a path as `last_dir` keeps it: everything before the
// last "/", the root for "/x", empty for a bare name.
QString folder_of(const QString& path);

// Count from a percentage of n frames and back, halves to even.
int count_from_pct(int n, int pct);
int pct_from_count(int n, int count);

// Frame indices by effective quality, highest first, without the discarded
// ones (unless every frame is discarded), at most k (clamped to 1..n).
std::vector<int> best_first(const std::vector<double>& quality, const std::optional<std::vector<bool>>& bad, int k);

// The discard mask: hand discards in range, plus the automatic flags when
// they count; all false when that would discard every frame.
std::vector<bool> discard_mask(std::size_t n, const std::optional<std::vector<bool>>& bad_auto, bool use_auto,
                               const std::set<int>& bad_manual);

// " Se han descartado N fotograma(s) anómalo(s): a, b, …." or empty.
QString anomaly_suffix(const std::vector<bool>& bad_auto, bool use_auto);

// The frame bar's text for frame i of n.
QString frame_text(int i, int n, const std::optional<std::vector<double>>& quality,
                   const std::optional<std::vector<bool>>& bad, const std::set<int>& bad_manual);

// What a drop of local paths opens.
enum class DropOpen { Nothing, WorkSession, Recording, Folder, ImageFiles, Image };
struct DropPlan {
    DropOpen what = DropOpen::Nothing;
    QString path;         // the first path
    QStringList images;   // for ImageFiles, in dropped order
};
DropPlan plan_drop(const QStringList& paths);

// The still-image and RAW files among `paths`, sorted by natural order of
// their file names (stable).
QStringList sorted_images(const QStringList& paths);

// A stored manual disc: three numbers or numeric texts; none otherwise.
std::optional<geometry::Disc> parse_manual_disc(const Json& v);

}  // namespace brennic::mainwindow
