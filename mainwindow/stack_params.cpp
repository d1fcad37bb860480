/*
 * Turns the texts picked in the stacking controls into numbers, finds profiles by name and builds
 * a stack's tag. An entry that cannot be read gives a fixed fallback instead of an error. The tag
 * copies the scale's own text, so "1.5x" gives "_x1.5" with no number formatting.
 */
#include "mainwindow/stack_params.h"

#include "core/text.h"
#include "mainwindow/zone_plan.h"

namespace brennic::mainwindow {

namespace {

// The entry's text without its trailing "x".
QString bare(const QString& entry)
{
    return entry.endsWith(QLatin1Char('x')) ? entry.chopped(1) : entry;
}

}  // namespace

// Points into the constant table, so the caller frees nothing; null when no name matches exactly.
const StackPreset* find_stack_preset(const QString& name)
{
    for (const auto& p : STACK_PRESETS)
        if (name == QString::fromUtf8(p.name))
            return &p;
    return nullptr;
}

double scale_of(const QString& entry)
{
    // Every entry is one of the listed texts; a stray one reads as 1.
    const auto v = parse_double(bare(entry).toStdString());
    return v && *v > 0.0 ? *v : 1.0;
}

int ap_of(const QString& entry)
{
    if (entry.startsWith(QLatin1String("Solo")))
        return 0;
    bool ok = false;
    const int v = entry.toInt(&ok);
    return ok ? v : 0;
}

// A zone makes scale_entry irrelevant. With n 200, ap 64, "1x", no zone, ref_k 20 and double_ref
// on, the tag is "_n200_ap64_dr".
QString stack_tag(int n, int ap, const QString& scale_entry, const ZonePlan* zone, const QString& zone_scale_entry,
                  int ref_k, bool double_ref)
{
    QString tag = QStringLiteral("_n%1_ap%2").arg(n).arg(ap);
    if (zone) {
        const auto& r = zone->roi;
        tag += QStringLiteral("_zona%1-%2-%3x%4_x%5")
                   .arg(r.x0)
                   .arg(r.y0)
                   .arg(r.width())
                   .arg(r.height())
                   .arg(bare(zone_scale_entry));
    } else if (scale_entry != QLatin1String("1x")) {
        tag += QStringLiteral("_x") + bare(scale_entry);
    }
    if (ref_k != DEFAULT_REF_K)
        tag += QStringLiteral("_ref%1").arg(ref_k);
    if (double_ref)
        tag += QStringLiteral("_dr");
    return tag;
}

}  // namespace brennic::mainwindow
