// cellpost-floor: the floor of any line-by-line pass over a file. Reads the
// file with read() into a page-aligned buffer and finds every LF with
// memchr, doing nothing else; prints the byte and line counts so a run can
// be checked against the operations' own counts.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    std::size_t read_size = std::size_t{1} << 20;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--read-size=", 12) == 0) {
            read_size = static_cast<std::size_t>(std::strtoull(argv[i] + 12, nullptr, 10));
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr || read_size == 0) {
        std::fprintf(stderr, "Usage: cellpost-floor [--read-size=BYTES] FILE\n");
        return 2;
    }
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "cellpost-floor: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    void* memory = nullptr;
    if (::posix_memalign(&memory, 4096, read_size) != 0) {
        ::close(fd);
        return 1;
    }
    char* const buffer = static_cast<char*>(memory);
    std::int64_t bytes = 0;
    std::int64_t lines = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, read_size);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "cellpost-floor: read failed: %s\n", std::strerror(errno));
            std::free(memory);
            ::close(fd);
            return 1;
        }
        if (n == 0) break;
        bytes += n;
        const char* pos = buffer;
        const char* const end = buffer + n;
        while (pos < end) {
            const auto* lf = static_cast<const char*>(std::memchr(pos, '\n', static_cast<std::size_t>(end - pos)));
            if (lf == nullptr) break;
            ++lines;
            pos = lf + 1;
        }
    }
    std::free(memory);
    ::close(fd);
    std::printf("bytes=%" PRId64 " lines=%" PRId64 "\n", bytes, lines);
    return 0;
}
