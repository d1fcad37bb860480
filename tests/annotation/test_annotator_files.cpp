// The annotator page's files and documents: region CSV, annotation session
// file, session fields and the observation-log row.
#include "tests/annotation/annotator_support.h"

#include "annotation/grid_item.h"
#include "annotation/region.h"
#include "core/json.h"
#include "geometry/ephemeris.h"

#include "../support/disk_full.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>

namespace brennic::annotation::test {

namespace {

// Adds raw file access and a state fingerprint to the page fixture. Files are compared as bytes,
// so the byte order mark, line ends and escapes count.
class AnnotatorFilesTest : public PageTest {
protected:
    QByteArray read(const QString& path)
    {
        QFile f(path);
        // `EXPECT` and not `ASSERT`, because a fatal assertion cannot be used in a function that
        // returns a value. A file that does not open fails the test and reads as empty.
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }
    void write(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        // A failure here leaves this helper but not the calling test, which runs on. The file is
        // flushed and closed when `f` goes out of scope.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Everything a load could change, without the time of writing.
    std::string snapshot()
    {
        // The history length and position are added to the document because a load could push an
        // undo entry and still leave the document equal.
        Json d = page->session_dict();
        d.erase("generat");
        return d.dump() + "|" + std::to_string(page->_hist.size()) + "|" + std::to_string(page->_hi);
    }
};

// Checks the CSV byte for byte: a UTF-8 mark, semicolons, headings in the label language, and
// quoting. Region, classification and notes are quoted even when empty; the colour is bare unless
// it holds a separator.
TEST_F(AnnotatorFilesTest, Csv_LayoutQuotingAndFormulaGuard)
{
    // Without a background the export stops before the file dialog, which the empty `starts`
    // confirms.
    page->export_csv();
    EXPECT_EQ(statuses.back(), "No hay regiones activas para exportar.");
    EXPECT_TRUE(dialogs.starts.empty());

    base(blank_base(400, 300));
    page->add_region();
    const QString path = dir.filePath("r.csv");
    settings->setValue("last_dir", dir.path());
    dialogs.paths = {path};
    page->export_csv();
    EXPECT_EQ(dialogs.starts.back(), dir.path() + "/solar_regions.csv");
    // The hex escape for the mark ends at the `R` because that is no hex digit. A heading starting
    // with A to F would be swallowed by the escape and need a split literal.
    EXPECT_EQ(read(path), QByteArray("\xEF\xBB\xBFRegion;Manchas;Clasificacion;Notas;Color\n\"NOAA\";1;\"\";\"\";#ff3333\n"));
    EXPECT_EQ(statuses.back(), "CSV exportado: " + path);

    page->add_region();
    Annotation* b = page->scene->annotations[1].get();
    // A leading `=` would make a spreadsheet run the cell as a formula. The export puts an
    // apostrophe inside the quotes, so `=1+1` becomes `"'=1+1"`.
    b->regio = "=1+1";
    // Three cases in one text: inner quotes are doubled, while the semicolon and the line break
    // stay as they are inside the quoted field.
    b->notes = "di \"x\";\ny";
    b->classif = "βγ";
    b->color = "x;y";
    // Entry 0 is Catalan. The page starts in Spanish, as the headings of the first export show.
    page->cb_lang->setCurrentIndex(0);
    dialogs.paths = {path};
    page->export_csv();  // replaces the file
    EXPECT_EQ(read(path), QByteArray("\xEF\xBB\xBFRegio;Taques;Classificacio;Notes;Color\n\"NOAA\";1;\"\";\"\";#ff3333\n"
                                     "\"'=1+1\";1;\"βγ\";\"di \"\"x\"\";\ny\";\"x;y\"\n"));
    // The other leading characters that get the apostrophe; tab and carriage return are on the
    // list as well as the arithmetic signs.
    for (const char* lead : {"+", "-", "@", "\t", "\r"})
        EXPECT_EQ(csv_quoted(std::string(lead) + "a"), "\"'" + std::string(lead) + "a\"");
}

// A typed name without the extension gets it appended, and the folder of one save becomes the
// starting point of the next dialog, across file kinds.
TEST_F(AnnotatorFilesTest, SaveDialogs_AddTheirExtensionAndStartInTheLastFolder)
{
    base(blank_base(400, 300));
    page->add_region();
    ASSERT_TRUE(QDir(dir.path()).mkdir("noche"));
    const QString night = dir.filePath("noche");
    dialogs.paths = {night + "/regiones"};
    page->export_csv();
    EXPECT_TRUE(QFile::exists(night + "/regiones.csv"));
    EXPECT_EQ(statuses.back(), "CSV exportado: " + night + "/regiones.csv");
    // A dot inside the name is no extension.
    dialogs.paths = {night + "/sesion.2024.05.09"};
    page->save_session();
    // The CSV export above went to `noche`, so the session dialog opens there.
    EXPECT_EQ(dialogs.starts.back(), night + "/solar_anotacions.json");
    // `.09` is the end of a date and not an extension, so `.json` is added after it and nothing is
    // cut off. The next check makes sure no file without the suffix was left as well.
    EXPECT_TRUE(QFile::exists(night + "/sesion.2024.05.09.json"));
    EXPECT_FALSE(QFile::exists(night + "/sesion.2024.05.09"));
    EXPECT_FALSE(page->is_dirty());
}

// Two ways for a write to fail: a folder that does not exist and a target that is itself a folder.
// Both must end in a critical box with no success status, and the failed session save must leave
// the page dirty so the work still counts as unsaved.
TEST_F(AnnotatorFilesTest, Writes_FailureShowsErrorAndLeavesOldFile)
{
    base(blank_base(400, 300));
    page->add_region();
    statuses.clear();  // the failed writes below add no status of their own
    dialogs.paths = {dir.filePath("missing/folder/x.json")};
    page->save_session();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, "critical");
    EXPECT_EQ(dialogs.boxes[0].title, "Error");
    EXPECT_TRUE(dialogs.boxes[0].text.startsWith("No se ha podido guardar la sesión: "));
    EXPECT_TRUE(page->is_dirty());
    EXPECT_TRUE(statuses.empty());

    // The target is a folder: nothing replaces it.
    const QString folder = dir.filePath("taken.csv");
    // The name already ends in `.csv`, so the export aims at this folder itself and not at a name
    // with a suffix added.
    ASSERT_TRUE(QDir().mkpath(folder));
    write(folder + "/keep", "old");
    dialogs.paths = {folder};
    page->export_csv();
    EXPECT_EQ(dialogs.boxes.back().kind, "critical");
    // Reading the file inside proves that the folder and its contents are still there.
    EXPECT_EQ(read(folder + "/keep"), "old");
    EXPECT_TRUE(statuses.empty());
}

// Runs both writers against a file size limit. The earlier file must survive whole, the reason
// must be given in one box, and no temporary file may stay behind.
TEST_F(AnnotatorFilesTest, Writes_DiskFull_KeepTheEarlierFileAndSayWhyOnce)
{
    base(blank_base(400, 300));
    for (int i = 0; i < 40; ++i)
        page->add_region();
    // Forty notes of 200 characters are 8000 bytes of notes alone, so both formats pass the 4096
    // byte limit whatever else they contain.
    for (auto& a : page->scene->annotations)
        a->notes = std::string(200, 'n');  // well over the limit below
    // Member pointers let one loop run both writers; `lead` is the start of the message that
    // belongs to each.
    const struct {
        const char* name;
        void (AnnotatorPage::*write)();
        QString lead;
    } cases[] = {
        {"r.csv", &AnnotatorPage::export_csv, "No se ha podido exportar el CSV: "},
        {"s.json", &AnnotatorPage::save_session, "No se ha podido guardar la sesión: "},
    };
    for (const auto& c : cases) {
        const QString path = dir.filePath(c.name);
        // Written before the limit is set, to give the failed save something to lose.
        write(path, "earlier");
        statuses.clear();
        dialogs.boxes.clear();
        dialogs.paths = {path};
        {
            // The inner block confines the limit to the one write, so the checks and the next
            // round's file are outside it.
            testsupport::FileSizeLimit limit(4096);
            // Without a working limit the write would succeed and the checks below would fail for
            // the wrong reason.
            ASSERT_TRUE(limit.ok());
            ((*page).*c.write)();
        }
        ASSERT_EQ(dialogs.boxes.size(), 1u) << c.name;
        EXPECT_EQ(dialogs.boxes[0].kind, "critical");
        EXPECT_EQ(dialogs.boxes[0].text,
                  c.lead + "El archivo supera el tamaño que admite el sistema de archivos.");
        EXPECT_EQ(read(path), "earlier") << c.name;
        EXPECT_TRUE(statuses.empty()) << c.name;
        // Hidden files are listed too, so a temporary file whose name starts with a dot is caught.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).filter(".tmp").size(), 0);
    }
    EXPECT_TRUE(page->is_dirty());
}

// Pins the session file's text exactly (key order, one-space indent, accents unescaped, line
// breaks as `\n`), then loads a saved session into a second page and compares the documents.
TEST_F(AnnotatorFilesTest, Session_ExactLayoutAndRoundTrip)
{
    page->ed_date->setText("2024-05-09 10:00 UT");
    page->ed_obs->setText("Ana");
    // The place and equipment fields are emptied so that the expected text does not depend on what
    // they start with.
    page->ed_loc->clear();
    page->ed_eq->clear();
    page->ed_notes->setPlainText("α 5°\nb");
    page->_set_seeing(3);
    const QString path = dir.filePath("s.json");
    dialogs.paths = {path};
    page->save_session();  // no background needed
    QByteArray text = read(path);
    // 12 is the length of the searched text `"generat": "`, so `g` is the first character of the
    // value. The time there is 19 characters long and is replaced by `T` to make the comparison
    // repeatable.
    const int g = text.indexOf("\"generat\": \"") + 12;
    text.replace(g, 19, "T");
    EXPECT_EQ(QString::fromUtf8(text), QString::fromUtf8(R"({
 "versio": 1,
 "app": "SER Tarvoline",
 "generat": "T",
 "imatge": null,
 "etiquetes": "es",
 "sessio": {
  "data": "2024-05-09 10:00 UT",
  "observador": "Ana",
  "observatori": "",
  "equip": "",
  "angles": "",
  "notes": "α 5°\nb",
  "seeing": 3
 },
 "estat": {
  "grid": null,
  "regions": [],
  "measures": [],
  "earths": [],
  "stamp": null,
  "scalebar": null
 }
})"));
    EXPECT_EQ(statuses.back(), "Sesión guardada: " + path);

    base(blank_base(400, 300));
    page->add_region();
    page->scene->annotations[0]->notes = "βγ\n°";
    page->cb_lang->setCurrentIndex(0);
    // The queue was emptied by the first save, so the path has to be queued again; the second save
    // replaces the same file.
    dialogs.paths = {path};
    page->save_session();
    EXPECT_FALSE(page->is_dirty());
    const std::string saved = snapshot();

    AnnotatorPage other(settings.get(), &dialogs);
    // The same size as the saved image, so the proportions agree.
    other.set_base(blank_base(400, 300).qimg, blank_base(400, 300).img);
    dialogs.paths = {path};
    other.load_session();
    Json a = page->session_dict(), b = other.session_dict();
    a.erase("generat");
    b.erase("generat");
    EXPECT_EQ(a, b);
    EXPECT_EQ(other.scene->annotations[0]->notes, "βγ\n°");
    EXPECT_EQ(other.scene->lang, "ca");
    // One entry for the background and one for the load: loading a session is a single undo step.
    EXPECT_EQ(other._hist.size(), 2u);
    (void)saved;
}

// Each damaged document must be refused as a whole: one box with the same title, and an unchanged
// document, history length and history position. The cases run from files that are no valid
// document to well-formed ones with a single wrong value.
TEST_F(AnnotatorFilesTest, Session_DamagedDocumentsChangeNothing)
{
    base(blank_base(400, 300));
    page->add_region();
    page->ed_obs->setText("Ana");
    const Json good = page->session_dict();
    // Copies the good document and swaps one top-level value, so that a case differs from a
    // loadable file in that one respect.
    const auto with = [&](const char* key, const Json& v) {
        Json d = good;
        d[key] = v;
        return QByteArray::fromStdString(dump_json(d));
    };
    Json no_box = good;
    // Nested damage: the outline is right and the fault sits in the first region, so a check of
    // the top-level keys alone would let it through.
    no_box["estat"]["regions"][0].erase("box");
    Json data_number = good;
    data_number["sessio"]["data"] = 5;
    Json bad_seeing = good;
    bad_seeing["sessio"]["seeing"] = "muy";
    Json no_versio = good;
    no_versio.erase("versio");
    Json no_estat = good;
    no_estat.erase("estat");
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"array", "[1, 2]"},
        {"no estat", QByteArray::fromStdString(dump_json(no_estat))},
        {"no versio", QByteArray::fromStdString(dump_json(no_versio))},
        {"estat text", with("estat", "x")},
        {"empty", ""},
        {"bom", "\xEF\xBB\xBF" + QByteArray::fromStdString(dump_json(good))},
        {"region without box", QByteArray::fromStdString(dump_json(no_box))},
        {"data a number", QByteArray::fromStdString(dump_json(data_number))},
        {"seeing a word", QByteArray::fromStdString(dump_json(bad_seeing))},
        {"imatge [w, 0]", with("imatge", Json::array({400, 0}))},
        {"imatge text", with("imatge", "400x300")},
        {"NaN", with("versio", std::nan(""))},
        {"not utf-8", "{\"versio\": 1, \"estat\": {}, \"sessio\": {\"data\": \"\xff\"}}"},
    };
    for (const auto& [name, bytes] : cases) {
        const QString path = dir.filePath("bad.json");
        write(path, bytes);
        // Taken anew for each case, so a change made by one document is not blamed on the next.
        const std::string before = snapshot();
        dialogs.boxes.clear();
        dialogs.paths = {path};
        page->load_session();
        ASSERT_EQ(dialogs.boxes.size(), 1u) << name;
        EXPECT_EQ(dialogs.boxes[0].title, "Sesión no válida") << name;
        EXPECT_EQ(snapshot(), before) << name;
        // `_sync` must not stay set after a refused load, which would leave the page in a
        // half-finished state for later edits.
        EXPECT_FALSE(page->_sync) << name;
    }
    // The checks also guard the main window's direct calls.
    EXPECT_THROW(page->apply_session_fields(data_number), UserError);
    // The same rule when the call ends in an exception: the flag has to be back to false by the
    // time the caller sees `UserError`.
    EXPECT_FALSE(page->_sync);
    EXPECT_EQ(page->ed_obs->text(), "Ana");
}

// A session from an image of other proportions is still loaded, with a warning in the status, and
// the replaced layer can be brought back by undo. The rest covers odd seeing values, a missing
// `sessio` and an unknown language.
TEST_F(AnnotatorFilesTest, Session_OtherProportionsWarnAndUndoBringsTheLayerBack)
{
    base(blank_base(1000, 800));
    page->add_region();
    const std::string before = page->_state_sig();
    Json d = page->session_dict();
    // 2000 by 1500 is 1.33, the page's 1000 by 800 is 1.25, so the proportions differ.
    d["imatge"] = Json::array({2000, 1500});
    d["estat"]["regions"] = Json::array();
    // A fraction is cut and not rounded: 3.9 gives 3.
    d["sessio"]["seeing"] = 3.9;
    const QString path = dir.filePath("p.json");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(dump_json(d)));
    // Closed by hand because `f` lives to the end of the test; otherwise the load could read a
    // file whose bytes are still in the buffer.
    f.close();
    dialogs.paths = {path};
    page->load_session();
    EXPECT_EQ(statuses.back(), "Sesión cargada, pero la imagen tiene una proporción distinta: revisa las posiciones.");
    EXPECT_TRUE(page->scene->annotations.empty());
    EXPECT_EQ(page->seeing, 3);
    page->undo();
    EXPECT_EQ(page->_state_sig(), before);

    // 2000 by 1600 is 1.25 again. Only the proportion matters, not the size, so the returned
    // warning is empty.
    d["imatge"] = Json::array({2000, 1600});
    EXPECT_EQ(page->apply_session_state(d), "");
    // Values that are accepted but bent into shape: numeric text is read, `true` counts as 1, and
    // null, `false` or a number outside the scale gives 0, which means no rating.
    const std::vector<std::pair<Json, int>> seeings = {{nullptr, 0}, {"4", 4}, {false, 0}, {7, 0}, {-2, 0}, {true, 1}};
    for (const auto& [v, want] : seeings) {
        d["sessio"]["seeing"] = v;
        page->apply_session_fields(d);
        EXPECT_EQ(page->seeing, want) << v.dump();
    }
    d.erase("sessio");
    // A language the page does not know selects entry 0, Catalan, although the page was in Spanish
    // until now.
    d["etiquetes"] = "fr";
    page->apply_session_fields(d);
    EXPECT_EQ(page->ed_obs->text(), "");
    EXPECT_EQ(page->cb_lang->currentIndex(), 0);
    EXPECT_EQ(page->scene->lang, "ca");
}

// The stored date drives the angles, the scale and the log row as a
// recording's time does; a text that is no date leaves the calculator.
TEST_F(AnnotatorFilesTest, SessionFields_StoredDateDrivesTheCalculator)
{
    base(blank_base(400, 300));
    page->btn_grid->setChecked(true);
    ASSERT_TRUE(page->scene->grid);
    // The reference is computed directly from the date, so the page's angles are checked against
    // the ephemeris and not against its own fields.
    const geometry::SolarAngles want = geometry::solar_pbl({2026, 6, 21, 10, 30, 0});
    struct Case {
        const char* data;
        const char* angles;  // kept as stored
    };
    // The first case stores no angles, the second stores a text that differs from the computed
    // ones. The leading blank in the second date must not stop it being read, yet must stay in the
    // field.
    for (const Case& c : {Case{"2026-06-21 10:30 UT", ""}, Case{" 2026-06-21 10:30 UT", "P: +1.0°"}}) {
        page->_time_to_now();  // the calculator at the clock, no angles: a reopened work
        // Angles left over from the previous case would make the later check pass without any
        // calculation.
        ASSERT_FALSE(page->pbl);
        Json d = page->session_dict();
        d["sessio"]["data"] = c.data;
        d["sessio"]["angles"] = c.angles;
        page->apply_session_fields(d);
        SCOPED_TRACE(c.data);
        EXPECT_EQ(page->ed_date->text().toStdString(), c.data);
        EXPECT_EQ(page->de_calc->date(), QDate(2026, 6, 21));
        EXPECT_EQ(page->te_calc->time(), QTime(10, 30));
        ASSERT_TRUE(page->pbl);
        EXPECT_DOUBLE_EQ(page->pbl->P, want.P);
        // The field shows the stored angles, even empty ones, while `pbl` holds the computed
        // values that the log row and the grid use.
        EXPECT_EQ(page->ed_pos->text().toStdString(), c.angles);
        const publishing::ObservationLogRow r = page->log_row("x", "x.jpg");
        EXPECT_EQ(r.data, "2026-06-21");
        EXPECT_EQ(r.hora_ut, "10:30");
        EXPECT_FALSE(r.p.empty());
        EXPECT_FALSE(r.b0.empty());
        EXPECT_FALSE(r.l0.empty());
        // The grid turns against the position angle, hence the minus sign.
        EXPECT_NEAR(page->scene->grid->rot, -want.P, 1e-9);
        const std::optional<ScaleInfo> scale = page->_scale_info();
        ASSERT_TRUE(scale);
        // The kilometres per arcsecond are the solar radius divided by the semidiameter, so
        // dividing the radius by them gives back the semidiameter of that date.
        EXPECT_NEAR(geometry::SUN_RADIUS_KM / scale->km_per_arcsec,
                    geometry::solar_semidiameter({2026, 6, 21, 10, 30, 0}), 1e-9);
    }
    // Not a date, or no real one: the calculator keeps what it had.
    for (const char* text : {"21 de junio, mañana", "2026-02-30 10:30 UT", ""}) {
        page->_time_to_now();
        // Read back from the widgets after the reset and not from the clock, so a minute passing
        // in the test cannot matter.
        const QDate day = page->de_calc->date();
        const QTime time = page->te_calc->time();
        Json d = page->session_dict();
        d["sessio"]["data"] = text;
        page->apply_session_fields(d);
        EXPECT_EQ(page->ed_date->text().toStdString(), text);
        EXPECT_EQ(page->de_calc->date(), day) << text;
        EXPECT_EQ(page->te_calc->time(), time) << text;
        EXPECT_FALSE(page->pbl) << text;
    }
}

// One row of the observation log, first from a page without image or texts, then with everything
// filled. Texts are reduced to one line and guarded against being read as formulas; numbers are
// formatted without that guard.
TEST_F(AnnotatorFilesTest, LogRow_FieldsAndOneLineGuardedTexts)
{
    page->de_calc->setDate(QDate(2024, 5, 9));
    // The 59 seconds are dropped, not rounded up: 07:05:59 is logged as 07:05.
    page->te_calc->setTime(QTime(7, 5, 59));
    // Setting the date and time can fill in the angles; clearing them here makes the empty `p`
    // column testable.
    page->pbl.reset();
    publishing::ObservationLogRow r = page->log_row("informe", "informe.jpg");
    EXPECT_EQ(r.nom, "informe");
    EXPECT_EQ(r.fitxer, "informe.jpg");
    EXPECT_EQ(r.data, "2024-05-09");
    EXPECT_EQ(r.hora_ut, "07:05");
    EXPECT_EQ(r.wolf, 0);
    EXPECT_EQ(r.grups, 0);
    EXPECT_EQ(r.taques, 0);
    EXPECT_EQ(r.p, "");
    EXPECT_EQ(r.regions, "");
    EXPECT_FALSE(r.seeing);
    EXPECT_EQ(r.url, "");

    // Lines are trimmed, blank ones dropped and the rest joined, giving `a | b`.
    page->ed_notes->setPlainText(" a \n\n b ");
    page->ed_obs->setText("=HYPERLINK(1)");
    page->ed_loc->setText("Casa");
    // Two decimals are kept, so -21.3412 becomes `-21.34`. Its minus sign gets no apostrophe,
    // unlike the one in the notes further down.
    page->pbl = geometry::SolarAngles{-21.3412, 4.7, 181.24};
    page->_set_seeing(3);
    base(blank_base(400, 300));
    page->add_region();
    page->add_region();
    // A line break inside a name becomes a blank, and the unnamed second region adds no text and
    // no trailing blank, though it still counts in the Wolf number.
    page->scene->annotations[0]->regio = "13664\n13665";
    page->scene->annotations[1]->regio = "";
    r = page->log_row("x", "x.png");
    EXPECT_EQ(r.notes, "a | b");
    EXPECT_EQ(r.observador, "'=HYPERLINK(1)");
    EXPECT_EQ(r.observatori, "Casa");
    EXPECT_EQ(r.p, "-21.34");
    EXPECT_EQ(r.l0, "181.24");
    EXPECT_EQ(r.seeing, 3);
    EXPECT_EQ(r.regions, "13664 13665");
    // Ten per group plus the spots: 10 × 2 + 2 = 22.
    EXPECT_EQ(r.wolf, 22);
    // The guard applies to the joined line, so there is one apostrophe at its start and none after
    // the bar.
    page->ed_notes->setPlainText("-1\nx");
    EXPECT_EQ(page->log_row("x", "x").notes, "'-1 | x");
}

}  // namespace

}  // namespace brennic::annotation::test
