#pragma once
// Disk-full stand-ins for tests: a file-size limit for this process (with
// SIGXFSZ ignored, so a write past it fails with EFBIG instead of killing
// the test), and an old modification time for the leftover of a killed save.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

namespace brennic::testsupport {

// Writes past `bytes` fail while it lives; the old limit and signal handler
// come back when it goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit small = old_;
        small.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    void (*old_handler_)(int) = SIG_DFL;
    bool ok_ = false;
};

// A file (or folder) as a save killed `age` ago leaves it.
inline void make_stale(const std::filesystem::path& p, std::chrono::minutes age = std::chrono::minutes(60))
{
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

inline void write_text(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace brennic::testsupport
