#include "core/atomic_file.h"

#include "core/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

namespace brennic {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempEnd = ".tmp";
constexpr std::size_t kTempDigits = 8;

void write_all(int fd, const unsigned char* data, std::size_t size, const std::string& path)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno(errno, path);
        }
        if (n == 0)
            throw_errno(EIO, path);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// 0 once what was written through `fd` is on the disc, else the error
// number. A full disc may show only here, when delayed blocks are allocated.
int sync_error(int fd)
{
    if (::fsync(fd) == 0 || errno == EINVAL || errno == EROFS)
        return 0;
    return errno;
}

// Flushes `f` to the disc and closes it, checking both.
void sync_and_close(Fd& f, const std::string& path)
{
    if (const int err = sync_error(f.fd))
        throw_errno(err, path);
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0)
        throw_errno(errno, path);
}

// The time of the last write into `p`: a folder's newest entry, itself
// included.
fs::file_time_type last_written(const fs::path& p, bool folder)
{
    std::error_code ec;
    fs::file_time_type newest = fs::last_write_time(p, ec);
    if (ec)
        return fs::file_time_type::max();
    if (folder) {
        for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            const auto t = fs::last_write_time(it->path(), e2);
            if (!e2 && t > newest)
                newest = t;
        }
    }
    return newest;
}

}  // namespace

bool is_replace_temporary(std::string_view temp_name, std::string_view name)
{
    const std::size_t want = 1 + name.size() + 1 + kTempDigits + kTempEnd.size();
    if (temp_name.size() != want || temp_name[0] != '.' || temp_name.substr(1, name.size()) != name
        || temp_name[1 + name.size()] != '.' || temp_name.substr(want - kTempEnd.size()) != kTempEnd)
        return false;
    for (char c : temp_name.substr(2 + name.size(), kTempDigits))
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

void remove_stale_temporaries(const fs::path& folder, const std::function<bool(std::string_view)>& is_ours,
                              bool folders, std::chrono::seconds age)
{
    std::error_code ec;
    const auto limit = fs::file_time_type::clock::now() - age;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        if (!is_ours(p.filename().string()))
            continue;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid())
            continue;
        const bool folder_entry = S_ISDIR(st.st_mode);
        if (folder_entry ? !folders : !S_ISREG(st.st_mode))
            continue;
        if (last_written(p, folder_entry) >= limit)
            continue;
        std::error_code ignore;
        if (folder_entry)
            fs::remove_all(p, ignore);
        else
            fs::remove(p, ignore);
    }
}

void sync_file(const std::string& file, const std::string& path)
{
    Fd f;
    f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0)
        throw_errno(errno, path);
    sync_and_close(f, path);
}

void replace_file_with(const std::string& path, const std::function<void(const std::string& temp)>& write)
{
    // A link of one's own is written through, as Qt's saving does: the file
    // it names gets the bytes (its temporary beside it, on its file system)
    // and the link stays. Another user's link (planted in a shared folder)
    // is never followed.
    fs::path target(path);
    for (int depth = 0; depth < 40; ++depth) {
        struct stat lst {};
        if (::lstat(target.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode) || lst.st_uid != ::geteuid())
            break;
        std::error_code ec;
        const fs::path to = fs::read_symlink(target, ec);
        if (ec)
            break;
        target = to.is_absolute() ? to : target.parent_path() / to;
    }
    const std::string final_path = target.string();
    fs::path dir = target.parent_path();
    if (dir.empty())
        dir = ".";
    const std::string name = target.filename().string();
    remove_stale_temporaries(dir, [&name](std::string_view n) { return is_replace_temporary(n, name); });

    std::random_device rd;
    std::string tmp;
    for (int attempt = 0; attempt < 100 && tmp.empty(); ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
        std::string leaf = ".";
        leaf += name;
        leaf += '.';
        leaf += suffix;
        leaf += kTempEnd;
        const std::string candidate = (dir / leaf).string();
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            if (errno != ENOENT)
                throw_errno(errno, path);
            tmp = candidate;
        }
    }
    if (tmp.empty())
        throw_errno(EEXIST, path);
    try {
        write(tmp);
        struct stat st {};
        if (::stat(final_path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            (void)::chmod(tmp.c_str(), st.st_mode & 07777);
        sync_file(tmp, path);
        if (::rename(tmp.c_str(), final_path.c_str()) != 0)
            throw_errno(errno, path);
    } catch (...) {
        struct stat st {};
        if (::lstat(tmp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            ::unlink(tmp.c_str());
        throw;
    }
}

void replace_file(const std::string& path, const void* data, std::size_t size)
{
    replace_file_with(path, [&](const std::string& tmp) {
        Fd f;
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (f.fd < 0)
            throw_errno(errno, path);
        write_all(f.fd, static_cast<const unsigned char*>(data), size, path);
        sync_and_close(f, path);
    });
}

}  // namespace brennic
