// What leaves and enters the annotator page as data: the region CSV, the
// annotation session file and its document, the session data of a
// recording, and the observation-log row.
#include "annotation/annotator_page.h"

#include "annotation/region.h"
#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/identity.h"
#include "core/io_errors.h"
#include "core/text.h"
#include "geometry/ephemeris.h"
#include "sources/frame_source.h"
#include "widgets/dialogs.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSignalBlocker>
#include <QTimeEdit>

#include <cctype>
#include <cmath>

namespace brennic::annotation {

namespace {

// Turns the page's annotations and session fields into files and log rows, and reads a saved
// session back. Saving goes from the widgets and the scene through session_dict to JSON and an
// atomic replace. Loading parses and checks the whole document first, then fills the fields, then
// replaces the scene state and commits it to the undo history. The checks throw UserError through
// bad, which load_session turns into a warning dialog. Free text bound for the CSV or the log row
// passes through guarded on its way out.
const QString SESSION_FILTER = QStringLiteral("Sesión de anotaciones (*.json)");

// Texts a spreadsheet would read as a formula or a command.
bool formula_like(const std::string& s)
{
    return !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r');
}

// A leading apostrophe makes a spreadsheet take the cell as text: "=1+1" becomes "'=1+1", while
// "AR 3664" is returned unchanged. The test looks at the first character alone, so callers that
// trim or join must do that before calling.
std::string guarded(const std::string& s)
{
    return formula_like(s) ? "'" + s : s;
}

// Accepts exactly "#" and six hex digits, such as "#f2a33a"; "#fff" fails on its length.
// region_csv writes a colour that passes without quotes, so loosening this test could let a
// separator or a quote into the row.
bool bare_colour(const std::string& c)
{
    if (c.size() != 7 || c[0] != '#')
        return false;
    for (std::size_t i = 1; i < 7; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(c[i])))
            return false;
    return true;
}

// Line breaks of a one-line log field become blanks.
std::string one_line(const QString& s)
{
    QString t = s;
    // The pair goes first, so that a Windows line break gives one blank and not two.
    t.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    t.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return t.trimmed().toStdString();
}

// Callers pass a bare fragment, since the prefix and the full stop are added here. Being noreturn,
// it lets them go on without a dummy result after the call.
[[noreturn]] void bad(const std::string& what)
{
    throw UserError("Sesión no válida: " + what + ".");
}

void no_non_finite(const Json& v)
{
    if (v.is_number_float() && !std::isfinite(v.get<double>()))
        bad("contiene números no finitos");
    // Iterating over a JSON object yields its values, so this one loop covers lists and records at
    // any depth.
    if (v.is_structured())
        for (const Json& e : v)
            no_non_finite(e);
}

// The sessio record as the fields read it: none or empty counts as absent.
const Json* sessio_of(const Json& d)
{
    const auto it = d.find("sessio");
    if (it == d.end() || it->is_null() || (it->is_structured() && it->empty()))
        return nullptr;
    if (it->is_string() && it->get<std::string>().empty())
        return nullptr;
    if (it->is_boolean() && !it->get<bool>())
        return nullptr;
    if (!it->is_object())
        bad("«sessio» no es un registro");
    // The pointer leads into d and copies nothing, so d has to outlive its use.
    return &*it;
}

// The text keys of the session record. A new one must also be written in session_dict and read in
// apply_session_fields; listed here, it is type-checked before a widget changes.
const char* const TEXT_FIELDS[] = {"data", "observador", "observatori", "equip", "angles", "notes"};

void check_fields(const Json& d)
{
    if (!d.is_object())
        bad("no es un registro");
    if (const Json* s = sessio_of(d)) {
        for (const char* k : TEXT_FIELDS)
            if (const auto it = s->find(k); it != s->end() && !it->is_string() && !it->is_null())
                bad(std::string("«") + k + "» no es un texto");
        // Called for its exception alone: a seeing value that cannot be read rejects the document
        // here, before anything is applied.
        session_seeing(*s);
    }
}

void check_state_part(const Json& d)
{
    if (!d.is_object())
        bad("no es un registro");
    const auto st = d.find("estat");
    if (st == d.end() || !st->is_object())
        bad("falta «estat»");
    AnnotScene::check_state(*st);
    if (const auto im = d.find("imatge"); im != d.end() && !im->is_null()) {
        // A missing or null size, an empty list and a pair of positive numbers are accepted.
        // Positive matters because apply_session_state divides the first by the second.
        bool ok = im->is_array() && (im->empty() || im->size() == 2);
        if (ok && im->size() == 2)
            for (const Json& v : *im)
                ok = ok && v.is_number() && v.get<double>() > 0;
        if (!ok)
            bad("«imatge» no es un tamaño");
    }
}

// Absent record, absent key and null all come out as an empty text, so loading such a session
// clears the field.
QString text_of(const Json* s, const char* key)
{
    if (!s)
        return {};
    const auto it = s->find(key);
    return it != s->end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

}  // namespace

// The guard runs before the quoting, so the apostrophe lands inside the quotes, and inner quotes
// are doubled: =a"b becomes "'=a""b".
std::string csv_quoted(const std::string& value)
{
    std::string out = "\"";
    for (char c : guarded(value)) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string region_csv(const AnnotScene& scene)
{
    // Every line, the last too, ends with a newline, as text tools expect.
    std::string text = ann_lang(scene.lang)["csv"] + "\n";
    // One row per region, for example "AR 1";12;"Ekc";"";#f2a33a. The spot count is a number and
    // stays unquoted, as does a plain hex colour.
    for (const auto& a : scene.annotations)
        text += csv_quoted(a->regio) + ";" + std::to_string(a->taques) + ";" + csv_quoted(a->classif) + ";"
                + csv_quoted(a->notes) + ";" + (bare_colour(a->color) ? a->color : csv_quoted(a->color)) + "\n";
    return text;
}

// Reads the rating leniently and returns 1 to 5, or 0 for none. A text "4" gives 4, 3.9 is cut to
// 3, true counts as 1, and 7 is out of range and gives 0. Text that is not an integer, a list or a
// record throws.
int session_seeing(const Json& s)
{
    const auto it = s.find("seeing");
    if (it == s.end() || it->is_null())
        return 0;
    double v = 0;
    if (it->is_boolean()) {
        v = it->get<bool>() ? 1 : 0;
    } else if (it->is_number()) {
        v = std::trunc(it->get<double>());
    } else if (it->is_string()) {
        const std::string t = it->get<std::string>();
        if (t.empty())
            return 0;
        const auto n = parse_int(t);
        if (!n)
            bad("«seeing» no es un número entero");
        v = static_cast<double>(*n);
    } else {
        bad("«seeing» no es un número");
    }
    // The range is tested while the value is still a double, because converting a huge number to
    // int first would be undefined.
    return v >= 1 && v <= 5 ? static_cast<int>(v) : 0;
}

// Checks both halves that apply_session_fields and apply_session_state later take separately, so a
// fault in one is found before the other has changed the page.
void check_document(const Json& d)
{
    check_state_part(d);
    check_fields(d);
}

void check_session(const Json& d)
{
    if (!d.is_object() || !d.contains("versio"))
        bad("falta «versio»");
    check_document(d);
}

// Returns a parsed and checked document or throws; the page itself is not touched. Open and parse
// failures are turned into the same UserError as the content checks.
Json read_session_file(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        bad(f.errorString().toStdString());
    const QByteArray bytes = f.readAll();
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bad("el archivo empieza con una marca de orden de bytes");
    Json d;
    try {
        // The view does not copy the bytes, which therefore have to stay alive until the parser
        // returns.
        d = parse_json(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    } catch (const std::exception& e) {
        bad(e.what());
    }
    no_non_finite(d);
    check_session(d);
    return d;
}

void write_file_atomic(const QString& path, const QByteArray& data)
{
    // QSaveFile::commit reports success even when its last flush failed,
    // leaving an empty file in place of the earlier one.
    replace_file(QFile::encodeName(path).toStdString(), data.constData(), static_cast<std::size_t>(data.size()));
}

QString AnnotatorPage::_dir() const
{
    return settings->value(QStringLiteral("last_dir"), QString()).toString();
}

// Asks for a file name and returns an empty string when the user cancels. The folder of a chosen
// path is remembered at once, so it stays the next starting point even if the write or the load
// then fails.
QString AnnotatorPage::_path(bool save, const QString& title, const QString& def, const QString& flt)
{
    const QString d = _dir();
    QString path;
    if (save) {
        const std::optional<widgets::SaveChoice> c = widgets::ask_save_name(*dialogs, this, title, d, def, flt);
        path = c ? c->path : QString();
    } else {
        // The default name serves as the starting point here only while no folder has been
        // remembered; the save dialog gets both.
        path = dialogs->getOpenFileName(this, title, d.isEmpty() ? def : d, flt);
    }
    if (!path.isEmpty())
        settings->setValue(QStringLiteral("last_dir"), QFileInfo(path).path());
    return path;
}

void AnnotatorPage::export_csv()
{
    if (scene->annotations.empty()) {
        emit status(QStringLiteral("No hay regiones activas para exportar."));
        return;
    }
    const QString path = _path(true, QStringLiteral("Exportar las regiones activas"),
                               base_name + QStringLiteral("_regions.csv"), QStringLiteral("CSV (*.csv)"));
    if (path.isEmpty())
        return;
    // The byte order mark lets spreadsheets recognise the CSV as UTF-8. Session files go out
    // without one, and read_session_file refuses it.
    const QByteArray data = QByteArray("\xEF\xBB\xBF") + QByteArray::fromStdString(region_csv(*scene));
    try {
        write_file_atomic(path, data);
    } catch (const std::exception& e) {
        dialogs->critical(this, QStringLiteral("Error"),
                          QStringLiteral("No se ha podido exportar el CSV: ") +
                              QString::fromStdString(io_failure_cause(e)));
        return;
    }
    emit status(QStringLiteral("CSV exportado: ") + path);
}

// Builds the document that check_session accepts: "versio" must be present and "estat" must be a
// record. The image size is stored so that loading can compare proportions, and is null without a
// background.
Json AnnotatorPage::session_dict() const
{
    Json d = Json::object();
    d["versio"] = 1;
    d["app"] = APP_NAME;
    d["generat"] = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString();
    if (scene->bg)
        d["imatge"] = Json::array({scene->bg->width(), scene->bg->height()});
    else
        d["imatge"] = nullptr;
    d["etiquetes"] = scene->lang;
    Json s = Json::object();
    s["data"] = ed_date->text().toStdString();
    s["observador"] = ed_obs->text().toStdString();
    s["observatori"] = ed_loc->text().toStdString();
    s["equip"] = ed_eq->text().toStdString();
    s["angles"] = ed_pos->text().toStdString();
    s["notes"] = ed_notes->toPlainText().toStdString();
    s["seeing"] = seeing;
    d["sessio"] = s;
    // Uses the same form of the state as _state_sig; commit passes true instead, to keep exact
    // values for undo.
    d["estat"] = scene->to_state();
    return d;
}

void AnnotatorPage::save_session()
{
    const QString path = _path(true, QStringLiteral("Guardar la sesión de anotaciones"),
                               base_name + QStringLiteral("_anotacions.json"), SESSION_FILTER);
    if (path.isEmpty())
        return;
    try {
        // The document is built inside the try as well, so a failure there is reported like a
        // failed write.
        write_file_atomic(path, QByteArray::fromStdString(dump_json(session_dict(), 1)));
    } catch (const std::exception& e) {
        dialogs->critical(this, QStringLiteral("Error"),
                          QStringLiteral("No se ha podido guardar la sesión: ") +
                              QString::fromStdString(io_failure_cause(e)));
        return;
    }
    // Reached only after the file has been replaced; on failure the page keeps its earlier saved
    // mark and stays dirty if it was.
    mark_saved();
    emit status(QStringLiteral("Sesión guardada: ") + path);
}

void AnnotatorPage::load_session()
{
    if (!_ready())
        return;
    const QString path = _path(false, QStringLiteral("Cargar una sesión de anotaciones"), QString(),
                               SESSION_FILTER + QStringLiteral(";;Todos (*.*)"));
    if (path.isEmpty())
        return;
    Json d;
    try {
        d = read_session_file(path);
    } catch (const std::exception&) {
        dialogs->warning(this, QStringLiteral("Sesión no válida"),
                         QStringLiteral("El archivo no es una sesión de este programa (las sesiones del anotador "
                                        "web no son compatibles)."));
        return;
    }
    // Fields go before the state because the second call commits, and the refresh that follows
    // draws the stamp with the new texts.
    apply_session_fields(d);
    const QString warning = apply_session_state(d);
    if (!warning.isEmpty())
        emit status(QStringLiteral("Sesión cargada, pero ") + warning);
    else
        emit status(QStringLiteral("Sesión cargada: ") + QFileInfo(path).fileName());
}

void AnnotatorPage::apply_ser_info(const sources::FrameSource& ser)
{
    apply_ser_info(ser.path, ser.date_utc, ser.observer);
}

// Takes over the recording's time and observer. With a usable time the calculation controls, the
// solar angles and the date field all follow it; otherwise the date field shows the raw text and
// the controls keep their values.
void AnnotatorPage::apply_ser_info(const std::string& path, const std::string& date_utc,
                                   const std::string& observer)
{
    std::optional<geometry::Instant> dt;
    try {
        dt = geometry::ser_datetime(path, date_utc);
    } catch (const std::exception&) {
        dt.reset();
    }
    if (dt) {
        {
            // Blocked so that no signal goes out while the date is new and the time still old;
            // _calc_pbl then runs once for the pair.
            const QSignalBlocker b1(de_calc);
            const QSignalBlocker b2(te_calc);
            de_calc->setDate(QDate(dt->year, dt->month, dt->day));
            te_calc->setTime(QTime(dt->hour, dt->minute));
        }
        _calc_pbl();
        ed_date->setText(QString::fromStdString(geometry::format_instant(*dt, "%Y-%m-%d %H:%M UT")));
    } else if (!date_utc.empty()) {
        // Sixteen characters reach to the minute: "2024-05-01T10:20:33" becomes "2024-05-01T10:20
        // UT". A shorter text is taken whole.
        ed_date->setText(QString::fromUtf8(date_utc.substr(0, 16).c_str()) + QStringLiteral(" UT"));
    }
    // A name already in the field wins over the one in the recording.
    if (ed_obs->text().trimmed().isEmpty() && !observer.empty())
        ed_obs->setText(QString::fromStdString(observer));
}

void AnnotatorPage::apply_session_fields(const Json& d)
{
    // Checked again because this can be called without read_session_file; a throw here comes
    // before the first widget changes.
    check_fields(d);
    const Json* s = sessio_of(d);
    // Clears the flag on every way out of the block, exceptions included; left set, it would make
    // the grid slots ignore the user.
    struct SyncGuard {
        bool& flag;
        explicit SyncGuard(bool& f) : flag(f) { flag = true; }
        ~SyncGuard() { flag = false; }
    };
    {
        const SyncGuard guard(_sync);
        ed_date->setText(text_of(s, "data"));
        ed_obs->setText(text_of(s, "observador"));
        ed_loc->setText(text_of(s, "observatori"));
        ed_eq->setText(text_of(s, "equip"));
        ed_pos->setText(text_of(s, "angles"));
        ed_notes->setPlainText(text_of(s, "notes"));
        // A document without a language means "es". One that names a language the list lacks falls
        // back to the first entry.
        QString code = QStringLiteral("es");
        if (const auto it = d.find("etiquetes"); it != d.end())
            code = it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
        const int idx = cb_lang->findData(code);
        cb_lang->setCurrentIndex(idx >= 0 ? idx : 0);
    }
    _calc_from_date_field();
    // Read back from the list rather than from the document, so the scene and the control agree
    // after a fallback.
    const QString lang = cb_lang->currentData().toString();
    scene->set_lang(lang.isEmpty() ? "es" : lang.toStdString());
    seeing = s ? session_seeing(*s) : 0;
    _paint_seeing();
    scene->refresh_stamp();
}

// Returns an empty text, or a warning that completes the sentence begun in load_session. The state
// is applied in both cases, and the commit makes the load a step that can be undone.
QString AnnotatorPage::apply_session_state(const Json& d)
{
    check_state_part(d);
    scene->from_state(d["estat"]);
    commit();
    const auto im = d.find("imatge");
    if (im != d.end() && im->is_array() && im->size() == 2 && scene->bg) {
        const double r0 = (*im)[0].get<double>() / (*im)[1].get<double>();
        const double r1 = static_cast<double>(scene->bg->width()) / scene->bg->height();
        // The ratios are compared by absolute difference: 1920x1080 against 1280x960 is 1.778
        // against 1.333 and warns, while 1280x720 matches although its size differs.
        if (std::abs(r0 - r1) > 0.02)
            return QStringLiteral("la imagen tiene una proporción distinta: revisa las posiciones.");
    }
    return {};
}

publishing::ObservationLogRow AnnotatorPage::log_row(const std::string& stem, const std::string& fname) const
{
    const WolfNumber w = scene->wolf();
    publishing::ObservationLogRow r;
    r.nom = stem;
    r.fitxer = fname;
    // Date and time come from the calculation controls, the same source as the solar angles, and
    // not from the free date field.
    r.data = de_calc->date().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    r.hora_ut = te_calc->time().toString(QStringLiteral("HH:mm")).toStdString();
    r.observador = guarded(one_line(ed_obs->text()));
    r.observatori = guarded(one_line(ed_loc->text()));
    r.equip = guarded(one_line(ed_eq->text()));
    // Without computed angles the three fields stay as the row was constructed, rather than
    // showing a zero that reads as a measurement.
    if (pbl) {
        r.p = fmt_fixed(pbl->P, 2);
        r.b0 = fmt_fixed(pbl->B0, 2);
        r.l0 = fmt_fixed(pbl->L0, 2);
    }
    r.wolf = w.wolf;
    r.grups = w.groups;
    r.taques = w.spots;
    if (seeing != 0)
        r.seeing = seeing;
    std::string regions;
    for (const auto& a : scene->annotations) {
        const std::string n = one_line(QString::fromStdString(a->regio));
        if (n.empty())
            continue;
        if (!regions.empty())
            regions += ", ";
        regions += n;
    }
    // Guarded once after joining, since the whole list fills one cell and only its start can be
    // read as a formula.
    r.regions = guarded(regions);
    QStringList notes;
    // Blank lines are dropped and the rest joined, so "a", an empty line and " b" give "a | b".
    for (const QString& line : ed_notes->toPlainText().split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        if (!t.isEmpty())
            notes << t;
    }
    r.notes = guarded(notes.join(QStringLiteral(" | ")).toStdString());
    r.pujat_utc = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
    return r;
}

}  // namespace brennic::annotation
