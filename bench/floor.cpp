// cellpost-floor: the floors that the operations are measured against. Each
// does only the system calls and the LF search of its operation, with no
// parsing, and prints the byte and line counts so a run can be checked
// against the operations' own counts.
//
//   cellpost-floor [--read-size=BYTES] FILE
//       read() into a page-aligned buffer and memchr for every LF.
//   cellpost-floor --threads=T FILE
//       T threads, each pread() plus memchr over its own share of the file.
//   cellpost-floor --split=DIR --files=N [--write-bytes=B] FILE
//       the read floor in the split's read size, writing the file's bytes
//       into N files in DIR the way the split writes a segment: a new
//       "<name>.part" (O_EXCL), writes of 1 MiB, close, rename to the name.
//       With B, only B bytes in all, the same share of every part of the
//       file: as many as the split writes, which keeps only some fields.
//   cellpost-floor --replace FILE
//       the durable copy-and-replace of a repair: a new temporary file beside
//       FILE, 2 MiB reads and 1 MiB writes, sync_file_range every 9 MiB, fsync,
//       then a hard link of FILE to an old name, the copy renamed over FILE
//       and the old name unlinked. FILE keeps its bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

Buffer aligned_buffer(std::size_t size) {
    void* memory = nullptr;
    if (::posix_memalign(&memory, 4096, size) != 0) return nullptr;
    return Buffer(static_cast<char*>(memory));
}

// Closes the descriptor it holds.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

int failed(const char* what, const char* name) {
    std::fprintf(stderr, "cellpost-floor: %s %s: %s\n", what, name, std::strerror(errno));
    return 1;
}

std::int64_t count_lf(const char* pos, const char* end) {
    std::int64_t lines = 0;
    while (pos < end) {
        const auto* lf = static_cast<const char*>(std::memchr(pos, '\n', static_cast<std::size_t>(end - pos)));
        if (lf == nullptr) break;
        ++lines;
        pos = lf + 1;
    }
    return lines;
}

ssize_t read_some(int fd, char* buffer, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, n);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

struct Counts {
    std::int64_t bytes = 0;
    std::int64_t lines = 0;
};

int print(const Counts& counts) {
    std::printf("bytes=%" PRId64 " lines=%" PRId64 "\n", counts.bytes, counts.lines);
    return 0;
}

int read_floor(const char* path, std::size_t read_size) {
    const Fd fd(::open(path, O_RDONLY));
    if (fd.get() < 0) return failed("cannot open", path);
    const Buffer buffer = aligned_buffer(read_size);
    if (buffer == nullptr) return 1;
    Counts counts;
    for (;;) {
        const ssize_t n = read_some(fd.get(), buffer.get(), read_size);
        if (n < 0) return failed("cannot read", path);
        if (n == 0) break;
        counts.bytes += n;
        counts.lines += count_lf(buffer.get(), buffer.get() + n);
    }
    return print(counts);
}

int threads_floor(const char* path, std::size_t read_size, unsigned threads) {
    const Fd fd(::open(path, O_RDONLY));
    if (fd.get() < 0) return failed("cannot open", path);
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0) return failed("cannot measure", path);
    std::vector<Counts> counts(threads);
    std::vector<int> errors(threads, 0);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const off_t begin = size * t / threads;
            const off_t end = size * (t + 1) / threads;
            const Buffer buffer = aligned_buffer(read_size);
            if (buffer == nullptr) {
                errors[t] = ENOMEM;
                return;
            }
            for (off_t at = begin; at < end;) {
                const std::size_t want = static_cast<std::size_t>(
                    end - at < static_cast<off_t>(read_size) ? end - at : static_cast<off_t>(read_size));
                const ssize_t n = ::pread(fd.get(), buffer.get(), want, at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    errors[t] = n < 0 ? errno : EIO;
                    return;
                }
                counts[t].bytes += n;
                counts[t].lines += count_lf(buffer.get(), buffer.get() + n);
                at += n;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    Counts total;
    for (unsigned t = 0; t < threads; ++t) {
        if (errors[t] != 0) {
            errno = errors[t];
            return failed("cannot read", path);
        }
        total.bytes += counts[t].bytes;
        total.lines += counts[t].lines;
    }
    return print(total);
}

// One output written as the split writes a segment file.
class SplitOutput {
public:
    SplitOutput(std::string name) : name_(std::move(name)), part_(name_ + ".part") {}
    bool open() {
        fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd_ >= 0;
    }
    bool write(const char* p, std::size_t n) {
        while (n > 0) {
            const std::size_t take = n < mib - used_ ? n : mib - used_;
            std::memcpy(buffer_.get() + used_, p, take);
            used_ += take;
            p += take;
            n -= take;
            if (used_ == mib && !flush()) return false;
        }
        return true;
    }
    bool commit() {
        const bool flushed = flush();
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return flushed && closed && ::rename(part_.c_str(), name_.c_str()) == 0;
    }
    ~SplitOutput() {
        if (fd_ >= 0) ::close(fd_);
    }
    SplitOutput(const SplitOutput&) = delete;
    SplitOutput& operator=(const SplitOutput&) = delete;

private:
    bool flush() {
        const bool ok = write_all(fd_, buffer_.get(), used_);
        used_ = 0;
        return ok;
    }
    std::string name_;
    std::string part_;
    Buffer buffer_ = aligned_buffer(mib);
    std::size_t used_ = 0;
    int fd_ = -1;
};

int split_floor(const char* path, std::size_t read_size, const char* directory, long files, std::int64_t write_bytes) {
    const Fd fd(::open(path, O_RDONLY));
    if (fd.get() < 0) return failed("cannot open", path);
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) return failed("cannot measure", path);
    const Buffer buffer = aligned_buffer(read_size);
    if (buffer == nullptr) return 1;
    // File k takes the lines that start before its share's end: the cut is
    // the first LF at or after k * size / files.
    long index = 0;
    std::unique_ptr<SplitOutput> out;
    auto next = [&]() -> bool {
        if (out != nullptr && !out->commit()) return false;
        ++index;
        out = std::make_unique<SplitOutput>(std::string(directory) + "/floor_segment_" + std::to_string(index) + ".csv");
        return out->open();
    };
    if (!next()) return failed("cannot write in", directory);
    if (write_bytes < 0 || write_bytes > size) write_bytes = size;
    // The input passed to the outputs, and the bytes written for it.
    std::int64_t passed = 0;
    std::int64_t emitted = 0;
    auto pass = [&](const char* from, std::size_t n) {
        passed += static_cast<std::int64_t>(n);
        const std::int64_t due = size > 0 ? static_cast<std::int64_t>(static_cast<long double>(passed) * write_bytes / size) : 0;
        const std::size_t take = static_cast<std::size_t>(due - emitted) < n ? static_cast<std::size_t>(due - emitted) : n;
        emitted += static_cast<std::int64_t>(take);
        return out->write(from, take);
    };
    Counts counts;
    off_t cut = size / files;
    for (;;) {
        const ssize_t n = read_some(fd.get(), buffer.get(), read_size);
        if (n < 0) return failed("cannot read", path);
        if (n == 0) break;
        const char* pos = buffer.get();
        const char* const end = pos + n;
        const char* written = pos;
        while (pos < end) {
            const auto* lf = static_cast<const char*>(std::memchr(pos, '\n', static_cast<std::size_t>(end - pos)));
            if (lf == nullptr) break;
            ++counts.lines;
            pos = lf + 1;
            if (counts.bytes + (pos - buffer.get()) >= cut && index < files) {
                if (!pass(written, static_cast<std::size_t>(pos - written)) || !next()) {
                    return failed("cannot write in", directory);
                }
                written = pos;
                cut = size * index / files;
            }
        }
        if (!pass(written, static_cast<std::size_t>(end - written))) return failed("cannot write in", directory);
        counts.bytes += n;
    }
    if (!out->commit()) return failed("cannot write in", directory);
    return print(counts);
}

int replace_floor(const char* path) {
    const std::string name(path);
    const std::string temp = name + ".floor-temp";
    const std::string old = name + ".floor-old";
    const Fd in(::open(path, O_RDONLY));
    if (in.get() < 0) return failed("cannot open", path);
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return failed("cannot create", temp.c_str());
    const Buffer buffer = aligned_buffer(2 * mib);
    if (buffer == nullptr) return 1;
    constexpr off_t sync_every = off_t{9} << 20;
    Counts counts;
    off_t started = 0;
    for (;;) {
        const ssize_t n = read_some(in.get(), buffer.get(), 2 * mib);
        if (n < 0) return failed("cannot read", path);
        if (n == 0) break;
        counts.lines += count_lf(buffer.get(), buffer.get() + n);
        for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(mib)) {
            const std::size_t take = static_cast<std::size_t>(n - at) < mib ? static_cast<std::size_t>(n - at) : mib;
            if (!write_all(out.get(), buffer.get() + at, take)) return failed("cannot write", temp.c_str());
            counts.bytes += static_cast<std::int64_t>(take);
            if (counts.bytes - started >= sync_every) {
                ::sync_file_range(out.get(), started, counts.bytes - started, SYNC_FILE_RANGE_WRITE);
                started = counts.bytes;
            }
        }
    }
    if (::fsync(out.get()) != 0 || !out.close()) return failed("cannot sync", temp.c_str());
    if (::link(path, old.c_str()) != 0) return failed("cannot link", old.c_str());
    if (::rename(temp.c_str(), path) != 0) return failed("cannot rename", temp.c_str());
    if (::unlink(old.c_str()) != 0) return failed("cannot unlink", old.c_str());
    return print(counts);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t read_size = mib;
    bool read_size_given = false;
    unsigned threads = 0;
    const char* split = nullptr;
    long files = 1;
    std::int64_t write_bytes = -1;
    bool replace = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--read-size=", 12) == 0) {
            read_size = static_cast<std::size_t>(std::strtoull(argv[i] + 12, nullptr, 10));
            read_size_given = true;
        } else if (std::strncmp(argv[i], "--threads=", 10) == 0) {
            threads = static_cast<unsigned>(std::strtoul(argv[i] + 10, nullptr, 10));
        } else if (std::strncmp(argv[i], "--split=", 8) == 0) {
            split = argv[i] + 8;
        } else if (std::strncmp(argv[i], "--files=", 8) == 0) {
            files = std::strtol(argv[i] + 8, nullptr, 10);
        } else if (std::strncmp(argv[i], "--write-bytes=", 14) == 0) {
            write_bytes = std::strtoll(argv[i] + 14, nullptr, 10);
        } else if (std::strcmp(argv[i], "--replace") == 0) {
            replace = true;
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr || read_size == 0 || files < 1) {
        std::fprintf(stderr,
                     "Usage: cellpost-floor [--read-size=BYTES] [--threads=T | --split=DIR --files=N [--write-bytes=B] | "
                     "--replace] FILE\n");
        return 2;
    }
    // The split and the repair read in the tool's read size.
    if (!read_size_given && (split != nullptr || threads > 0)) read_size = 2 * mib;
    if (replace) return replace_floor(path);
    if (split != nullptr) return split_floor(path, read_size, split, files, write_bytes);
    if (threads > 0) return threads_floor(path, read_size, threads);
    return read_floor(path, read_size);
}
