#include "core/atomic_file.h"

#include "core/io_errors.h"
#include "core/posix_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace brennic {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempEnd = ".tmp";
constexpr std::size_t kTempDigits = 8;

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

namespace {

// A file name may hold 255 bytes; the temporary keeps room for the seven
// ("." and six letters) that a library writing into it adds for its own.
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kHelperRoom = 7;
constexpr std::string_view kMark = ".brn-";
// "." PART ".brn-" 8 hex "-" 8 hex ".tmp"
constexpr std::size_t kTempExtra = 1 + kMark.size() + kTempDigits + 1 + kTempDigits + kTempEnd.size();
constexpr std::size_t kHashDigits = 16;

std::uint64_t fnv1a(std::string_view s)
{
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string hex(std::uint64_t v, int digits)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

bool all_hex(std::string_view s)
{
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool all_alnum(std::string_view s)
{
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The part of `name` that the temporary carries: the whole name, or, when
// that would not fit, its start cut at a character and a hash of the rest.
std::string temporary_part(std::string_view name)
{
    constexpr std::size_t room = kNameMax - kHelperRoom - kTempExtra;
    if (name.size() <= room)
        return std::string(name);
    std::size_t keep = room - 1 - kHashDigits;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return std::string(name.substr(0, keep)) + "~" + hex(fnv1a(name), kHashDigits);
}

// Binds the random digits to the target's name, so that no name a user
// picks by hand passes for one of ours.
std::string check_digits(std::string_view name, std::string_view nonce)
{
    std::string key(name);
    key += '/';
    key += nonce;
    return hex(fnv1a(key) & 0xffffffffu, kTempDigits);
}

// The target part of a name made like one of our temporaries (the writer's
// own, optionally with a helper's ".XXXXXX"), or nothing.
std::optional<std::string_view> own_form_part(std::string_view n)
{
    if (n.size() > kTempEnd.size() + kHelperRoom && n[n.size() - kHelperRoom] == '.'
        && n.substr(n.size() - kHelperRoom - kTempEnd.size(), kTempEnd.size()) == kTempEnd
        && all_alnum(n.substr(n.size() - kHelperRoom + 1)))
        n.remove_suffix(kHelperRoom);
    if (n.size() < kTempExtra + 1 || n[0] != '.')
        return std::nullopt;
    const std::string_view tail = n.substr(n.size() - (kTempExtra - 1));
    if (tail.substr(0, kMark.size()) != kMark || tail[kMark.size() + kTempDigits] != '-'
        || tail.substr(tail.size() - kTempEnd.size()) != kTempEnd)
        return std::nullopt;
    return n.substr(1, n.size() - kTempExtra);
}

// ".NAME.XXXXXXXX.tmp", the form the writer used before.
std::optional<std::string_view> earlier_form_part(std::string_view n)
{
    constexpr std::size_t extra = 1 + 1 + kTempDigits + kTempEnd.size();
    if (n.size() <= extra || n[0] != '.' || n.substr(n.size() - kTempEnd.size()) != kTempEnd)
        return std::nullopt;
    const std::string_view digits = n.substr(n.size() - kTempEnd.size() - kTempDigits, kTempDigits);
    if (n[n.size() - extra + 1] != '.' || !all_hex(digits))
        return std::nullopt;
    return n.substr(1, n.size() - extra);
}

// The targets a name may be a leftover of, as the sweeps look them up:
// the writer's forms and "NAME.tmp" / "NAME.tmp.XXXXXX".
std::vector<std::string> leftover_keys(std::string_view n)
{
    std::vector<std::string> keys;
    if (auto p = own_form_part(n))
        keys.emplace_back(*p);
    if (auto p = earlier_form_part(n))
        keys.emplace_back(*p);
    std::string_view m = n;
    if (m.size() > kHelperRoom && m[m.size() - kHelperRoom] == '.' && all_alnum(m.substr(m.size() - kHelperRoom + 1)))
        m.remove_suffix(kHelperRoom);
    if (m.size() > kTempEnd.size() && m.substr(m.size() - kTempEnd.size()) == kTempEnd)
        keys.emplace_back(m.substr(0, m.size() - kTempEnd.size()));
    return keys;
}

// A folder's listing is reused until a sixteenth as many sweeps as it had
// entries have looked at it (or a minute went by): each sweep then costs a
// constant share of a listing, and thousands of saves into one folder stay
// linear, while a leftover that appears is still seen soon.
constexpr auto kListingInterval = std::chrono::seconds(60);
constexpr std::size_t kSweepsPerEntry = 16;

struct Listing {
    std::chrono::steady_clock::time_point when;
    std::size_t entries = 0;
    std::size_t uses = 0;
    std::unordered_multimap<std::string, std::string> by_target;
};

std::mutex listings_mutex;
std::unordered_map<std::string, Listing> listings;

std::vector<std::string> candidates_for(const fs::path& folder, const std::vector<std::string>& targets)
{
    const std::string key = folder.lexically_normal().string();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(listings_mutex);
    auto it = listings.find(key);
    if (it == listings.end() || now - it->second.when >= kListingInterval
        || it->second.uses * kSweepsPerEntry >= it->second.entries) {
        if (listings.size() > 1024)
            listings.clear();
        Listing fresh;
        fresh.when = now;
        std::error_code ec;
        for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec)) {
            ++fresh.entries;
            const std::string n = d->path().filename().string();
            for (auto& t : leftover_keys(n))
                fresh.by_target.emplace(std::move(t), n);
        }
        it = listings.insert_or_assign(key, std::move(fresh)).first;
    }
    ++it->second.uses;
    std::vector<std::string> out;
    for (const auto& t : targets) {
        const auto [b, e] = it->second.by_target.equal_range(t);
        for (auto i = b; i != e; ++i)
            if (std::find(out.begin(), out.end(), i->second) == out.end())
                out.push_back(i->second);
    }
    return out;
}

void forget_candidate(const fs::path& folder, const std::string& leaf)
{
    const std::string key = folder.lexically_normal().string();
    std::lock_guard lock(listings_mutex);
    const auto it = listings.find(key);
    if (it == listings.end())
        return;
    for (auto i = it->second.by_target.begin(); i != it->second.by_target.end();)
        i = i->second == leaf ? it->second.by_target.erase(i) : std::next(i);
}

// Reads up to `n` bytes at `offset` of the file `fd`.
std::string read_at(int fd, off_t offset, std::size_t n)
{
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out.data() + got, n - got, offset + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// The unsigned number of `bytes` bytes at `at`, in either byte order;
// none where the file ends before it.
std::optional<std::uint32_t> number_at(int fd, off_t at, int bytes, bool little)
{
    const std::string b = read_at(fd, at, static_cast<std::size_t>(bytes));
    if (b.size() != static_cast<std::size_t>(bytes))
        return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | static_cast<unsigned char>(b[static_cast<std::size_t>(little ? bytes - 1 - i : i)]);
    return v;
}

// A PNG is whole once its end chunk is reached, whatever follows it; its
// chunks running past the end of the file show a write cut off.
bool png_cut_off(int fd, off_t size)
{
    off_t at = 8;
    while (at + 12 <= size) {
        const std::optional<std::uint32_t> length = number_at(fd, at, 4, false);
        const std::string type = read_at(fd, at + 4, 4);
        if (!length || type.size() != 4)
            return false;
        if (type == "IEND")
            return false;
        at += 12 + static_cast<off_t>(*length);
    }
    return true;
}

// A TIFF's directories come after the data they describe: one that lies
// (or whose entries or link to the next lie) past the end of the file
// shows a write cut off.
bool tiff_cut_off(int fd, bool little)
{
    std::optional<std::uint32_t> next = number_at(fd, 4, 4, little);
    if (!next)
        return true;
    for (int dirs = 0; next && *next != 0 && dirs < 4096; ++dirs) {
        const off_t at = *next;
        const std::optional<std::uint32_t> entries = number_at(fd, at, 2, little);
        if (!entries)
            return true;
        next = number_at(fd, at + 2 + 12 * static_cast<off_t>(*entries), 4, little);
        if (!next)
            return true;
    }
    return false;
}

}  // namespace

std::string replace_temporary_name(std::string_view name, std::uint32_t nonce)
{
    const std::string digits = hex(nonce, kTempDigits);
    std::string out = ".";
    out += temporary_part(name);
    out += kMark;
    out += digits;
    out += '-';
    out += check_digits(name, digits);
    out += kTempEnd;
    return out;
}

bool is_replace_temporary(std::string_view temp_name, std::string_view name)
{
    std::string_view n = temp_name;
    const std::string part = temporary_part(name);
    const std::size_t own = 1 + part.size() + kTempExtra - 1;
    if (n.size() == own + kHelperRoom && n[own] == '.' && all_alnum(n.substr(own + 1)))
        n.remove_suffix(kHelperRoom);
    if (n.size() != own || n[0] != '.' || n.substr(1, part.size()) != part)
        return false;
    const std::string_view tail = n.substr(1 + part.size());
    if (tail.substr(0, kMark.size()) != kMark || tail[kMark.size() + kTempDigits] != '-'
        || tail.substr(tail.size() - kTempEnd.size()) != kTempEnd)
        return false;
    const std::string_view digits = tail.substr(kMark.size(), kTempDigits);
    return all_hex(digits) && tail.substr(kMark.size() + kTempDigits + 1, kTempDigits) == check_digits(name, digits);
}

bool is_earlier_replace_temporary(std::string_view temp_name, std::string_view name)
{
    const auto p = earlier_form_part(temp_name);
    return p && *p == name;
}

bool lacks_zip_end(const fs::path& file)
{
    Fd f;
    f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0)
        return false;
    // The end record is in the last 22 bytes plus a comment of at most 64 KiB.
    const std::size_t span = static_cast<std::size_t>(std::min<off_t>(st.st_size, 22 + 65535));
    const std::string tail = read_at(f.fd, st.st_size - static_cast<off_t>(span), span);
    if (tail.size() != span)
        return false;
    for (std::size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;)
        if (tail.compare(i, 4, "PK\x05\x06", 4) == 0)
            return false;
    return true;
}

bool shows_cut_off_write(const fs::path& file)
{
    Fd f;
    f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (st.st_size == 0)
        return true;  // killed before its first byte
    const std::string head = read_at(f.fd, 0, 8);
    if (head.compare(0, 4, "PK\x03\x04", 4) == 0)
        return lacks_zip_end(file);
    if (head == std::string("\x89PNG\r\n\x1a\n", 8))
        return png_cut_off(f.fd, st.st_size);
    if (head.compare(0, 4, "II*\0", 4) == 0 || head.compare(0, 4, "MM\0*", 4) == 0)
        return tiff_cut_off(f.fd, head[0] == 'I');
    return false;  // nothing shows it was cut off: it may be the user's
}

void remove_stale_leftovers(const fs::path& folder, std::string_view name,
                            const std::function<bool(const fs::path&)>& is_leftover, std::chrono::seconds age)
{
    const auto limit = fs::file_time_type::clock::now() - age;
    for (const std::string& leaf : candidates_for(folder, {std::string(name), temporary_part(name)})) {
        const fs::path p = folder / leaf;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            forget_candidate(folder, leaf);
            continue;
        }
        if (st.st_uid != ::geteuid() || !S_ISREG(st.st_mode))
            continue;
        std::error_code ec;
        const auto t = fs::last_write_time(p, ec);
        if (ec || t >= limit || !is_leftover(p))
            continue;
        if (fs::remove(p, ec))
            forget_candidate(folder, leaf);
    }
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

namespace {

constexpr const char* kAclXattr = "system.posix_acl_access";

// The permissions of the owning group in an access ACL (its mask shows in
// the mode's group bits instead), or -1 when the ACL cannot be read.
int acl_group_bits(const std::string& acl)
{
    // A version word, then entries of a 16-bit tag, 16-bit permissions and
    // a 32-bit id, little-endian.
    constexpr std::uint16_t kGroupObj = 0x04;
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0)
        return -1;
    for (std::size_t i = 4; i < acl.size(); i += 8) {
        const auto tag = static_cast<std::uint16_t>(static_cast<unsigned char>(acl[i])
                                                    | static_cast<unsigned char>(acl[i + 1]) << 8);
        if (tag == kGroupObj)
            return (static_cast<unsigned char>(acl[i + 2]) & 07);
    }
    return -1;
}

// Takes the owning group's permissions out of an access ACL (same layout).
void clear_acl_group(std::string& acl)
{
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0)
        return;
    for (std::size_t i = 4; i < acl.size(); i += 8)
        if (acl[i] == 0x04 && acl[i + 1] == 0)
            acl[i + 2] = acl[i + 3] = 0;
}

std::optional<std::string> get_xattr(const std::string& file, const char* name)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t n = ::getxattr(file.c_str(), name, nullptr, 0);
        if (n < 0)
            return std::nullopt;
        std::string value(static_cast<std::size_t>(n), '\0');
        const ssize_t got = ::getxattr(file.c_str(), name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno != ERANGE)
            return std::nullopt;
    }
    return std::nullopt;
}

// The mode a file keeps when it is replaced: its own, with an ACL what the
// owning group may do in place of the mask: its own bits, as far as the
// mask (the mode's group bits) lets them, so it never widens.
mode_t kept_mode(const struct stat& st, const std::optional<std::string>& acl)
{
    mode_t mode = st.st_mode & 07777;
    if (acl) {
        const int group = acl_group_bits(*acl);
        mode = (mode & ~static_cast<mode_t>(S_IRWXG))
               | (group >= 0 ? (static_cast<mode_t>(group) << 3) & st.st_mode & S_IRWXG : 0);
    }
    return mode;
}

// Gives `temp` the group of `st`, its kept mode and the access ACL `acl`,
// then the other extended attributes of `xattrs_of` (when given) that the
// file system lets us copy. Nothing else: an ACL the folder's default gave
// `temp` goes first.
void carry_over(const std::string& temp, const struct stat& st, std::optional<std::string> acl, const char* xattrs_of)
{
    mode_t mode = kept_mode(st, acl);
    struct stat now {};
    if (::lstat(temp.c_str(), &now) == 0 && now.st_gid != st.st_gid && ::lchown(temp.c_str(), -1, st.st_gid) != 0) {
        // Another group must not get the old group's rights, by the mode
        // or by the copied ACL.
        mode &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
        if (acl)
            clear_acl_group(*acl);
    }
    (void)::removexattr(temp.c_str(), kAclXattr);
    (void)::chmod(temp.c_str(), mode);
    if (acl)
        (void)::setxattr(temp.c_str(), kAclXattr, acl->data(), acl->size(), 0);

    const ssize_t size = xattrs_of ? ::listxattr(xattrs_of, nullptr, 0) : 0;
    if (size <= 0)
        return;
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::listxattr(xattrs_of, names.data(), names.size());
    if (got <= 0)
        return;
    names.resize(static_cast<std::size_t>(got));
    for (std::size_t i = 0; i < names.size();) {
        const std::string n = names.c_str() + i;
        i += n.size() + 1;
        if (n.empty() || n == kAclXattr || n == "system.posix_acl_default")
            continue;
        if (const auto value = get_xattr(xattrs_of, n.c_str()))
            (void)::setxattr(temp.c_str(), n.c_str(), value->data(), value->size(), 0);
    }
}

// Whether `file` is still the file `st` was taken of.
bool same_file(const std::string& file, const struct stat& st)
{
    struct stat now {};
    return ::lstat(file.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev;
}

std::string user_name(uid_t uid)
{
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return "UID " + std::to_string(uid);
}

// Whether the file is immutable or append-only, which no permission
// overrides.
bool change_protected(const std::string& file)
{
    struct statx sx {};
    constexpr std::uint64_t attrs = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    return ::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, 0, &sx) == 0
           && (sx.stx_attributes_mask & sx.stx_attributes & attrs) != 0;
}

// Whether this user may write the existing file as its mode bits say. Even
// root does not replace a file of its own that it took the write bit from.
bool may_write(const std::string& file, const struct stat& st)
{
    if (st.st_uid == ::geteuid())
        return (st.st_mode & S_IWUSR) != 0;
    return ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace

void replace_file_with(const std::string& path, const std::function<void(const std::string& temp, int fd)>& write)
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

    struct stat old {};
    const bool exists = ::lstat(final_path.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode))
        throw_errno(EISDIR, path);
    const bool replacing = exists && S_ISREG(old.st_mode);
    if (replacing && change_protected(final_path))
        throw WriteRefused(EPERM, path, "El archivo está protegido contra cambios (inmutable o solo para añadir).");
    if (replacing && !may_write(final_path, old)) {
        if (old.st_uid == ::geteuid())
            throw WriteRefused(EACCES, path, "El archivo está protegido contra escritura.");
        throw WriteRefused(EACCES, path,
                           "El archivo es de " + user_name(old.st_uid) + " y no hay permiso para escribir en él.");
    }

    // Earlier versions wrote ".NAME.XXXXXXXX.tmp". The "NAME.tmp" of older
    // ones only masters and sessions wrote, and they sweep it themselves:
    // beside any other file it is another program's.
    remove_stale_leftovers(dir, name, [&name](const fs::path& p) {
        const std::string leaf = p.filename().string();
        return is_replace_temporary(leaf, name) || (is_earlier_replace_temporary(leaf, name) && shows_cut_off_write(p));
    });

    // The temporary is made here, empty, before `write` puts a byte in it,
    // and in place of a file it is the owner's alone: no one else can open
    // it and read on while it fills (a library writing its own temporary
    // beside it, as libzip does, copies its mode). Only where it has the old
    // file's group, and no ACL of the folder's adds anyone, it starts with
    // what that group and others had: nothing widens, and a file system that
    // refuses chmod keeps that mode. The kept mode comes last; `write` gets
    // the descriptor, as a file that shows without its owner's write bit
    // (FAT with fmask) cannot be opened again for writing.
    const std::optional<std::string> old_acl = replacing ? get_xattr(final_path, kAclXattr) : std::nullopt;
    const mode_t shared = replacing ? kept_mode(old, old_acl) & 0777 & ~static_cast<mode_t>(S_IRWXU) : 0;
    bool start_shared = shared != 0;
    std::random_device rd;
    std::string tmp;
    Fd out;
    struct stat fresh {};
    for (int attempt = 0; attempt < 100 && tmp.empty(); ++attempt) {
        const std::string candidate = (dir / replace_temporary_name(name, static_cast<std::uint32_t>(rd()))).string();
        const mode_t mode = !replacing ? 0666 : S_IRUSR | S_IWUSR | (start_shared ? shared : 0);
        out.fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (out.fd < 0 && errno == EEXIST)
            continue;
        if (out.fd < 0 || ::fstat(out.fd, &fresh) != 0) {
            const int err = errno;
            if (out.fd >= 0)
                ::unlink(candidate.c_str());
            struct stat folder {};
            if ((err == EACCES || err == EPERM) && final_path != path && ::stat(dir.c_str(), &folder) == 0)
                throw WriteRefused(err, path,
                                   folder.st_uid != ::geteuid()
                                       ? "El enlace lleva a una carpeta de " + user_name(folder.st_uid)
                                             + " en la que no hay permiso para escribir."
                                       : std::string("El enlace lleva a una carpeta en la que no hay permiso "
                                                     "para escribir."));
            throw_errno(err, path);
        }
        if (start_shared && (fresh.st_gid != old.st_gid || ::fgetxattr(out.fd, kAclXattr, nullptr, 0) >= 0)) {
            // Empty still: made again, the owner's alone.
            ::unlink(candidate.c_str());
            ::close(out.fd);
            out.fd = -1;
            start_shared = false;
            continue;
        }
        tmp = candidate;
    }
    if (tmp.empty())
        throw_errno(EEXIST, path);
    try {
        const std::optional<std::string> fresh_acl = replacing ? std::nullopt : get_xattr(tmp, kAclXattr);
        write(tmp, out.fd);
        const bool ours = same_file(tmp, fresh);
        if (replacing)
            carry_over(tmp, old, old_acl, final_path.c_str());
        else if (!ours)
            // `write` put another file in its place (the video linked in, a
            // library's own temporary): it gets what the folder gave ours,
            // as any new file there.
            carry_over(tmp, fresh, fresh_acl, nullptr);
        if (ours)
            sync_and_close(out, path);
        else
            sync_file(tmp, path);
        if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
            const int err = errno;
            // In a folder with the sticky bit only a file's owner may
            // replace it: say whose it is rather than blame the folder.
            struct stat now {};
            if ((err == EPERM || err == EACCES) && ::lstat(final_path.c_str(), &now) == 0
                && now.st_uid != ::geteuid())
                throw WriteRefused(err, path, "El archivo es de " + user_name(now.st_uid)
                                                  + " y la carpeta solo deja reemplazarlo a su dueño.");
            throw_errno(err, path);
        }
    } catch (...) {
        struct stat st {};
        if (::lstat(tmp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            ::unlink(tmp.c_str());
        throw;
    }
}

void replace_file(const std::string& path, const void* data, std::size_t size)
{
    replace_file_with(path, [&](const std::string&, int fd) { write_all(fd, data, size, path); });
}

}  // namespace brennic
