#include "publishing/observation_log.h"

#include "core/text.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QSysInfo>
#include <QString>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <map>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace brennic::publishing {

namespace {

constexpr const char* BOM = "\xEF\xBB\xBF";
constexpr const char* DAMAGED = "El registro de observaciones del servidor está dañado.";
constexpr const char* BUSY =
    "El registro de observaciones está en uso por otra persona. Vuelve a probar dentro de un momento.";
constexpr std::int64_t STALE_AFTER_S = 120;
const std::string TOO_LARGE = "El registro de observaciones del servidor es demasiado grande (más de " +
                               std::to_string(LOG_MAX_BYTES >> 20) + " MiB) para actualizarlo: no se ha tocado. "
                               "Revisa el archivo " + LOG_NAME + " del servidor.";
const std::string TOO_LARGE_TO_FETCH = "El registro de observaciones del servidor es demasiado grande (más de " +
                                       std::to_string(LOG_MAX_BYTES >> 20) +
                                       " MiB) para descargarlo: no se ha descargado nada. Revisa el archivo " +
                                       LOG_NAME + " del servidor.";
constexpr const char* TOO_SLOW =
    "Actualizar el registro de observaciones ha tardado tanto que otros podrían tomar el bloqueo por abandonado: "
    "no se ha tocado. Vuelve a probar dentro de un momento.";

using Record = std::vector<std::string>;
using Row = std::map<std::string, std::string, std::less<>>;

// Invalid sequences become U+FFFD, so the log is written back as valid UTF-8.
std::string sanitize_utf8(std::string_view bytes)
{
    const QByteArray out = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toUtf8();
    return std::string(out.constData(), static_cast<std::size_t>(out.size()));
}

// ";" separates, '"' quotes; records end at CR LF or LF outside quotes;
// empty lines are skipped. An unterminated quoted field is refused.
std::vector<Record> parse_csv(std::string_view t)
{
    std::vector<Record> records;
    Record rec;
    std::string field;
    bool in_quotes = false;
    bool line_empty = true;
    auto end_record = [&] {
        if (!line_empty) {
            rec.push_back(std::move(field));
            records.push_back(std::move(rec));
        }
        rec.clear();
        field.clear();
        line_empty = true;
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (in_quotes) {
            if (c == '"') {
                if (i + 1 < t.size() && t[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        if (c == '\n' || (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n')) {
            if (c == '\r')
                ++i;
            end_record();
            continue;
        }
        line_empty = false;
        if (c == ';') {
            rec.push_back(std::move(field));
            field.clear();
        } else if (c == '"' && field.empty()) {
            in_quotes = true;
        } else {
            field += c;
        }
    }
    if (in_quotes)
        throw UserError(DAMAGED);
    end_record();
    return records;
}

void write_field(std::string& out, const std::string& v)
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

std::string cell_of(const Row& r, std::string_view key)
{
    const auto it = r.find(key);
    return it == r.end() ? std::string() : it->second;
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

std::string log_merge(const std::optional<std::string>& existing, const ObservationLogRow& row)
{
    std::vector<std::string> cols(LOG_COLS.begin(), LOG_COLS.end());
    std::vector<Row> rows;
    if (existing && !existing->empty()) {
        std::string_view bytes = *existing;
        if (bytes.substr(0, 3) == BOM)
            bytes.remove_prefix(3);
        const std::vector<Record> records = parse_csv(sanitize_utf8(bytes));
        if (!records.empty()) {
            const Record& header = records.front();
            for (const std::string& name : header)
                if (!name.empty() && std::find(cols.begin(), cols.end(), name) == cols.end())
                    cols.push_back(name);
            for (std::size_t k = 1; k < records.size(); ++k) {
                Row r;
                const Record& rec = records[k];
                for (std::size_t i = 0; i < header.size() && i < rec.size(); ++i)
                    if (!header[i].empty())
                        r[header[i]] = rec[i];
                rows.push_back(std::move(r));
            }
        }
    }
    std::erase_if(rows, [&](const Row& r) { return cell_of(r, "nom") == row.nom; });
    Row added;
    for (const std::string_view c : LOG_COLS)
        added[std::string(c)] = log_cell(row, c);
    rows.push_back(std::move(added));
    // Byte order of UTF-8 is code-point order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        for (const char* k : {"data", "hora_ut", "nom"}) {
            const int c = cell_of(a, k).compare(cell_of(b, k));
            if (c != 0)
                return c < 0;
        }
        return false;
    });

    std::string out = BOM;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i)
            out += ';';
        write_field(out, cols[i]);
    }
    out += "\r\n";
    for (const Row& r : rows) {
        for (std::size_t i = 0; i < cols.size(); ++i) {
            if (i)
                out += ';';
            write_field(out, cell_of(r, cols[i]));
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

// Said once the wait is over for a lock that this machine's user left,
// most likely by an update whose connection was cut.
std::string own_lock_text(const std::optional<std::int64_t>& mtime)
{
    std::string text =
        "El registro de observaciones sigue bloqueado por una actualización anterior hecha desde este equipo que "
        "no terminó (por ejemplo, porque se cortó la conexión). El bloqueo caduca solo a los " +
        std::to_string(STALE_AFTER_S / 60) + " minutos de tomarse";
    if (mtime) {
        const std::int64_t left = STALE_AFTER_S - (static_cast<std::int64_t>(std::time(nullptr)) - *mtime);
        text += ": vuelve a probar dentro de unos " + std::to_string(std::max<std::int64_t>(left, 1)) + " s.";
    } else {
        text += ": vuelve a probar dentro de un momento.";
    }
    return text;
}

}  // namespace

void _sftp_lock(SftpConnection& c, const std::string& lock, double wait)
{
    const double start = steady_seconds();
    const std::string owner = log_lock_owner();
    int refused = 0;
    for (;;) {
        std::optional<SftpFileError> creation;
        try {
            c.create_exclusive(lock, owner);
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
            // A lock whose time the server does not tell counts as held.
            if (st.mtime && static_cast<std::int64_t>(std::time(nullptr)) - *st.mtime > STALE_AFTER_S &&
                _sftp_break_stale(c, lock, *st.mtime))
                continue;
        } catch (const SftpFileError&) {
        }
        if (!held) {
            // No lock there, yet none could be made: the folder refuses it
            // (no permission, read-only, full). Once more, in case a
            // holder's lock went just between the two requests.
            if (++refused >= 3)
                throw UserError(std::string("No se puede actualizar el registro de observaciones: ") +
                                creation->what());
            continue;
        }
        refused = 0;
        if (steady_seconds() - start > wait) {
            bool own = false;
            try {
                own = c.read_file(lock, owner.size()) == owner;
            } catch (const SftpFileError&) {
            }
            throw UserError(own ? own_lock_text(held_since) : std::string(BUSY));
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
    bool held = false;
    std::exception_ptr failure;
    try {
        sftp_mkdirs(c, rdir);
        // Taken before the lock, so the age counted here is never less than
        // the one others read from the lock's time.
        const auto locked_at = std::chrono::steady_clock::now();
        _sftp_lock(c, lock);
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
    if (failure)
        std::rethrow_exception(failure);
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
