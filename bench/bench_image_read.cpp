// Seconds and peak memory of reading each image file named on the command
// line as the program opens a stacked image: one forked child a file, so
// each peak is that read's alone. Prints the reader's refusal, if any.
#include "sources/image_io.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "uso: %s IMAGEN...\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const auto start = std::chrono::steady_clock::now();
            const char* outcome = "read";
            std::string why;
            try {
                const cv::Mat m = brennic::sources::read_image_float(argv[i]);
                why = std::to_string(m.cols) + "x" + std::to_string(m.rows);
            } catch (const std::exception& e) {
                outcome = "refused";
                why = e.what();
            }
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            rusage ru{};
            ::getrusage(RUSAGE_SELF, &ru);
            std::printf("%s\t%.3f s\t%ld MB\t%s\t%s\n", argv[i], s, ru.ru_maxrss / 1024, outcome, why.c_str());
            std::fflush(stdout);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return 0;
}
