#pragma once
// Replacing a file whole or not at all: the bytes go to a temporary name
// beside the target, are checked on the disc, and only then renamed over it.
// Also the sweeping of temporaries that a killed save left behind.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brennic {

// How long a temporary must have gone unwritten before a later save takes it
// for the leftover of a killed one; a save still running in another window
// keeps writing to its own and is left alone.
inline constexpr std::chrono::minutes STALE_TEMPORARY_AGE{10};

// Writes `size` bytes to a fresh hidden temporary ".NAME.XXXXXXXX.tmp" beside
// `path`, checks that every byte reached the file (each write, fsync and
// close), then renames it over `path`, keeping the replaced file's mode. A
// `path` that is a link of this user's is written through: the file it
// names is replaced.
// Stale temporaries of the same target are removed first. On failure the
// temporary is removed, `path` is untouched and std::system_error carries
// the system's error number (its what() names `path`).
void replace_file(const std::string& path, const void* data, std::size_t size);

// Runs `write` with the name of a fresh temporary beside `path` (the
// one writer's own temporary name); `write` creates and fills that file.
// Then, as replace_file: every byte checked on the disc (sync), the
// replaced file's permissions/ACL kept, a link of this user's written
// through, stale temporaries of the target swept, renamed over `path`.
// On any failure (including an exception from `write`) the temporary is
// removed, `path` is untouched and the error propagates.
void replace_file_with(const std::string& path, const std::function<void(const std::string& temp)>& write);

// Forces the finished file `file` onto the disc before it is renamed into
// place, so a power cut cannot leave a short file under the target's name.
// The same rule as replace_file: a file system that cannot sync (EINVAL) or
// is read-only passes. Throws std::system_error with the system's error
// number, its what() naming `path`.
void sync_file(const std::string& file, const std::string& path);

// True for a name replace_file gives its temporaries for the target `name`.
bool is_replace_temporary(std::string_view temp_name, std::string_view name);

// Removes the leftovers of killed saves in `folder`: regular files (or, with
// `folders`, folders) whose name `is_ours` accepts, owned by this user, in
// which nothing was written for `age` (a folder counts by its newest entry
// and goes with its contents). Failures are ignored: a leftover that cannot
// go costs only space.
void remove_stale_temporaries(const std::filesystem::path& folder,
                              const std::function<bool(std::string_view)>& is_ours, bool folders = false,
                              std::chrono::seconds age = STALE_TEMPORARY_AGE);

}  // namespace brennic
