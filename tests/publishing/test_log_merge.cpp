#include "publishing/observation_log.h"

#include <gtest/gtest.h>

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
