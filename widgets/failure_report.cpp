/*
 * Writes an exception as a text report and reads such a text back. failure_report puts the kind's
 * header on the first line, then describe adds the exceptions of the nested chain, so the
 * outermost one comes last. report_kind and report_last_line need only the string: one looks its
 * first line up in the same header table, the other picks out the end of the report.
 */
#include "widgets/failure_report.h"

#include "core/errors.h"
#include "core/text.h"

#include <array>
#include <string_view>

namespace brennic::widgets {

namespace {

constexpr std::string_view kLead = "Traceback: ";

// report_kind compares the whole rest of a first line with these texts, so they must stay distinct
// and hold no line break.
constexpr std::array<std::pair<WorkKind, std::string_view>, 6> kHeaders = {{
    {WorkKind::LongJob, "fallo del trabajo en segundo plano (análisis de calidad o apilado)"},
    {WorkKind::Preview, "fallo de la previsualización del procesado"},
    {WorkKind::Transfer, "fallo de una transferencia SFTP"},
    {WorkKind::Action, "fallo de una acción de la ventana"},
    {WorkKind::Batch, "fallo del procesado en lote"},
    {WorkKind::Timelapse, "fallo del montaje del timelapse"},
}};

std::string_view header(WorkKind kind)
{
    for (const auto& [k, h] : kHeaders)
        if (k == kind)
            return h;
    return kHeaders[0].second;
}

// "<type>: <what>" of one exception, innermost causes first.
void describe(const std::exception_ptr& e, std::string& out)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        // The recursion runs before this exception's own text is added: A wrapping B gives B's
        // line, then A's.
        try {
            std::rethrow_if_nested(ex);
        } catch (...) {
            describe(std::current_exception(), out);
        }
        out += describe_exception(ex);
        out += '\n';
    } catch (...) {
        out += "unknown exception: excepción no identificada\n";
    }
}

}  // namespace

std::string failure_report(WorkKind kind, const std::exception_ptr& e)
{
    std::string out(kLead);
    out += header(kind);
    out += '\n';
    if (e)
        describe(e, out);
    else
        out += "unknown exception: excepción no identificada\n";
    return out;
}

WorkKind report_kind(const std::string& report)
{
    const std::string_view text(report);
    const auto first = text.substr(0, text.find('\n'));
    if (first.substr(0, kLead.size()) == kLead) {
        const auto rest = first.substr(kLead.size());
        for (const auto& [k, h] : kHeaders)
            if (rest == h)
                return k;
    }
    return WorkKind::LongJob;
}

std::string report_last_line(const std::string& report)
{
    // Trimmed first, since a report ends in a line break and its last line would otherwise be
    // empty.
    const std::string_view all = trim(report);
    const auto nl = all.find_last_of('\n');
    const auto last = nl == std::string_view::npos ? all : all.substr(nl + 1);
    return std::string(trim(last));
}

}  // namespace brennic::widgets
