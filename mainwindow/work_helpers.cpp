/*
 * Turns plain values into decisions and texts for the pages: file names, the choice of frames to
 * stack, frame captions, what a drop should open and a disc read from JSON. The functions keep no
 * state, so results depend on the arguments and, for drops, on what the disk holds at that moment.
 * For stacking, discard_mask merges the automatic and manual marks into the kind of mask that
 * best_first and frame_text take. Frame indices are 0-based throughout and become 1-based only in
 * displayed text.
 */
#include "mainwindow/work_helpers.h"

#include "core/numeric.h"
#include "core/text.h"
#include "sources/formats.h"
#include "sources/image_io.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace brennic::mainwindow {

// Day, month and year, then hour and minute. Two reports within the same minute get the same stem.
QString report_stem_at(const geometry::Instant& t)
{
    return QStringLiteral("informe_") + QString::fromStdString(geometry::format_instant(t, "%d%m%y")) +
           QStringLiteral("_") + QString::fromStdString(geometry::format_instant(t, "%H%M"));
}

// Makes typed text usable as a single file name: "../a/b." becomes ".._a_b.", then "_a_b.", then
// "_a_b". Text of only dots and blanks comes out empty, which the caller must handle.
QString clean_stem(const QString& stem)
{
    QString s;
    s.reserve(stem.size());
    for (const QChar c : stem)
        s.append(c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control
                     ? QLatin1Char('_')
                     : c);
    // A run of dots shrinks to one or none: "a...b" becomes "a.b".
    while (s.contains(QStringLiteral("..")))
        s.remove(QStringLiteral(".."));
    // Leading dots would hide the file; trailing ones and blanks are lost
    // by some file systems.
    qsizetype a = 0, b = s.size();
    while (a < b && (s[a].isSpace() || s[a] == QLatin1Char('.')))
        ++a;
    while (b > a && (s[b - 1].isSpace() || s[b - 1] == QLatin1Char('.')))
        --b;
    return s.mid(a, b - a);
}

QString folder_of(const QString& path)
{
    const qsizetype k = path.lastIndexOf(QLatin1Char('/'));
    if (k < 0)
        return {};
    // For "/a.ser" the general rule would give an empty string, the same answer as for a path with
    // no folder.
    if (k == 0)
        return QStringLiteral("/");
    return path.left(k);
}

// Ties go to the even number: 10 % of 25 is 2.5 and gives 2, 10 % of 35 is 3.5 and gives 4. The
// result is at least 1, even for n = 0.
int count_from_pct(int n, int pct)
{
    const double v = num::round_half_even(static_cast<double>(n) * pct / 100.0);
    return std::max(1, static_cast<int>(v));
}

// Not an exact inverse of count_from_pct: 2 of 1000 rounds to 0 % and is raised to 1 %, which
// converts back to 10 frames. The max avoids dividing by zero.
int pct_from_count(int n, int count)
{
    const double v = num::round_half_even(100.0 * count / std::max(1, n));
    return static_cast<int>(std::clamp(v, 1.0, 100.0));
}

// Returns up to k frame indices, best first. Scores {0.2, 0.9, NaN, 0.9} with frame 1 discarded
// and k = 2 sort to 1, 3, 0, 2 and yield 3, 0.
std::vector<int> best_first(const std::vector<double>& quality, const std::optional<std::vector<bool>>& bad, int k)
{
    const int n = static_cast<int>(quality.size());
    // Has to precede the clamp, whose bounds 1 and n would be reversed for n = 0.
    if (n == 0)
        return {};
    k = std::clamp(k, 1, n);
    std::vector<int> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    // NaN scores sort last instead of breaking the ordering.
    auto key = [&](int i) {
        const double q = quality[static_cast<std::size_t>(i)];
        return std::isnan(q) ? -HUGE_VAL : q;
    };
    // Stable, so frames with equal scores stay in recording order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) > key(b); });
    // Filtered before the cut to k, so the next best frame replaces a discarded one. A mask of
    // another length is ignored, and if every frame is discarded the full order is used.
    if (bad && bad->size() == quality.size()) {
        std::vector<int> good;
        for (int i : order)
            if (!(*bad)[static_cast<std::size_t>(i)])
                good.push_back(i);
        if (!good.empty())
            order = std::move(good);
    }
    if (static_cast<int>(order.size()) > k)
        order.resize(static_cast<std::size_t>(k));
    return order;
}

std::vector<bool> discard_mask(std::size_t n, const std::optional<std::vector<bool>>& bad_auto, bool use_auto,
                               const std::set<int>& bad_manual)
{
    std::vector<bool> mask(n, false);
    // The automatic marks may be shorter or longer than n; only the common part counts.
    if (bad_auto && use_auto)
        for (std::size_t i = 0; i < n && i < bad_auto->size(); ++i)
            mask[i] = (*bad_auto)[i];
    for (int i : bad_manual)
        if (i >= 0 && static_cast<std::size_t>(i) < n)
            mask[static_cast<std::size_t>(i)] = true;
    // A mask that would discard every frame is cleared: n = 3 with 0, 1 and 2 marked by hand
    // discards none.
    if (n > 0 && std::all_of(mask.begin(), mask.end(), [](bool b) { return b; }))
        std::fill(mask.begin(), mask.end(), false);
    return mask;
}

QString anomaly_suffix(const std::vector<bool>& bad_auto, bool use_auto)
{
    std::vector<int> idx;
    for (std::size_t i = 0; i < bad_auto.size(); ++i)
        if (bad_auto[i])
            idx.push_back(static_cast<int>(i));
    if (idx.empty() || !use_auto)
        return {};
    QStringList nums;
    // Names at most six frames: with eight anomalies the text says 8, lists six numbers and ends
    // the list with "…".
    for (std::size_t k = 0; k < idx.size() && k < 6; ++k)
        nums << QString::number(idx[k] + 1);
    return QStringLiteral(" Se han descartado ") + QString::number(idx.size()) +
           QStringLiteral(" fotograma(s) anómalo(s): ") + nums.join(QStringLiteral(", ")) +
           (idx.size() > 6 ? QStringLiteral("…") : QString()) + QStringLiteral(".");
}

QString frame_text(int i, int n, const std::optional<std::vector<double>>& quality,
                   const std::optional<std::vector<bool>>& bad, const std::set<int>& bad_manual)
{
    QString text = QStringLiteral("Fotograma %1/%2").arg(i + 1).arg(n);
    if (!quality || i < 0 || static_cast<std::size_t>(i) >= quality->size())
        return text;
    const auto ui = static_cast<std::size_t>(i);
    // The mask alone decides whether the frame is discarded; bad_manual only picks the wording,
    // and wins if both marks apply.
    if (bad && ui < bad->size() && (*bad)[ui]) {
        text += QStringLiteral("  ·  DESCARTADO (") +
                (bad_manual.count(i) ? QStringLiteral("a mano") : QStringLiteral("anómalo")) + QStringLiteral(")");
        return text;
    }
    const double qi = (*quality)[ui];
    // One plus the number of strictly better scores, discarded frames included. In {0.9, 0.7, 0.9,
    // 0.5} both 0.9 rank 1 and 0.7 ranks 3.
    const auto rank = 1 + std::count_if(quality->begin(), quality->end(), [qi](double v) { return v > qi; });
    text += QStringLiteral("  ·  calidad ") + QString::asprintf("%.4g", qi) + QStringLiteral("  ·  rango ") +
            QString::number(rank);
    return text;
}

namespace {

bool ends_with_any(const QString& lower, const std::vector<std::string>& exts)
{
    return sources::has_ext(lower.toStdString(), exts);
}

}  // namespace

// The first path decides the kind of drop, while images are gathered from all the paths.
DropPlan plan_drop(const QStringList& paths)
{
    DropPlan plan;
    if (paths.isEmpty())
        return plan;
    plan.path = paths.front();
    for (const QString& p : paths) {
        const QFileInfo fi(p);
        // isFile keeps out a folder whose name ends like an image.
        if (fi.isFile() && ends_with_any(p.toLower(), sources::IMG_SEQ_EXT))
            plan.images << p;
    }
    const QString lower = plan.path.toLower();
    const QFileInfo first(plan.path);
    // The order matters: several images are tested before the single file, or they would open as
    // one image. If nothing matches, plan.what keeps its default.
    if (lower.endsWith(QString::fromStdString(sources::SESSION_EXT)))
        plan.what = DropOpen::WorkSession;
    else if (lower.endsWith(QStringLiteral(".ser")) || ends_with_any(lower, sources::VIDEO_EXT))
        plan.what = DropOpen::Recording;
    else if (first.isDir())
        plan.what = DropOpen::Folder;
    else if (plan.images.size() > 1)
        plan.what = DropOpen::ImageFiles;
    else if (first.isFile())
        plan.what = DropOpen::Image;
    return plan;
}

QStringList sorted_images(const QStringList& paths)
{
    QStringList out;
    for (const QString& p : paths)
        if (ends_with_any(p.toLower(), sources::IMG_SEQ_EXT))
            out << p;
    // Compares names without their folders; equal names from two folders keep the order given.
    std::stable_sort(out.begin(), out.end(), [](const QString& a, const QString& b) {
        return sources::natural_name_less(QFileInfo(a).fileName().toStdString(),
                                          QFileInfo(b).fileName().toStdString());
    });
    return out;
}

// Accepts exactly three entries, each a number or a numeric string, such as [100, "200", 50]. One
// bad entry rejects the whole disc, so a partly read one is never returned.
std::optional<geometry::Disc> parse_manual_disc(const Json& v)
{
    if (!v.is_array() || v.size() != 3)
        return std::nullopt;
    double d[3];
    for (std::size_t k = 0; k < 3; ++k) {
        const Json& e = v[k];
        if (e.is_number()) {
            d[k] = e.get<double>();
        } else if (e.is_string()) {
            const auto p = parse_double(e.get<std::string>());
            if (!p)
                return std::nullopt;
            d[k] = *p;
        } else {
            return std::nullopt;
        }
        // Placed after both branches, so it covers numbers and parsed strings alike.
        if (!std::isfinite(d[k]))
            return std::nullopt;
    }
    return geometry::Disc{d[0], d[1], d[2]};
}

}  // namespace brennic::mainwindow
