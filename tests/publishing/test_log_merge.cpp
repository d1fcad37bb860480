#include "publishing/observation_log.h"
#include "tests/support/child_text.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>

using namespace brennic;
using namespace brennic::publishing;

namespace {

const std::string BOM = "\xEF\xBB\xBF";
const std::string HEADER =
    "nom;fitxer;data;hora_ut;observador;observatori;equip;p;b0;l0;wolf;grups;taques;seeing;regions;notes;url;"
    "pujat_utc";

ObservationLogRow row(const std::string& nom, const std::string& data = "2024-05-10",
                      const std::string& hora = "10:30")
{
    ObservationLogRow r;
    r.nom = nom;
    r.fitxer = nom + ".jpg";
    r.data = data;
    r.hora_ut = hora;
    r.observador = "Anna";
    r.wolf = 42;
    r.grups = 3;
    r.taques = 12;
    r.url = "https://x.org/" + nom + ".jpg";
    r.pujat_utc = "2024-05-10 11:00:00";
    return r;
}

// The record of `row(nom, data, hora)` as the log holds it.
std::string line(const std::string& nom, const std::string& data = "2024-05-10", const std::string& hora = "10:30",
                 const std::string& extra = "")
{
    return nom + ";" + nom + ".jpg;" + data + ";" + hora + ";Anna;;;;;;42;3;12;;;;https://x.org/" + nom +
           ".jpg;2024-05-10 11:00:00" + extra + "\r\n";
}

// Data records after the header line.
std::string body(const std::string& out)
{
    const auto pos = out.find("\r\n");
    return pos == std::string::npos ? std::string() : out.substr(pos + 2);
}

}  // namespace

TEST(LogMerge, NoLog_BomHeaderAndRow)
{
    for (const std::optional<std::string>& existing : {std::optional<std::string>{}, std::optional<std::string>{""}})
        EXPECT_EQ(log_merge(existing, row("a")), BOM + HEADER + "\r\n" + line("a"));
    EXPECT_EQ(LOG_COLS.size(), 18u);
    EXPECT_EQ(LOG_NAME, "registre_observacions.csv");
}

TEST(LogMerge, CellsOfEveryKind_TextForm)
{
    ObservationLogRow r = row("a");
    r.seeing = 4;
    r.p = "-12.35";
    r.regions = "13664, 13668";
    EXPECT_EQ(log_cell(r, "seeing"), "4");
    EXPECT_EQ(log_cell(r, "wolf"), "42");
    EXPECT_EQ(log_cell(r, "p"), "-12.35");
    EXPECT_EQ(log_cell(r, "regions"), "13664, 13668");
    r.seeing.reset();
    EXPECT_EQ(log_cell(r, "seeing"), "");
    EXPECT_EQ(log_cell(r, "otra"), "");
}

// Existing log, row merged, expected data records.
struct MergeCase {
    const char* name;
    std::string existing;
    std::string nom, data, hora;
    std::string header;  // expected header line without CR LF
    std::string body;    // expected data records
};

void PrintTo(const MergeCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogMergeTable : public ::testing::TestWithParam<MergeCase> {};

TEST_P(LogMergeTable, MergedAsTheFormatSays)
{
    const MergeCase& c = GetParam();
    const std::string out = log_merge(c.existing, row(c.nom, c.data, c.hora));
    ASSERT_EQ(out.substr(0, 3), BOM);
    EXPECT_EQ(out.substr(3, out.find("\r\n") - 3), c.header);
    EXPECT_EQ(body(out), c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogMergeTable,
    ::testing::Values(
        MergeCase{"OnlyBomAndHeader", BOM + HEADER + "\r\n", "a", "2024-05-10", "10:30", HEADER, line("a")},
        MergeCase{"SameNomTwice_BothGoNewStandsSorted",
                  BOM + HEADER + "\r\n" + line("x", "2024-01-01") + line("b", "2024-03-01") + line("x", "2024-09-01"),
                  "x", "2024-05-01", "10:30", HEADER, line("b", "2024-03-01") + line("x", "2024-05-01")},
        MergeCase{"FewColumnsAndHandAdded_KeptAfterStandard", "nom;fitxer;data;comentari\r\nold;old.png;2024-01-02;bo\r\n",
                  "a", "2024-05-10", "10:30", HEADER + ";comentari",
                  "old;old.png;2024-01-02;;;;;;;;;;;;;;;;bo\r\n" + line("a", "2024-05-10", "10:30", ";")},
        MergeCase{"StandardColumnsElsewhere_BackInOrder", "data;nom\r\n2024-01-02;old\r\n", "a", "2024-05-10", "10:30",
                  HEADER, "old;;2024-01-02;;;;;;;;;;;;;;;\r\n" + line("a")},
        MergeCase{"NameDiffersInCaseOrSpace_ExtraColumn", "Nom; nom\r\nold;o2\r\n", "a", "2024-05-10", "10:30",
                  HEADER + ";Nom; nom", ";;;;;;;;;;;;;;;;;;old;o2\r\n" + line("a", "2024-05-10", "10:30", ";;")},
        MergeCase{"NoBomAndLf_ReadNormally", HEADER + "\n" + "old;;2024-01-02\n\n", "a", "2024-05-10", "10:30", HEADER,
                  "old;;2024-01-02;;;;;;;;;;;;;;;\r\n" + line("a")},
        MergeCase{"FirstLineIsData_TakenAsHeader", "x1;2024-01-02;nom\r\n", "a", "2024-05-10", "10:30",
                  HEADER + ";x1;2024-01-02", line("a", "2024-05-10", "10:30", ";;")},
        MergeCase{"LongAndShortRecords", "nom;data\r\nl;2024-01-01;surplus;more\r\ns\r\n", "a", "2024-05-10", "10:30",
                  HEADER, "s;;;;;;;;;;;;;;;;;\r\nl;;2024-01-01;;;;;;;;;;;;;;;\r\n" + line("a")},
        MergeCase{"EmptyHeaderName_Dropped", "nom;;data;\r\nold;lost;2024-01-01;lost2\r\n", "a", "2024-05-10", "10:30",
                  HEADER, "old;;2024-01-01;;;;;;;;;;;;;;;\r\n" + line("a")},
        MergeCase{"SortByDataHoraNom_CodePointsStable",
                  "nom;data;hora_ut;fitxer\r\nb;2024-05-10;10:30;b1\r\nB;2024-05-10;10:30;old\r\nd2;;;\r\nd1;;;\r\n"
                  "late;2024-05-10;09:00;\r\nb;2024-05-10;10:30;b2\r\n",
                  "B", "2024-05-10", "10:30", HEADER,
                  "d1;;;;;;;;;;;;;;;;;\r\nd2;;;;;;;;;;;;;;;;;\r\nlate;;2024-05-10;09:00;;;;;;;;;;;;;;\r\n" +
                      line("B") + "b;b1;2024-05-10;10:30;;;;;;;;;;;;;;\r\nb;b2;2024-05-10;10:30;;;;;;;;;;;;;;\r\n"},
        MergeCase{"InvalidUtf8_Replaced", "nom;observador\r\nold;Jos\xE9\r\n", "a", "2024-05-10", "10:30", HEADER,
                  "old;;;;Jos\xEF\xBF\xBD;;;;;;;;;;;;;\r\n" + line("a")},
        MergeCase{"QuotedCells_ReadAndWrittenBack",
                  "nom;notes\r\nold;\"uno; dos \"\"tres\"\"\r\nsegunda l\xC3\xADnea\"\r\n", "a", "2024-05-10", "10:30",
                  HEADER,
                  "old;;;;;;;;;;;;;;;\"uno; dos \"\"tres\"\"\r\nsegunda l\xC3\xADnea\";;\r\n" + line("a")}),
    [](const ::testing::TestParamInfo<MergeCase>& i) { return std::string(i.param.name); });

TEST(LogMerge, NewRowCellsWithSeparators_Quoted)
{
    ObservationLogRow r = row("a");
    r.notes = "nubes; viento | \"bueno\"";
    r.equip = "Lunt 60\nHa";
    r.observatori = "Sant Cugat";
    const std::string out = log_merge(std::nullopt, r);
    EXPECT_NE(out.find(";Sant Cugat;\"Lunt 60\nHa\";"), std::string::npos) << out;
    EXPECT_NE(out.find(";\"nubes; viento | \"\"bueno\"\"\";"), std::string::npos) << out;
    // Reading the result back keeps every cell.
    ObservationLogRow other = row("b");
    const std::string again = log_merge(out, other);
    EXPECT_EQ(body(again).substr(0, body(out).size()), body(out));
}

TEST(LogMerge, UnterminatedQuote_Refused)
{
    try {
        log_merge(std::string("nom;notes\r\nold;\"sin cerrar\r\n"), row("a"));
        FAIL() << "merged a damaged log";
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), "El registro de observaciones del servidor está dañado.");
    }
}

namespace {

// A log as a busy group's would grow: real-looking rows up to `bytes`.
std::string busy_log(std::size_t bytes)
{
    std::string text;
    text.reserve(bytes + 512);
    text = BOM + HEADER + "\r\n";
    for (int i = 0;; ++i) {
        const std::string n = std::to_string(i);
        std::string rec = "sol_" + n + ";sol_" + n + ".jpg;2024-" + std::to_string(1 + i % 12) + "-" +
                          std::to_string(10 + i % 18) + ";10:" + std::to_string(10 + i % 50) +
                          ";Anna Pérez;Observatori de Morvane;Refractor 102 mm + ASI178MM;-12.34;4.56;" +
                          std::to_string(i % 360) + ".12;" + std::to_string(i % 200) + ";4;" +
                          std::to_string(i % 90) + ";3;13664, 13668;Seeing variable | nubes altas;"
                          "https://web.example/imagenes/sol/sol_" + n + ".jpg;2024-05-10 11:00:00\r\n";
        if (text.size() + rec.size() > bytes)
            break;
        text += rec;
    }
    return text;
}

// Peak memory of one merge of `existing`, measured in a child process so
// that it is the merge's own, as a multiple of the log's size; "refused"
// when the merge gave its size sentence, "lost" when it dropped rows.
std::string merge_peak(const std::string& existing)
{
    return testsupport::text_from_child([&] {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        std::string out;
        try {
            const std::string merged = log_merge(existing, row("nuevo"));
            out = merged.size() > existing.size() ? "" : " (merge lost rows)";
        } catch (const UserError& e) {
            out = std::string(" refused: ") + e.what();
        }
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const double ratio = static_cast<double>(after.ru_maxrss - before.ru_maxrss) * 1024.0 /
                             static_cast<double>(existing.size());
        return std::to_string(ratio) + out;
    });
}

// A header of `columns` names over rows of one character, `bytes` in all.
std::string wide_log(std::size_t columns, std::size_t bytes)
{
    std::string text = "nom";
    for (std::size_t i = 1; i < columns; ++i)
        text += ";c" + std::to_string(i);
    text += "\r\n";
    text.reserve(bytes);
    while (text.size() + 3 <= bytes)
        text += "x\r\n";
    return text;
}

}  // namespace

// The merge of an ordinary log as large as can still be merged holds little
// more than its result (the figure stated beside LOG_MAX_BYTES).
TEST(LogMerge, LargestLog_MemoryBounded)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory hides the merge's";
#endif
    const std::string got = merge_peak(busy_log(LOG_MAX_BYTES - 4096));
    ASSERT_FALSE(got.empty());
    std::cout << "merge peak / log size: " << got << "\n";
    EXPECT_EQ(got.find(' '), std::string::npos) << got;
    EXPECT_LT(std::stod(got), 2.0) << got;
}

// Every row is written with a field for every column: a wide header over
// short rows would make a result hundreds of times the log. Refused before
// it is built, so the merge holds hardly more than the log.
TEST(LogMerge, WideHeaderOverShortRows_RefusedBeforeBuilding)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory hides the merge's";
#endif
    const std::string sentence = "El registro de observaciones del servidor es demasiado grande (más de 16 MiB) para "
                                 "actualizarlo: no se ha tocado. Revisa el archivo registre_observacions.csv del "
                                 "servidor.";
    for (const std::size_t bytes : {std::size_t{1} << 20, std::size_t{4} << 20}) {
        const std::string got = merge_peak(wide_log(LOG_MAX_COLUMNS - LOG_COLS.size() + 1, bytes));
        ASSERT_FALSE(got.empty());
        std::cout << "wide log of " << bytes << " bytes, merge peak / log size: " << got << "\n";
        EXPECT_NE(got.find(" refused: " + sentence), std::string::npos) << got;
        EXPECT_LT(std::stod(got), 4.0) << got;
    }
    // Whether the log is refused depends on the result alone: the same rows
    // under a narrow header are merged.
    EXPECT_NO_THROW(log_merge(wide_log(LOG_COLS.size(), 1 << 20), row("a")));
}

// The result may be as large as the log's own limit, not one byte more:
// quoted cells, cells that need quoting, a replaced row and dropped fields
// counted as written.
TEST(LogMerge, ResultAtTheLimit_MergedOneByteMore_Refused)
{
    const std::string head = "nom;notes;equip;nom;;extra\r\n";
    const std::string rows = "old;\"a \"\"b\"\"; c\";x\"y;ignored;\r\nnuevo;gone\r\nshort\r\n"
                             "long;\"\";plain;old;lost;kept;beyond\r\n";
    const auto log_with_pad = [&](std::size_t pad) { return head + rows + "pad;" + std::string(pad, 'p') + "\r\n"; };
    const std::uint64_t small = log_merge(log_with_pad(0), row("nuevo")).size();
    ASSERT_LT(small, LOG_MAX_BYTES);
    const std::size_t pad = static_cast<std::size_t>(LOG_MAX_BYTES - small);
    EXPECT_EQ(log_merge(log_with_pad(pad), row("nuevo")).size(), LOG_MAX_BYTES);
    try {
        log_merge(log_with_pad(pad + 1), row("nuevo"));
        FAIL() << "merged a result past the limit";
    } catch (const UserError& e) {
        EXPECT_NE(std::string(e.what()).find("para actualizarlo: no se ha tocado."), std::string::npos) << e.what();
    }
}

// A header of thousands of names is no log (looking each name up would take
// hours): refused; a thousand columns are still merged, the standard ones the
// merge adds counted, so that what it writes the next merge takes.
TEST(LogMerge, TooManyColumns_Refused)
{
    const auto header_of = [](std::size_t n) {
        std::string h;
        for (std::size_t i = 0; i < n; ++i) {
            h += 'c';
            h += std::to_string(i);
            h += ';';
        }
        h.pop_back();
        return h + "\r\nx\r\n";
    };
    const std::size_t own = LOG_MAX_COLUMNS - LOG_COLS.size();
    for (const std::string& log : {header_of(own), HEADER + ";" + header_of(own)}) {
        const std::string once = log_merge(log, row("a"));
        EXPECT_EQ(static_cast<std::size_t>(std::count(once.begin(), once.begin() + once.find("\r\n"), ';')) + 1,
                  LOG_MAX_COLUMNS);
        EXPECT_NO_THROW(log_merge(once, row("b")));
    }
    // The sentence gives the log's own count, and the merge's where only
    // the program's columns take it past the limit.
    const std::string limit = "más de las 1000 que admite";
    const std::pair<std::string, std::string> refused[] = {
        {header_of(own + 1), "tiene " + std::to_string(own + 1) + " columnas; con las de este programa serían 1001, " + limit},
        {header_of(LOG_MAX_COLUMNS + 1), "tiene 1001 columnas, " + limit},
        {header_of(3000), "tiene 3000 columnas, " + limit},
    };
    for (const auto& [log, said] : refused) {
        try {
            log_merge(log, row("a"));
            FAIL() << "merged a header of too many columns";
        } catch (const UserError& e) {
            EXPECT_NE(std::string(e.what()).find(said), std::string::npos) << e.what();
        }
    }
}
