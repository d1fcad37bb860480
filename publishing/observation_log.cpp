#include "publishing/observation_log.h"

#include "core/text.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QSysInfo>
#include <QString>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brennic::publishing {

namespace {

constexpr const char* BOM = "\xEF\xBB\xBF";
constexpr const char* DAMAGED = "El registro de observaciones del servidor está dañado.";
constexpr const char* BUSY =
    "El registro de observaciones está en uso por otra persona. Vuelve a probar dentro de un momento.";
constexpr const char* BUSY_OWN = "El registro de observaciones está en uso por otra ventana de este programa abierta "
                                 "en este equipo. Vuelve a probar dentro de un momento.";
// Before the server's own words for a refusal during an update.
constexpr const char* UPDATE_REFUSED = "No se puede actualizar el registro de observaciones: ";
constexpr std::int64_t STALE_AFTER_S = 120;
const std::string TOO_LARGE = "El registro de observaciones del servidor es demasiado grande (más de " +
                               std::to_string(LOG_MAX_BYTES >> 20) + " MiB) para actualizarlo: no se ha tocado. "
                               "Revisa el archivo " + LOG_NAME + " del servidor.";
const std::string TOO_LARGE_TO_FETCH = "El registro de observaciones del servidor es demasiado grande (más de " +
                                       std::to_string(LOG_MAX_BYTES >> 20) +
                                       " MiB) para descargarlo: no se ha descargado nada. Revisa el archivo " +
                                       LOG_NAME + " del servidor.";
// `with_own`: the columns the merge would write, the log's and the
// program's own together, when only those exceed the limit.
std::string too_many_columns(std::size_t columns, std::size_t with_own = 0)
{
    const std::string limit = "más de las " + std::to_string(LOG_MAX_COLUMNS) + " que admite";
    return "El registro de observaciones del servidor tiene " + std::to_string(columns) + " columnas" +
           (with_own ? "; con las de este programa serían " + std::to_string(with_own) + ", " + limit
                     : ", " + limit) +
           ": no se ha tocado. Revisa el archivo " + LOG_NAME + " del servidor.";
}
constexpr const char* TOO_SLOW =
    "Actualizar el registro de observaciones ha tardado tanto que otros podrían tomar el bloqueo por abandonado: "
    "no se ha tocado. Vuelve a probar dentro de un momento.";

// Invalid sequences become U+FFFD, so the log is written back as valid UTF-8.
std::string sanitize_utf8(std::string_view bytes)
{
    const QByteArray out = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toUtf8();
    return std::string(out.constData(), static_cast<std::size_t>(out.size()));
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points beyond
// U+10FFFF), which the replacement above leaves as it is.
bool valid_utf8(std::string_view t)
{
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    const std::size_t n = t.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            return false;
        }
        if (n - i < len || p[i + 1] < lo || p[i + 1] > hi)
            return false;
        for (std::size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF)
                return false;
        i += len;
    }
    return true;
}

// The raw bytes of one field in the text; `quoted` when a quote opened in
// it, so its value needs unquoting.
struct Field {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool quoted = false;
};

struct RecordEnd {
    std::size_t end;   // where the record's bytes end (its line end begins)
    std::size_t next;  // where the next record may begin
};

// ";" separates, '"' quotes; records end at CR LF or LF outside quotes;
// empty lines are skipped. Reads the record at `pos` into `fields`, its
// first `max_fields` fields only (the rest are read past), and says where
// it ends; none at the end of the text. An unterminated quoted field is
// refused.
std::optional<RecordEnd> next_record(std::string_view t, std::size_t pos, std::vector<Field>& fields,
                                     std::size_t max_fields = SIZE_MAX, std::size_t* all_fields = nullptr)
{
    fields.clear();
    std::size_t seen = 0;
    const auto keep = [&](const Field& f) {
        ++seen;
        if (all_fields)
            *all_fields = seen;
        if (fields.size() < max_fields)
            fields.push_back(f);
    };
    Field f{static_cast<std::uint32_t>(pos), 0, false};
    bool in_quotes = false;
    bool line_empty = true;
    bool has_text = false;  // the field's value has a character so far
    for (std::size_t i = pos; i < t.size(); ++i) {
        const char c = t[i];
        if (in_quotes) {
            if (c != '"') {
                has_text = true;
            } else if (i + 1 < t.size() && t[i + 1] == '"') {
                has_text = true;
                ++i;
            } else {
                in_quotes = false;
            }
            continue;
        }
        if (c == '\n' || (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n')) {
            const std::size_t stop = i;
            if (c == '\r')
                ++i;
            if (line_empty) {
                f.begin = static_cast<std::uint32_t>(i + 1);
                continue;
            }
            f.end = static_cast<std::uint32_t>(stop);
            keep(f);
            return RecordEnd{stop, i + 1};
        }
        line_empty = false;
        if (c == ';') {
            f.end = static_cast<std::uint32_t>(i);
            keep(f);
            f = Field{static_cast<std::uint32_t>(i + 1), 0, false};
            has_text = false;
        } else if (c == '"' && !has_text) {
            in_quotes = true;
            f.quoted = true;
        } else {
            has_text = true;
        }
    }
    if (in_quotes)
        throw UserError(DAMAGED);
    if (line_empty)
        return std::nullopt;
    f.end = static_cast<std::uint32_t>(t.size());
    keep(f);
    return RecordEnd{t.size(), t.size()};
}

// The value of a field: its bytes, or for a quoted one the text between the
// quotes with doubled quotes made single.
std::string_view field_value(std::string_view t, const Field& f, std::string& scratch)
{
    const std::string_view raw = t.substr(f.begin, f.end - f.begin);
    if (!f.quoted)
        return raw;
    scratch.clear();
    bool in_quotes = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (in_quotes) {
            if (c == '"') {
                if (i + 1 < raw.size() && raw[i + 1] == '"') {
                    scratch += '"';
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                scratch += c;
            }
        } else if (c == '"' && scratch.empty()) {
            in_quotes = true;
        } else {
            scratch += c;
        }
    }
    return scratch;
}

// The bytes write_field gives `v`.
std::uint64_t written_size(std::string_view v)
{
    if (v.find_first_of(";\"\r\n") == std::string::npos)
        return v.size();
    return v.size() + 2 + static_cast<std::uint64_t>(std::count(v.begin(), v.end(), '"'));
}

void write_field(std::string& out, std::string_view v)
{
    if (v.find_first_of(";\"\r\n") == std::string::npos) {
        out += v;
        return;
    }
    out += '"';
    for (const char c : v) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

double steady_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string unique_suffix()
{
    std::random_device rd;
    std::uniform_int_distribution<unsigned long long> d;
    const unsigned long long v = d(rd);
    static const char* HEX = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i)
        s += HEX[(v >> (4 * i)) & 15];
    return s;
}

}  // namespace

std::string log_cell(const ObservationLogRow& r, std::string_view col)
{
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"nom", &r.nom},       {"fitxer", &r.fitxer},           {"data", &r.data},   {"hora_ut", &r.hora_ut},
        {"observador", &r.observador}, {"observatori", &r.observatori}, {"equip", &r.equip}, {"p", &r.p},
        {"b0", &r.b0},         {"l0", &r.l0},                   {"regions", &r.regions}, {"notes", &r.notes},
        {"url", &r.url},       {"pujat_utc", &r.pujat_utc},
    };
    for (const auto& [name, value] : texts)
        if (name == col)
            return *value;
    if (col == "wolf")
        return fmt_int(r.wolf);
    if (col == "grups")
        return fmt_int(r.grups);
    if (col == "taques")
        return fmt_int(r.taques);
    if (col == "seeing")
        return r.seeing ? fmt_int(*r.seeing) : std::string();
    return {};
}

namespace {

// A key cell of one row: bytes of the log's text, or of `Merge::unquoted`
// for a quoted cell (the top bit of `len`).
struct KeyRef {
    std::uint32_t off = 0;
    std::uint32_t len = 0;
};
constexpr std::uint32_t UNQUOTED = 0x80000000u;

// The rows of an existing log, held as places in its text: a few dozen
// bytes a row besides the text itself, so a log at the size limit merges
// in little more than its own size and that of the result.
struct Merge {
    std::string_view text;
    std::string own_text;  // the text with invalid UTF-8 replaced, when it had any
    std::vector<std::string> header;
    std::vector<std::string> cols;
    // For each output column, the header positions of that name, last first:
    // a row takes the last one it has a field for.
    std::vector<std::vector<std::uint32_t>> sources;
    struct Row {
        std::uint32_t begin, end;  // the record's bytes, without its line end
        KeyRef data, hora, nom;
    };
    std::vector<Row> rows;
    std::string unquoted;
    // For each header position, the next one of the same name: a row with
    // fewer fields than that writes this field, others the later one.
    std::vector<std::uint32_t> next_same;
    // Bytes of the result so far: mark, header line and the rows read.
    std::uint64_t result_bytes = 0;

    // The field of `fields` that fills output column `col`, if any.
    const Field* source(const std::vector<Field>& fields, std::size_t col) const
    {
        for (const std::uint32_t i : sources[col])
            if (i < fields.size())
                return &fields[i];
        return nullptr;
    }
    // The bytes of `fields` (a record of the log) as a row of the result:
    // the fields that fill a column, a separator between columns, CR LF.
    std::uint64_t row_size(const std::vector<Field>& fields, std::string& scratch) const
    {
        std::uint64_t n = cols.size() + 1;
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (next_same[i] >= fields.size())
                n += written_size(field_value(text, fields[i], scratch));
        return n;
    }
    std::string_view key(const KeyRef& k) const
    {
        return (k.len & UNQUOTED) ? std::string_view(unquoted).substr(k.off, k.len & ~UNQUOTED)
                                  : text.substr(k.off, k.len);
    }
};

// The mark and the header line of the result.
std::uint64_t header_size(const Merge& m)
{
    std::uint64_t n = 3 + m.cols.size() + 1;
    for (const std::string& c : m.cols)
        n += written_size(c);
    return n;
}

// Reads the log's rows but those whose nom is `replaced`.
void read_existing(Merge& m, std::string_view bytes, std::string_view replaced)
{
    if (bytes.substr(0, 3) == BOM)
        bytes.remove_prefix(3);
    if (valid_utf8(bytes)) {
        // As the replacement would: its decoder drops a second leading mark.
        if (bytes.substr(0, 3) == BOM)
            bytes.remove_prefix(3);
        m.text = bytes;
    } else {
        m.own_text = sanitize_utf8(bytes);
        m.text = m.own_text;
    }
    if (m.text.size() >= UNQUOTED)
        throw UserError(TOO_LARGE);
    std::vector<Field> fields;
    std::string scratch;
    std::size_t header_fields = 0;
    std::optional<RecordEnd> at = next_record(m.text, 0, fields, LOG_MAX_COLUMNS + 1, &header_fields);
    if (!at)
        return;
    // Columns are looked up by name: a header of thousands would make that
    // the work of hours. A real log has a few beyond the standard ones.
    if (fields.size() > LOG_MAX_COLUMNS)
        throw UserError(too_many_columns(header_fields));
    for (const Field& f : fields)
        m.header.emplace_back(field_value(m.text, f, scratch));
    for (const std::string& name : m.header)
        if (!name.empty() && std::find(m.cols.begin(), m.cols.end(), name) == m.cols.end())
            m.cols.push_back(name);
    // Counted with the standard columns the merge adds: what it writes, the
    // next merge takes.
    if (m.cols.size() > LOG_MAX_COLUMNS)
        throw UserError(too_many_columns(m.header.size(), m.cols.size()));
    m.sources.resize(m.cols.size());
    for (std::size_t c = 0; c < m.cols.size(); ++c)
        for (std::size_t i = m.header.size(); i-- > 0;)
            if (m.header[i] == m.cols[c])
                m.sources[c].push_back(static_cast<std::uint32_t>(i));
    // An unnamed field fills no column: as if a later one always took it.
    m.next_same.assign(m.header.size(), 0);
    for (std::size_t i = 0; i < m.header.size(); ++i) {
        std::size_t j = i + 1;
        while (j < m.header.size() && m.header[j] != m.header[i])
            ++j;
        m.next_same[i] = m.header[i].empty() ? 0 : static_cast<std::uint32_t>(j);
    }
    m.result_bytes = header_size(m);
    const auto col_of = [&](std::string_view name) {
        return static_cast<std::size_t>(std::find(m.cols.begin(), m.cols.end(), name) - m.cols.begin());
    };
    const std::size_t c_data = col_of("data"), c_hora = col_of("hora_ut"), c_nom = col_of("nom");
    const auto key_of = [&](std::size_t col) {
        const Field* f = m.source(fields, col);
        if (!f)
            return KeyRef{};
        if (!f->quoted)
            return KeyRef{f->begin, f->end - f->begin};
        const std::string_view v = field_value(m.text, *f, scratch);
        const KeyRef k{static_cast<std::uint32_t>(m.unquoted.size()), static_cast<std::uint32_t>(v.size()) | UNQUOTED};
        m.unquoted += v;
        return k;
    };
    // Fields beyond the header are dropped: not even their places are kept.
    // Every row is written with a field for every column, so a wide header
    // over short rows makes a result many times the log: refused as soon as
    // it would pass the log's own limit, before any of it is built.
    while ((at = next_record(m.text, at->next, fields, m.header.size()))) {
        const std::size_t unquoted = m.unquoted.size();
        const KeyRef nom = key_of(c_nom);
        if (m.key(nom) == replaced) {
            m.unquoted.resize(unquoted);
            continue;  // the merged row takes its place
        }
        m.result_bytes += m.row_size(fields, scratch);
        if (m.result_bytes > LOG_MAX_BYTES)
            throw UserError(TOO_LARGE);
        const std::uint32_t begin = fields.empty() ? static_cast<std::uint32_t>(at->end) : fields.front().begin;
        m.rows.push_back(Merge::Row{begin, static_cast<std::uint32_t>(at->end), key_of(c_data), key_of(c_hora), nom});
    }
}

}  // namespace

std::string log_merge(const std::optional<std::string>& existing, const ObservationLogRow& row)
{
    Merge m;
    m.cols.assign(LOG_COLS.begin(), LOG_COLS.end());
    if (existing && !existing->empty())
        read_existing(m, *existing, row.nom);
    if (m.sources.size() < m.cols.size())
        m.sources.resize(m.cols.size());

    // Row numbers of the result; NEW stands for the merged row.
    constexpr std::uint32_t NEW = UINT32_MAX;
    std::vector<std::uint32_t> order;
    order.reserve(m.rows.size() + 1);
    for (std::uint32_t i = 0; i < m.rows.size(); ++i)
        order.push_back(i);
    order.push_back(NEW);
    std::uint64_t size = m.result_bytes != 0 ? m.result_bytes : header_size(m);
    size += m.cols.size() + 1;
    for (const std::string& c : m.cols)
        size += written_size(log_cell(row, c));
    if (size > LOG_MAX_BYTES)
        throw UserError(TOO_LARGE);
    // Byte order of UTF-8 is code-point order.
    const auto keys = [&](std::uint32_t i) {
        if (i == NEW)
            return std::array<std::string_view, 3>{row.data, row.hora_ut, row.nom};
        const Merge::Row& r = m.rows[i];
        return std::array<std::string_view, 3>{m.key(r.data), m.key(r.hora), m.key(r.nom)};
    };
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys(a) < keys(b); });

    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    std::vector<Field> fields;
    std::string scratch;
    out = BOM;
    for (std::size_t i = 0; i < m.cols.size(); ++i) {
        if (i)
            out += ';';
        write_field(out, m.cols[i]);
    }
    out += "\r\n";
    for (const std::uint32_t i : order) {
        if (i != NEW)
            next_record(m.text.substr(0, m.rows[i].end), m.rows[i].begin, fields, m.header.size());
        for (std::size_t c = 0; c < m.cols.size(); ++c) {
            if (c)
                out += ';';
            if (i == NEW) {
                write_field(out, log_cell(row, m.cols[c]));
            } else if (const Field* f = m.source(fields, c)) {
                write_field(out, field_value(m.text, *f, scratch));
            }
        }
        out += "\r\n";
    }
    return out;
}

std::string log_path(const SftpConfig& cfg)
{
    return remote_join(remote_folder(cfg), LOG_NAME);
}

// Claiming by rename first means a lock just taken by another client is
// never removed: only a claimed file that still carries the stale time goes.
bool _sftp_break_stale(SftpConnection& c, const std::string& lock, std::int64_t stale_mtime)
{
    const std::string claimed = lock + "." + unique_suffix() + ".stale";
    try {
        c.rename(lock, claimed);
    } catch (const SftpFileError&) {
        return false;  // gone or replaced meanwhile
    }
    bool still_stale = false;
    try {
        const RemoteStat st = c.stat(claimed);
        still_stale = st.mtime && *st.mtime == stale_mtime;
    } catch (const SftpFileError&) {
    }
    if (still_stale) {
        try {
            c.remove(claimed);
        } catch (const SftpFileError&) {
        }
        return true;
    }
    try {
        c.rename(claimed, lock);
    } catch (const SftpFileError&) {
        // Someone took the lock meanwhile; theirs stays in place.
    }
    return false;
}

std::string log_lock_owner()
{
    QByteArray id = QSysInfo::machineUniqueId();
    if (id.isEmpty())
        id = QSysInfo::machineHostName().toUtf8();
    id += ':' + QByteArray::number(static_cast<qulonglong>(::getuid()));
    // Hashed: the shared folder learns that two locks came from one place,
    // not which machine or user that is.
    return "SERTarvoline " +
           QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(16).toStdString() + "\n";
}

namespace {

static_assert(STALE_AFTER_S == SFTP_LEFTOVER_AGE_S);

// A word of a system file or link, "-" when it cannot be read: "-" never
// matches, so nothing unknown counts as gone.
std::string one_word(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return (text.empty() || text.find_first_of(" \n") != std::string::npos) ? std::string("-") : text;
}

// The boot: a process of an earlier one is gone.
const std::string& boot_id()
{
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string line;
        std::getline(in, line);
        return one_word(line);
    }();
    return id;
}

// The process-id namespace: a process id means something only inside it.
const std::string& pid_namespace()
{
    static const std::string ns = [] {
        char buf[128];
        const ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf);
        const bool read = n > 0 && static_cast<std::size_t>(n) < sizeof buf;
        return one_word(read ? std::string(buf, static_cast<std::size_t>(n)) : std::string());
    }();
    return ns;
}

// When the process started, in clock ticks since boot: with the boot, it
// tells a process from a later one that got the same id.
std::optional<long long> start_time(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return std::nullopt;
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // After the name: the state is the third field, the start time the 22nd.
    std::size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        at = stat.find_first_not_of(' ', at);
        if (at == std::string::npos)
            return std::nullopt;
        const std::size_t end = std::min(stat.find(' ', at), stat.size());
        if (field == 22)
            return parse_int(std::string_view(stat).substr(at, end - at));
        at = end;
    }
    return std::nullopt;
}

// The updates of this process that are under way.
std::mutex live_mutex;
std::set<std::uint64_t> live_updates;
std::atomic<std::uint64_t> next_update{1};

bool update_live(std::uint64_t update)
{
    std::lock_guard lock(live_mutex);
    return live_updates.count(update) != 0;
}

// Who holds a lock, as far as its text tells.
enum class LockTaker {
    Unknown,   // someone else, or an earlier version, or out of sight
    OwnLive,   // a live update of this program, by this machine's user
    OwnEnded,  // this machine's user, by an update that is surely over
};

// OwnEnded only when the lock's text says that this machine's user took it
// and its update is surely over: taken in an earlier boot, by a process that
// is gone, or by an update of this process that has ended. OwnLive only when
// the process that took it is still there. A lock of an earlier version, or
// of a process out of sight, may be live: Unknown.
LockTaker lock_taker(const std::string& text, const std::string& owner)
{
    if (text.rfind(owner, 0) != 0)
        return LockTaker::Unknown;
    std::string_view rest = std::string_view(text).substr(owner.size());
    if (rest.empty() || rest.back() != '\n')
        return LockTaker::Unknown;
    rest.remove_suffix(1);
    std::vector<std::string_view> f;
    while (!rest.empty()) {
        const std::size_t sp = std::min(rest.find(' '), rest.size());
        f.push_back(rest.substr(0, sp));
        rest.remove_prefix(std::min(sp + 1, rest.size()));
    }
    if (f.size() != 5 || boot_id() == "-" || f[0] == "-")
        return LockTaker::Unknown;
    if (f[0] != boot_id())
        return LockTaker::OwnEnded;
    if (pid_namespace() == "-" || f[1] != pid_namespace())
        return LockTaker::Unknown;
    const std::optional<long long> pid = parse_int(f[2]);
    const std::optional<long long> start = parse_int(f[3]);
    const std::optional<long long> update = parse_int(f[4]);
    if (!pid || !start || !update || *pid <= 0 || *update <= 0)
        return LockTaker::Unknown;
    if (*pid == ::getpid() && start_time(*pid) == *start)
        return update_live(static_cast<std::uint64_t>(*update)) ? LockTaker::OwnLive : LockTaker::OwnEnded;
    if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH)
        return LockTaker::OwnEnded;
    // Another process of that id since: the taker has gone.
    const std::optional<long long> now_start = start_time(*pid);
    if (!now_start)
        return LockTaker::Unknown;
    return *now_start == *start ? LockTaker::OwnLive : LockTaker::OwnEnded;
}

}  // namespace

std::string _lock_holder_line(long pid, std::uint64_t update)
{
    const std::optional<long long> start = start_time(pid);
    if (!start)
        return {};
    return boot_id() + " " + pid_namespace() + " " + fmt_int(pid) + " " + fmt_int(*start) + " " +
           fmt_int(static_cast<long long>(update)) + "\n";
}

LockHolder::LockHolder() : update_(next_update++)
{
    {
        std::lock_guard lock(live_mutex);
        live_updates.insert(update_);
    }
    text_ = log_lock_owner() + _lock_holder_line(static_cast<long>(::getpid()), update_);
}

LockHolder::~LockHolder()
{
    std::lock_guard lock(live_mutex);
    live_updates.erase(update_);
}

namespace {

// Said once the wait is over for a lock that this machine's user left,
// most likely by an update whose connection was cut; `now` by the server's
// clock, as the lock's time stamp.
std::string own_lock_text(const std::optional<std::int64_t>& mtime, const std::optional<std::int64_t>& now)
{
    std::string text =
        "El registro de observaciones sigue bloqueado por una actualización anterior hecha desde este equipo que "
        "no terminó (por ejemplo, porque se cortó la conexión). El bloqueo caduca solo a los " +
        std::to_string(STALE_AFTER_S / 60) + " minutos de tomarse";
    if (mtime && now) {
        const std::int64_t left = STALE_AFTER_S - (*now - *mtime);
        text += ": vuelve a probar dentro de unos " + std::to_string(std::max<std::int64_t>(left, 1)) + " s.";
    } else {
        text += ": vuelve a probar dentro de un momento.";
    }
    return text;
}

// The time stamp that the server gives `clock`, or, when empty, a file made
// beside `lock` for that and removed at once: the server's "now". None when
// the folder refuses it.
std::optional<std::int64_t> server_time(SftpConnection& c, const std::string& lock, const std::string& clock)
{
    if (!clock.empty()) {
        try {
            return c.stat(clock).mtime;
        } catch (const SftpFileError&) {
            return std::nullopt;
        }
    }
    const std::string probe = lock + "." + unique_suffix() + ".clock";
    try {
        c.create_exclusive(probe);
    } catch (const SftpFileError&) {
        return std::nullopt;
    }
    std::optional<std::int64_t> now;
    try {
        now = c.stat(probe).mtime;
    } catch (const SftpFileError&) {
    }
    try {
        c.remove(probe);
    } catch (const SftpFileError&) {
    }
    return now;
}

}  // namespace

void _sftp_lock(SftpConnection& c, const std::string& lock, double wait, const LockHolder* holder,
                const std::string& clock)
{
    const double start = steady_seconds();
    std::optional<LockHolder> own_holder;
    if (!holder)
        holder = &own_holder.emplace();
    const std::string owner = log_lock_owner();
    int refused = 0;
    // A lock's age counts by the server's clock, ours may be minutes off:
    // read once, when first needed, and carried on by the steady clock.
    bool clock_read = false;
    std::optional<std::int64_t> clock_at;
    double steady_at = 0;
    const auto server_now = [&]() -> std::optional<std::int64_t> {
        if (!clock_read) {
            clock_read = true;
            clock_at = server_time(c, lock, clock);
            steady_at = steady_seconds();
        }
        if (!clock_at)
            return std::nullopt;
        return *clock_at + static_cast<std::int64_t>(steady_seconds() - steady_at);
    };
    for (;;) {
        std::optional<SftpFileError> creation;
        try {
            c.create_exclusive(lock, holder->text());
            return;
        } catch (const SftpFileError& e) {
            creation = e;
        }
        std::optional<std::int64_t> held_since;
        bool held = false;
        try {
            const RemoteStat st = c.stat(lock);
            held = true;
            held_since = st.mtime;
            // A lock whose time, or the server's clock, the server does not
            // tell counts as held.
            const std::optional<std::int64_t> now = st.mtime ? server_now() : std::nullopt;
            if (now && *now - *st.mtime > STALE_AFTER_S && _sftp_break_stale(c, lock, *st.mtime))
                continue;
        } catch (const SftpFileError&) {
        }
        if (!held) {
            // No lock there, yet none could be made: the folder refuses it
            // (no permission, read-only, full). Once more, in case a
            // holder's lock went just between the two requests.
            if (++refused >= 3)
                throw UserError(UPDATE_REFUSED + std::string(creation->what()));
            continue;
        }
        refused = 0;
        if (steady_seconds() - start > wait) {
            LockTaker taker = LockTaker::Unknown;
            try {
                // A lock of this program is a few dozen bytes.
                taker = lock_taker(c.read_file(lock, 4096), owner);
            } catch (const SftpFileError&) {
            }
            if (taker == LockTaker::OwnEnded)
                throw UserError(own_lock_text(held_since, held_since ? server_now() : std::nullopt));
            throw UserError(taker == LockTaker::OwnLive ? BUSY_OWN : BUSY);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

void _sftp_replace_log(SftpConnection& c, const std::string& part, const std::string& log,
                       std::chrono::steady_clock::time_point locked_at)
{
    if (std::chrono::steady_clock::now() - locked_at >= std::chrono::seconds(STALE_AFTER_S)) {
        try {
            c.remove(part);
        } catch (const SftpError&) {
            // A leftover part is replaced by the next update.
        }
        throw UserError(TOO_SLOW);
    }
    c.replace(part, log);
}

void sftp_update_log(const SftpConfig& cfg, const ObservationLogRow& row, const std::optional<std::string>& password,
                     const std::optional<PrivateKey>& pkey, int reply_timeout)
{
    SftpConnection c = sftp_open(cfg, password, pkey, 15, reply_timeout);
    const std::string rdir = remote_folder(cfg);
    const std::string log = remote_join(rdir, LOG_NAME);
    const std::string lock = log + ".lock";
    // Live until the lock is released: meanwhile, this machine's other
    // updates see a busy log, not a cut-off one.
    const LockHolder holder;
    bool held = false;
    std::exception_ptr failure;
    try {
        sftp_mkdirs(c, rdir);
        // Taken before the lock, so the age counted here is never less than
        // the one others read from the lock's time.
        const auto locked_at = std::chrono::steady_clock::now();
        _sftp_lock(c, lock, 12.0, &holder);
        held = true;
        std::optional<std::string> existing;
        try {
            if (c.stat(log).size > LOG_MAX_BYTES)
                throw UserError(TOO_LARGE);
            existing = c.read_file(log, LOG_MAX_BYTES);
        } catch (const SftpFileError& e) {
            // Only a missing log starts a new one; any other read failure
            // must not replace it by a log of one row.
            if (!e.missing())
                throw;
        }
        // Grown since the stat: still refused.
        if (existing && existing->size() > LOG_MAX_BYTES)
            throw UserError(TOO_LARGE);
        c.write_file(log + ".part", log_merge(existing, row));
        _sftp_replace_log(c, log + ".part", log, locked_at);
    } catch (...) {
        failure = std::current_exception();
    }
    if (held) {
        try {
            c.remove(lock);
        } catch (const SftpError&) {
            // Counts as abandoned 120 s after it was taken.
        }
    }
    if (!failure)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (const SftpFileError& e) {
        // The server's words alone (a full disc) do not say what failed.
        throw SftpFileError(UPDATE_REFUSED + std::string(e.what()), e.status());
    }
}

void sftp_fetch_log(const SftpConfig& cfg, const std::string& local_path, const std::optional<std::string>& password,
                    const std::optional<PrivateKey>& pkey, int reply_timeout)
{
    SftpConnection c = sftp_open(cfg, password, pkey, 15, reply_timeout);
    const std::string log = log_path(cfg);
    try {
        // Refused before any byte moves; the limit of the copy catches a log
        // grown since.
        if (c.stat(log).size > LOG_MAX_BYTES)
            throw UserError(TOO_LARGE_TO_FETCH);
        c.get(log, local_path, LOG_MAX_BYTES);
    } catch (const SftpTooLarge&) {
        throw UserError(TOO_LARGE_TO_FETCH);
    } catch (const SftpFileError& e) {
        if (e.missing())
            throw UserError("Aún no hay ningún registro en el servidor.");
        if (e.denied())
            throw UserError("El servidor no deja leer el registro de observaciones (permiso denegado).");
        throw UserError(std::string("No se ha podido descargar el registro de observaciones. Detalle: ") + e.what());
    }
}

}  // namespace brennic::publishing
