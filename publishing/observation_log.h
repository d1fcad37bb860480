#pragma once
// The observation log shared by every observer who publishes into one remote
// folder: a ";"-separated UTF-8 table with a byte-order mark and CR LF line
// ends. Columns and rows it does not know are kept. Writers take a lock file
// beside it; readers take none, since the new log is moved over the old one.
#include "publishing/sftp_client.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brennic::publishing {

inline const std::string LOG_NAME = "registre_observacions.csv";

// Largest server log that is merged or downloaded, and largest result of a
// merge. A row per published image takes a few hundred bytes, so this is
// tens of thousands of observations, years of a busy group. A larger log is
// refused before it is read, and left as it is; so is one whose merge would
// write more than this (every row gets a field for every column, so a wide
// header over short rows multiplies the log), before the result is built.
// Besides the log itself, a merge holds its result and about 36 bytes a
// result row (each at least 19 bytes): measured, 0.7 times the log's size
// for rows of about 250 bytes, and at worst about 50 MB, for a 2.5 MB log of
// one-character rows whose result is just under the limit.
inline constexpr std::uint64_t LOG_MAX_BYTES = 16u << 20;

// Most columns a log's header may have: the standard ones and those added by
// hand. A header with more, or that has more once the merge adds the standard
// ones it lacks, is refused by the merge.
inline constexpr std::size_t LOG_MAX_COLUMNS = 1000;

inline constexpr std::array<std::string_view, 18> LOG_COLS = {
    "nom",   "fitxer", "data",   "hora_ut", "observador", "observatori", "equip", "p",   "b0",
    "l0",    "wolf",   "grups",  "taques",  "seeing",     "regions",     "notes", "url", "pujat_utc",
};

// One published image; every field is one column of LOG_COLS, under its name.
struct ObservationLogRow {
    std::string nom;          // file name without extension; identifies the row
    std::string fitxer;       // file name on the server
    std::string data;         // UT date, YYYY-MM-DD
    std::string hora_ut;      // UT time, HH:MM
    std::string observador;
    std::string observatori;
    std::string equip;
    std::string p;            // degrees with 2 decimals, empty when not computed
    std::string b0;
    std::string l0;
    long long wolf = 0;       // R = 10 g + f
    long long grups = 0;
    long long taques = 0;
    std::optional<int> seeing;  // 1 to 5
    std::string regions;      // NOAA numbers joined by ", "
    std::string notes;        // non-blank lines joined by " | "
    std::string url;          // public link, set after the upload
    std::string pujat_utc;    // "%Y-%m-%d %H:%M:%S"
    bool operator==(const ObservationLogRow&) const = default;
};

// The cell text of one column; empty for a column that is not standard.
std::string log_cell(const ObservationLogRow& row, std::string_view column);

// The complete new log: `existing` (none or empty when there is none yet)
// with `row` merged in, replacing every row of the same `nom`. Raises
// UserError for a log with an unterminated quoted field or more than
// LOG_MAX_COLUMNS columns, and for a result larger than LOG_MAX_BYTES.
std::string log_merge(const std::optional<std::string>& existing, const ObservationLogRow& row);

// Paths of the log and its working files in the record's remote folder.
std::string log_path(const SftpConfig& cfg);

// The first line of this program's lock file: a hash of the machine and the
// local user, so a lock left by one's own cut-off update is told apart.
// Earlier versions write only this line.
std::string log_lock_owner();

// One update of this process that may hold the lock. Its text is the owner
// line and a line naming the boot, the process and this update; while it
// lives, a lock of that text is a live update's and not a cut-off one.
class LockHolder {
public:
    LockHolder();
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    const std::string& text() const { return text_; }

private:
    std::uint64_t update_;
    std::string text_;
};

// The second line of a lock taken by update `update` of process `pid` of
// this machine; empty when the process is not there.
std::string _lock_holder_line(long pid, std::uint64_t update);

// Creates the lock file exclusively, writing `holder`'s text (that of a
// holder of its own when none), waiting up to `wait` seconds; a lock more
// than 120 s old counts as abandoned and is broken. Its age is counted by
// the server's clock, read from the time stamp of `clock` (a file the
// caller has just made there) or, when empty, of a file made beside the
// lock for that and removed at once. A lock that cannot be created where
// none exists (no permission, read-only, full) fails at once with its
// cause. A lock still held when the wait is over is called one's
// own cut-off lock only when no live update of this program holds it, and
// another window of one's own when a live one of this machine's user does.
// Never removes its own lock: the caller does.
void _sftp_lock(SftpConnection& sftp, const std::string& lock, double wait = 12.0,
                const LockHolder* holder = nullptr, const std::string& clock = {});

// Breaks a lock seen with the modification time `stale_mtime`: renames it to
// a name of its own and removes it only while it still carries that time; a
// lock taken meanwhile by someone else is put back. True when broken.
bool _sftp_break_stale(SftpConnection& sftp, const std::string& lock, std::int64_t stale_mtime);

// Moves the merged log `part` over `log`, unless the lock taken at
// `locked_at` is as old as the age at which others break it: then `part`
// is removed, the log left untouched and UserError raised.
void _sftp_replace_log(SftpConnection& sftp, const std::string& part, const std::string& log,
                       std::chrono::steady_clock::time_point locked_at);

// Merges `row` into the server's log under the lock. A log larger than
// LOG_MAX_BYTES is refused (UserError), the lock released, the log untouched.
// A refusal of the server (SftpFileError) says first that the update failed.
void sftp_update_log(const SftpConfig& cfg, const ObservationLogRow& row, const std::optional<std::string>& password,
                     const std::optional<PrivateKey>& pkey, int reply_timeout = SFTP_REPLY_TIMEOUT);

// Copies the server's log to `local_path`; an earlier local file survives a
// failed download. A log larger than LOG_MAX_BYTES is refused (UserError);
// a local failure is an IoError naming its cause.
void sftp_fetch_log(const SftpConfig& cfg, const std::string& local_path, const std::optional<std::string>& password,
                    const std::optional<PrivateKey>& pkey, int reply_timeout = SFTP_REPLY_TIMEOUT);

}  // namespace brennic::publishing
