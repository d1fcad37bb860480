/*
 * Checks the text form of a failure: failure_report() writes kind and exception into one string,
 * and report_kind() and report_last_line() read them back out of it. No window is needed.
 */
#include "widgets/failure_report.h"

#include "core/errors.h"

#include <stdexcept>

#include <gtest/gtest.h>

using namespace brennic;
using namespace brennic::widgets;

namespace {

// The round trip ties writer and reader together, so a heading changed on one side alone fails.
// Text with an unknown first line falls back to LongJob.
TEST(FailureReport, EachKind_ReadBackFromItsFirstLine)
{
    const auto e = std::make_exception_ptr(std::invalid_argument("x"));
    for (WorkKind k : {WorkKind::LongJob, WorkKind::Preview, WorkKind::Transfer, WorkKind::Action, WorkKind::Batch,
                       WorkKind::Timelapse}) {
        const std::string r = failure_report(k, e);
        EXPECT_EQ(report_kind(r), k) << r;
        EXPECT_EQ(report_last_line(r), "std::invalid_argument: x");
    }
    EXPECT_EQ(report_kind("cualquier otro texto\nError: x"), WorkKind::LongJob);
}

// The cause has to end in a newline and the outer message sits on the last line, which fixes their
// order. throw_with_nested throws a type derived from UserError, so just the message is matched,
// not the type name.
TEST(FailureReport, NestedCause_ListedBeforeTheFailure)
{
    std::exception_ptr e;
    try {
        try {
            throw std::runtime_error("disco lleno");
        } catch (...) {
            std::throw_with_nested(UserError("No se ha podido guardar."));
        }
    } catch (...) {
        e = std::current_exception();
    }
    const std::string r = failure_report(WorkKind::Action, e);
    EXPECT_NE(r.find("std::runtime_error: disco lleno\n"), std::string::npos) << r;
    EXPECT_NE(report_last_line(r).find("No se ha podido guardar."), std::string::npos) << r;
}

TEST(FailureReport, LastLine_SkipsTrailingBlankLines)
{
    // A line of blanks and tabs counts as blank too.
    EXPECT_EQ(report_last_line("a\nb: c\n\n \t\n"), "b: c");
    EXPECT_EQ(report_last_line("sola"), "sola");
    EXPECT_EQ(report_last_line(""), "");
}

}  // namespace
