#pragma once
// Replacing a file whole or not at all: the bytes go to a temporary name
// beside the target, are checked on the disc, and only then renamed over it.
// Also the sweeping of temporaries that a killed save left behind.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brennic {

// How long a temporary must have gone unwritten before a later save takes it
// for the leftover of a killed one; a save still running in another window
// keeps writing to its own and is left alone.
inline constexpr std::chrono::minutes STALE_TEMPORARY_AGE{10};

// Writes `size` bytes to a fresh hidden temporary beside `path` (see
// replace_temporary_name), checks that every byte reached the file (each
// write, fsync and close), then renames it over `path`, keeping the
// replaced file's group, mode, ACL and extended attributes, never with
// wider permissions; the temporary holds its bytes readable by this user
// alone until then (and by the replaced file's group and others as they
// could read it, where the temporary has its group). A `path` that is a
// link of this user's is written through: the file it names is replaced.
// A file whose owner write bit is off (or, of another user, that this user
// may not write), or that is immutable or append-only, is not replaced:
// WriteRefused says why, as it does for a link into a folder this user may
// not write in.
// Stale temporaries of the same target are removed first. On failure the
// temporary is removed, `path` is untouched and std::system_error carries
// the system's error number (its what() names `path`).
void replace_file(const std::string& path, const void* data, std::size_t size);

// Runs `write` with the name of a fresh temporary beside `path` (the
// one writer's own temporary name), made empty and private as replace_file
// says, and a descriptor open for writing on it; `write` fills that file
// through the descriptor (which stays the writer's: not closed), since a
// file system may refuse to open it again by name for writing, or has a
// library write its own beside it and rename it there.
// Then, as replace_file: every byte checked on the disc (sync), the
// replaced file's permissions/ACL kept, a link of this user's written
// through, stale temporaries of the target swept, renamed over `path`.
// On any failure (including an exception from `write`) the temporary is
// removed, `path` is untouched and the error propagates.
void replace_file_with(const std::string& path, const std::function<void(const std::string& temp, int fd)>& write);

// Forces the finished file `file` onto the disc before it is renamed into
// place, so a power cut cannot leave a short file under the target's name.
// The same rule as replace_file: a file system that cannot sync (EINVAL) or
// is read-only passes. Throws std::system_error with the system's error
// number, its what() naming `path`.
void sync_file(const std::string& file, const std::string& path);

// The temporary's name for the target `name` and the random `nonce`:
// ".NAME.brn-NNNNNNNN-CCCCCCCC.tmp", whose last digits are a check of NAME
// and the nonce, so no name a user picks passes for it. A NAME too long
// to fit (with seven bytes to spare for a library that writes its own
// temporary of it) is cut and followed by a hash of the whole.
std::string replace_temporary_name(std::string_view name, std::uint32_t nonce);

// True for a name replace_file gives its temporaries for the target `name`,
// also with the ".XXXXXX" a library adds for its own temporary of it.
bool is_replace_temporary(std::string_view temp_name, std::string_view name);
// True for ".NAME.XXXXXXXX.tmp", the form of earlier versions, which other
// programs may also make: only content can show it to be a leftover.
bool is_earlier_replace_temporary(std::string_view temp_name, std::string_view name);

// Whether `file` shows a write cut off midway: empty, or a ZIP archive
// without its end record, a PNG image whose chunks end before its end
// chunk, a TIFF image with a directory past its end. A file of any other
// kind shows nothing and gives false.
bool shows_cut_off_write(const std::filesystem::path& file);
// Whether `file` lacks the end record that closes every complete ZIP
// archive (false when it cannot be read).
bool lacks_zip_end(const std::filesystem::path& file);

// Removes the leftovers of killed saves of the file `name` in `folder`:
// names in the writer's forms or "NAME.tmp" / "NAME.tmp.XXXXXX" (XXXXXX
// letters or digits) that `is_leftover` accepts, regular files owned by
// this user in which nothing was written for `age`. A folder's listing is
// reused for a number of sweeps in proportion to its size (at most a
// minute), so many saves into one folder stay linear. Failures are ignored: a leftover that cannot go costs only space.
void remove_stale_leftovers(const std::filesystem::path& folder, std::string_view name,
                            const std::function<bool(const std::filesystem::path&)>& is_leftover,
                            std::chrono::seconds age = STALE_TEMPORARY_AGE);

// Removes the leftovers of killed saves in `folder`: regular files (or, with
// `folders`, folders) whose name `is_ours` accepts, owned by this user, in
// which nothing was written for `age` (a folder counts by its newest entry
// and goes with its contents). Failures are ignored: a leftover that cannot
// go costs only space.
void remove_stale_temporaries(const std::filesystem::path& folder,
                              const std::function<bool(std::string_view)>& is_ours, bool folders = false,
                              std::chrono::seconds age = STALE_TEMPORARY_AGE);

}  // namespace brennic
