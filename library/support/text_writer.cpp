/*
 * Gathers output in one buffer and passes it to a File in large blocks. Text has its line ends
 * converted first, then joins raw bytes in put(), which buffers them or drains to make room. Every
 * path checks the same sticky failure flag, so a caller may write freely and look at the result of
 * close() once at the end.
 */
#include "support/text_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace cellpost {

TextWriter::TextWriter(FilePtr file, std::size_t buffer_size)
    : file_(std::move(file)), capacity_(buffer_size < 16 ? 16 : buffer_size) {
    buffer_.reset(new (std::nothrow) char[capacity_]);
    // Marking the writer failed here also keeps later calls from using a null buffer or file,
    // since they test the flag first.
    if (buffer_ == nullptr || file_ == nullptr) failed_ = true;
}

// The result of this close is lost, so a caller that must know whether the data was written calls
// close() itself beforehand.
TextWriter::~TextWriter() { close(); }

std::unique_ptr<TextWriter> TextWriter::create(const FileSystem& fs, const char* path,
                                               std::size_t buffer_size) {
    FilePtr file = fs.create(path);
    if (file == nullptr) return nullptr;
    auto writer = std::make_unique<TextWriter>(std::move(file), buffer_size);
    if (writer->failed()) return nullptr;
    return writer;
}

std::unique_ptr<TextWriter> TextWriter::create_new(const FileSystem& fs, const char* path,
                                                   std::size_t buffer_size) {
    FilePtr file = fs.create_new(path);
    if (file == nullptr) return nullptr;
    auto writer = std::make_unique<TextWriter>(std::move(file), buffer_size);
    if (writer->failed()) return nullptr;
    return writer;
}

void TextWriter::fail_from_system() {
    failed_ = true;
    if (error_ == 0) error_ = errno;
}

bool TextWriter::drain() {
    if (used_ == 0) return !failed_;
    // Cleared so that an older errno is not recorded as the reason for this write's failure.
    errno = 0;
    if (!failed_ && !file_->write(buffer_.get(), used_)) fail_from_system();
    used_ = 0;
    return !failed_;
}

bool TextWriter::put(const char* data, std::size_t n) {
    if (failed_ || closed_) return false;
    // With capacity 16 and 10 bytes used, 6 more fit, 7 cause a drain and are then copied, and 16
    // are written directly after the drain, which keeps the bytes in order.
    if (n > capacity_ - used_) {
        if (!drain()) return false;
        if (n >= capacity_) {
            // Large blocks go straight to the file.
            errno = 0;
            if (!file_->write(data, n)) {
                fail_from_system();
                return false;
            }
            return true;
        }
    }
    std::memcpy(buffer_.get() + used_, data, n);
    used_ += n;
    return true;
}

char* TextWriter::reserve_drained(std::size_t n) {
    // The size is tested before drain(), so a request that can never fit leaves the buffered bytes
    // where they are.
    if (failed_ || closed_ || n > capacity_ || !drain()) return nullptr;
    return buffer_.get();
}

bool TextWriter::write_raw(std::string_view bytes) { return put(bytes.data(), bytes.size()); }

bool TextWriter::write(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) return put(text.data() + pos, text.size() - pos);
        if (!put(text.data() + pos, lf - pos) || !put("\r\n", 2)) return false;
        pos = lf + 1;
    }
    return !failed_;
}

int TextWriter::printf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int result = vprintf(format, args);
    va_end(args);
    return result;
}

int TextWriter::vprintf(const char* format, std::va_list args) {
    char local[1024];
    std::va_list copy;
    // The first formatting pass uses up its argument list, and a long text needs args again for
    // the second.
    va_copy(copy, args);
    const int length = std::vsnprintf(local, sizeof local, format, copy);
    va_end(copy);
    if (length < 0) return -1;
    bool ok = false;
    if (static_cast<std::size_t>(length) < sizeof local) {
        ok = write(std::string_view(local, static_cast<std::size_t>(length)));
    } else {
        // The extra byte holds the terminator vsnprintf writes, dropped again before the text is
        // written. A length of 1023 still fits the local array; 1024 comes here.
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        text.pop_back();
        ok = write(text);
    }
    return ok ? length : -1;
}

bool TextWriter::flush() { return drain(); }

bool TextWriter::sync() {
    if (!drain()) return false;
    errno = 0;
    if (!file_->sync()) fail_from_system();
    return !failed_;
}

bool TextWriter::close() {
    if (closed_) return !failed_;
    if (file_ != nullptr) {
        // The result can be ignored because failed_ keeps it, and the file is closed even after a
        // failure.
        drain();
        errno = 0;
        if (!file_->close() && !failed_) fail_from_system();
    }
    closed_ = true;
    return !failed_;
}

}  // namespace cellpost
