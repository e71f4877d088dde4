// cellpost-measure: runs a command and reports its wall time, CPU times and
// peak resident memory from the process accounting (wait4), so the bench
// script needs neither GNU time nor a shell built-in.
//
//   cellpost-measure [-o FILE] [--] COMMAND [ARGS...]
//
// Prints "wall_s=... user_s=... sys_s=... max_rss_kib=... exit=..." to FILE
// (appended) or to standard error, and exits with the command's status.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    const char* output = nullptr;
    int first = 1;
    while (first < argc) {
        if (std::strcmp(argv[first], "-o") == 0 && first + 1 < argc) {
            output = argv[first + 1];
            first += 2;
        } else if (std::strcmp(argv[first], "--") == 0) {
            ++first;
            break;
        } else {
            break;
        }
    }
    if (first >= argc) {
        std::fprintf(stderr, "Usage: cellpost-measure [-o FILE] [--] COMMAND [ARGS...]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "cellpost-measure: fork failed: %s\n", std::strerror(errno));
        return 2;
    }
    if (child == 0) {
        ::execvp(argv[first], argv + first);
        std::fprintf(stderr, "cellpost-measure: cannot run %s: %s\n", argv[first], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "cellpost-measure: wait failed: %s\n", std::strerror(errno));
            return 2;
        }
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::FILE* out = output != nullptr ? std::fopen(output, "a") : stderr;
    if (out == nullptr) out = stderr;
    std::fprintf(out, "wall_s=%.6f user_s=%.6f sys_s=%.6f max_rss_kib=%ld exit=%d\n", wall.count(),
                 seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss, code);
    if (out != stderr) std::fclose(out);
    return code;
}
