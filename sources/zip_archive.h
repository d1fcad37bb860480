#pragma once
// RAII over libzip for the work session file: reading with CRC-32 checked on
// every entry, writing with deflate level 1 and entries streamed from memory.
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct zip;

namespace brennic::sources {

// The file is no ZIP archive (no end record, or a directory that cannot be read).
class NotZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A damaged entry: CRC mismatch, truncated data, unsupported method or
// encryption, an impossible size. what() is a technical description.
class ZipEntryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ZipReader {
public:
    // Missing file, folder or no permission: std::system_error.
    explicit ZipReader(const std::string& path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    std::int64_t size() const;  // entries, in central-directory order
    std::string name(std::int64_t index) const;
    // The entry whole; -1 when no entry has exactly that name.
    std::int64_t find(const std::string& name) const;
    std::vector<unsigned char> read(std::int64_t index) const;
    // Uncompressed size the directory announces, after the checks read()
    // makes (encryption, method, a size no compression reaches).
    std::uint64_t entry_size(std::int64_t index) const;
    // At most the first `max_bytes` of the entry, inflating no further.
    std::vector<unsigned char> read_head(std::int64_t index, std::size_t max_bytes) const;

private:
    std::vector<unsigned char> read_up_to(std::int64_t index, std::uint64_t limit) const;

    zip* za_ = nullptr;
    std::uint64_t file_size_ = 0;
};

// Writes an archive under `path` (replacing any file there) when close()
// succeeds; libzip itself writes into a temporary beside it and renames.
// Destroyed without close(), nothing is written.
class ZipWriter {
public:
    explicit ZipWriter(const std::string& path);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Deflated at level 1, or stored when `deflate` is false.
    void add(const std::string& name, std::string bytes, bool deflate = true);
    // `head` then the pixels of the continuous `data`, streamed in chunks at
    // close() without a size announced beforehand, so the entry gets ZIP64
    // size fields. The writer keeps `data` alive until then.
    void add_stream(const std::string& name, std::string head, const cv::Mat& data);
    void close();

private:
    struct Stream;
    void add_source(const std::string& name, void* source, bool deflate);

    zip* za_ = nullptr;
    std::vector<std::unique_ptr<Stream>> streams_;
};

}  // namespace brennic::sources
