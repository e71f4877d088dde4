// Buffered writer for every file the system writes. write() and printf()
// store each "\n" as CR LF on every platform (a lone "\r" is left alone), so
// the output is byte-identical wherever it is made; write_raw() stores bytes
// unchanged. The first failing write makes the writer failed for good:
// later writes are dropped and flush()/close() report the failure.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "support/file_system.hpp"

namespace cellpost {

#if defined(__GNUC__) || defined(__clang__)
#define CELLPOST_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define CELLPOST_PRINTF(fmt_index, first_arg)
#endif

class TextWriter {
public:
    static constexpr std::size_t default_buffer_size = std::size_t{1} << 20;

    explicit TextWriter(FilePtr file, std::size_t buffer_size = default_buffer_size);
    ~TextWriter();
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    // Creates (or truncates) `path` for writing; null when it cannot.
    static std::unique_ptr<TextWriter> create(const FileSystem& fs, const char* path,
                                              std::size_t buffer_size = default_buffer_size);
    // Creates `path` only when no entry of that name exists.
    static std::unique_ptr<TextWriter> create_new(const FileSystem& fs, const char* path,
                                                  std::size_t buffer_size = default_buffer_size);

    bool write(std::string_view text);
    bool write_raw(std::string_view bytes);
    // Room for `n` bytes in the buffer, to be filled and then counted with
    // commit(), so that a caller assembles its bytes in place without a
    // copy of its own. Null when the writer has failed or is closed, or `n`
    // is more than the buffer holds: the caller writes with write_raw()
    // instead, which then gives the writer's answer.
    char* reserve(std::size_t n) {
        if (n <= capacity_ - used_ && !failed_ && !closed_) return buffer_.get() + used_;
        return reserve_drained(n);
    }
    // Counts `n` bytes written at reserve()'s pointer (n at most as many as
    // were reserved) as written.
    void commit(std::size_t n) { used_ += n; }
    // Formats like printf and writes the text as write() does. The result is
    // the number of characters formatted, or -1 on a write error.
    int printf(const char* format, ...) CELLPOST_PRINTF(2, 3);
    int vprintf(const char* format, std::va_list args) CELLPOST_PRINTF(2, 0);

    bool flush();
    // Flushes and pushes the data to the storage device.
    bool sync();
    // Flushes and closes; true only when every write, the flush and the
    // close succeeded. Idempotent.
    bool close();

    // The file written, for a caller that also writes parts of it at given
    // offsets (File::write_at) after flush(); null once closed.
    File* file() const { return closed_ ? nullptr : file_.get(); }

    bool failed() const { return failed_; }
    // The system's error number of the first write, sync or close that
    // failed (ENOSPC for a full disk, say); 0 when none failed or the file
    // gave no reason.
    int error() const { return error_; }

private:
    char* reserve_drained(std::size_t n);
    bool put(const char* data, std::size_t n);
    bool drain();
    void fail_from_system();

    FilePtr file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    bool failed_ = false;
    int error_ = 0;
    bool closed_ = false;
};

}  // namespace cellpost
