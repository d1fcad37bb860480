/*
 * Reads and writes ZIP archives through libzip, turning its error codes into exceptions. On the
 * reading side, entry_size judges what the directory claims, and read and read_head pass through
 * it before read_up_to inflates the data. On the writing side, add and add_stream merely register
 * sources; libzip pulls the bytes when close() runs, so the writer holds every buffer in streams_
 * until it is destroyed.
 */
#include "sources/zip_archive.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace brennic::sources {

namespace {

// For failed opens, where there is no archive handle to ask. The text is copied because
// zip_error_fini may free it.
std::string zip_message(int code)
{
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    return msg;
}

// Deflate cannot expand data by more than about 1032 to 1; a header that
// claims more is lying, and its size must not drive an allocation.
constexpr std::uint64_t MAX_RATIO = 1100;
constexpr std::size_t CHUNK = 1 << 20;

}  // namespace

// Opens the descriptor itself, so that errno is exact and the size comes from the very file libzip
// will read. The destructor does not run when a constructor throws, hence the close on each
// failing path.
ZipReader::ZipReader(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close() may overwrite errno, so it is saved first.
        const int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), path);
    }
    // Opening a folder read-only succeeds on POSIX systems, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw std::system_error(EISDIR, std::generic_category(), path);
    }
    file_size_ = static_cast<std::uint64_t>(st.st_size);
    int err = 0;
    // On success libzip takes over fd; on failure it still belongs to this constructor. Read, seek
    // and open failures are reported as I/O errors, the rest as not being an archive.
    za_ = zip_fdopen(fd, ZIP_RDONLY, &err);
    if (!za_) {
        ::close(fd);
        if (err == ZIP_ER_NOZIP || err == ZIP_ER_INCONS)
            throw NotZipError(zip_message(err));
        if (err == ZIP_ER_READ || err == ZIP_ER_SEEK || err == ZIP_ER_OPEN)
            throw std::system_error(EIO, std::generic_category(), path);
        throw NotZipError(zip_message(err));
    }
}

ZipReader::~ZipReader()
{
    if (za_)
        zip_discard(za_);
}

std::int64_t ZipReader::size() const { return zip_get_num_entries(za_, 0); }

// A name libzip cannot give becomes an empty string.
std::string ZipReader::name(std::int64_t index) const
{
    const char* n = zip_get_name(za_, static_cast<zip_uint64_t>(index), 0);
    return n ? std::string(n) : std::string();
}

// Linear scan; with duplicate names the first entry wins.
std::int64_t ZipReader::find(const std::string& name) const
{
    // Exact names, case included, and only top-level ones: no folder part is
    // stripped.
    for (std::int64_t i = 0; i < size(); ++i)
        if (this->name(i) == name)
            return i;
    return -1;
}

// Throws ZipEntryError unless the entry is unencrypted, has a supported method and announces
// believable sizes.
std::uint64_t ZipReader::entry_size(std::int64_t index) const
{
    const std::string entry = name(index);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, static_cast<zip_uint64_t>(index), 0, &st) != 0)
        throw ZipEntryError(entry + ": " + zip_strerror(za_));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        throw ZipEntryError(entry + ": entrada cifrada");
    if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0))
        throw ZipEntryError(entry + ": método de compresión no admitido");
    if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE))
        throw ZipEntryError(entry + ": tamaño desconocido");
    // Dividing avoids the overflow that comp_size * MAX_RATIO could cause, and the first test
    // keeps comp_size + 1 from wrapping. With 10 compressed bytes the bound is 11, so 13199 bytes
    // pass (13199 / 1100 = 11) and 13200 are refused. A stored entry must have equal sizes.
    if (st.comp_size > file_size_ || st.size / MAX_RATIO > st.comp_size + 1
        || (st.comp_method == ZIP_CM_STORE && st.size != st.comp_size))
        throw ZipEntryError(entry + ": tamaño imposible");
    return st.size;
}

std::vector<unsigned char> ZipReader::read(std::int64_t index) const
{
    // Passing the full announced size makes read_up_to run to the end of the data, where libzip
    // compares the CRC-32. A shorter result means the entry was cut.
    const std::uint64_t size = entry_size(index);
    std::vector<unsigned char> out = read_up_to(index, size);
    if (out.size() != size)
        throw ZipEntryError(name(index) + ": datos truncados");
    return out;
}

// If max_bytes reaches the entry's size, this is a full read with its CRC check; a shorter head
// stops before that check.
std::vector<unsigned char> ZipReader::read_head(std::int64_t index, std::size_t max_bytes) const
{
    return read_up_to(index, std::min<std::uint64_t>(entry_size(index), max_bytes));
}

std::vector<unsigned char> ZipReader::read_up_to(std::int64_t index, std::uint64_t limit) const
{
    const std::string entry = name(index);
    zip_file_t* f = zip_fopen_index(za_, static_cast<zip_uint64_t>(index), 0);
    if (!f)
        throw ZipEntryError(entry + ": " + zip_strerror(za_));
    // Closes the entry on every way out, including the throws below.
    struct Closer {
        zip_file_t* f;
        ~Closer() { zip_fclose(f); }
    } closer{f};

    // The buffer grows with the data that really arrive, not with the size
    // the header announces.
    const std::uint64_t announced = entry_size(index);
    std::vector<unsigned char> out;
    // At most 64 MiB are reserved up front; beyond that the vector grows as data come in.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 64u << 20)));
    // The extra byte keeps the buffer from being empty when limit is 0, and gives room to notice
    // one byte too many.
    std::vector<unsigned char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, limit + 1)));
    // A partial read stops once it has limit bytes. A full read goes on until zip_fread returns 0,
    // since only that shows that nothing follows and that the CRC was right.
    while (out.size() < limit || limit == announced) {
        const zip_int64_t n = zip_fread(f, chunk.data(), chunk.size());
        if (n < 0)
            throw ZipEntryError(entry + ": " + zip_error_strerror(zip_file_get_error(f)));
        if (n == 0)
            break;
        if (out.size() + static_cast<std::uint64_t>(n) > announced)
            throw ZipEntryError(entry + ": datos más largos de lo anunciado");
        // A partial read may receive more than it wants: for a limit of 16 the chunk holds 17
        // bytes, and 16 are kept.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), limit - out.size()));
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return out;
}

// One entry's bytes in memory, plus the read position and error state that callback needs. libzip
// holds a bare pointer to it or to its head, so it must stay at the same address until the archive
// is closed or discarded.
struct ZipWriter::Stream {
    std::string head;
    cv::Mat data;
    std::uint64_t pos = 0;
    zip_error_t error{};
    std::time_t mtime = 0;

    Stream() { zip_error_init(&error); }
    ~Stream() { zip_error_fini(&error); }

    std::uint64_t total() const { return head.size() + data.total() * data.elemSize(); }

    // libzip's source protocol: OPEN rewinds, each READ continues from pos, and a READ that
    // returns 0 ends the entry.
    static zip_int64_t callback(void* user, void* buf, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        auto* s = static_cast<Stream*>(user);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            s->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            auto* out = static_cast<unsigned char*>(buf);
            std::uint64_t done = 0;
            // One request may span both parts. With a 10-byte head, 100 bytes of pixels and len
            // 64, the first pass copies 10 and the second 54; the next call returns the remaining
            // 46.
            while (done < len && s->pos < s->total()) {
                const unsigned char* src;
                std::uint64_t avail;
                if (s->pos < s->head.size()) {
                    src = reinterpret_cast<const unsigned char*>(s->head.data()) + s->pos;
                    avail = s->head.size() - s->pos;
                } else {
                    const std::uint64_t off = s->pos - s->head.size();
                    // Plain pointer arithmetic over the pixels is valid because add_stream insists
                    // on a continuous matrix.
                    src = s->data.data + off;
                    avail = s->total() - s->pos;
                }
                const std::uint64_t n = std::min<std::uint64_t>(avail, len - done);
                std::memcpy(out + done, src, static_cast<std::size_t>(n));
                done += n;
                s->pos += n;
            }
            return static_cast<zip_int64_t>(done);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            // No size: libzip then writes ZIP64 size fields from the start.
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, buf, len, &s->error);
            if (!st)
                return -1;
            zip_stat_init(st);
            st->mtime = s->mtime;
            st->valid |= ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->error, buf, len);
        // Nothing to release: streams_ owns the object.
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

ZipWriter::ZipWriter(const std::string& path)
{
    int err = 0;
    za_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za_) {
        // errno may be 0 here, in which case EIO is reported.
        if (err == ZIP_ER_OPEN || err == ZIP_ER_TMPOPEN || err == ZIP_ER_READ)
            throw std::system_error(errno ? errno : EIO, std::generic_category(), path);
        throw std::runtime_error(path + ": " + zip_message(err));
    }
}

// This body runs before streams_ is destroyed, so libzip lets go of its sources while their
// buffers still exist.
ZipWriter::~ZipWriter()
{
    if (za_)
        zip_discard(za_);
}

// Takes over source: zip_file_add owns it on success, and on failure it must be freed here. An
// entry of the same name is replaced.
void ZipWriter::add_source(const std::string& name, void* source, bool deflate)
{
    auto* src = static_cast<zip_source_t*>(source);
    const zip_int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
        zip_source_free(src);
        throw std::runtime_error(name + ": " + zip_strerror(za_));
    }
    const zip_int32_t method = deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), method, deflate ? 1 : 0) != 0)
        throw std::runtime_error(name + ": " + zip_strerror(za_));
    zip_file_set_mtime(za_, static_cast<zip_uint64_t>(idx), std::time(nullptr), 0);
}

// The final 0 given to zip_source_buffer leaves the bytes in our hands, and libzip does not copy
// them. They sit in a heap-allocated Stream, so growth of streams_ does not move them, even for a
// short string stored inside the object.
void ZipWriter::add(const std::string& name, std::string bytes, bool deflate)
{
    auto s = std::make_unique<Stream>();
    s->head = std::move(bytes);
    s->mtime = std::time(nullptr);
    // A known size lets small entries keep ordinary headers.
    zip_source_t* src = zip_source_buffer(za_, s->head.data(), s->head.size(), 0);
    if (!src)
        throw std::runtime_error(name + ": " + zip_strerror(za_));
    streams_.push_back(std::move(s));
    add_source(name, src, deflate);
}

void ZipWriter::add_stream(const std::string& name, std::string head, const cv::Mat& data)
{
    CV_Assert(data.empty() || data.isContinuous());
    auto s = std::make_unique<Stream>();
    s->head = std::move(head);
    // Shares the pixels instead of copying them, so changes the caller makes to them before
    // close() end up in the archive.
    s->data = data;
    s->mtime = std::time(nullptr);
    zip_source_t* src = zip_source_function(za_, &Stream::callback, s.get());
    if (!src)
        throw std::runtime_error(name + ": " + zip_strerror(za_));
    streams_.push_back(std::move(s));
    add_source(name, src, true);
}

// May be called once: success and failure both release the archive and leave za_ null, which also
// stops the destructor from discarding it again.
void ZipWriter::close()
{
    if (zip_close(za_) != 0) {
        // The message and the system code live in the archive, so both are taken before
        // zip_discard frees it.
        const std::string msg = zip_strerror(za_);
        zip_error_t* e = zip_get_error(za_);
        const int sys = zip_error_system_type(e) == ZIP_ET_SYS ? zip_error_code_system(e) : 0;
        zip_discard(za_);
        za_ = nullptr;
        if (sys != 0)
            throw std::system_error(sys, std::generic_category(), msg);
        throw std::runtime_error(msg);
    }
    za_ = nullptr;
}

}  // namespace brennic::sources
