/*
 * Allocates the page-aligned window and refills its read area. The loop over lines is in the
 * header's run() and overlong(), which call fill() until it returns 0 or less. A window the reader
 * allocated is freed with it; a borrowed one stays until its ReadWindow replaces or frees it.
 */
#include "measurement/line_reader.hpp"

#include <algorithm>
#include <new>

namespace cellpost {

namespace {

constexpr std::size_t page_size = 4096;

char* allocate_window(std::size_t size) {
    return static_cast<char*>(::operator new[](size, std::align_val_t{page_size}, std::nothrow));
}

void free_window(char* window) {
    ::operator delete[](window, std::align_val_t{page_size});
}

// The window of a reader that borrows it stays with its ReadWindow.
void keep_window(char*) {}

// 5000 gives 8192, while 4096 stays 4096.
std::size_t round_up(std::size_t n) { return (n + page_size - 1) / page_size * page_size; }

}  // namespace

ReadWindow::ReadWindow() : memory_(nullptr, free_window) {}

ReadWindow::~ReadWindow() = default;

char* ReadWindow::take(std::size_t size) {
    if (size_ < size) {
        // Freed before the larger request, so the two blocks never coexist; with size_ at 0, a
        // failed allocation is tried again next time.
        memory_.reset();
        size_ = 0;
        memory_.reset(allocate_window(size));
        if (memory_ != nullptr) size_ = size;
    }
    return memory_.get();
}

LineReader::LineReader(File& file, std::int64_t expected_size, const Context& context, ReadWindow* window)
    : file_(file),
      context_(context),
      kernel_(pass_kernel(context)),
      expected_size_(expected_size),
      window_(nullptr, window != nullptr ? keep_window : free_window) {
    max_line_ = std::max<std::size_t>(context.max_line, 1);
    read_size_ = std::max<std::size_t>(context.read_size, 1);
    // Whole pages here put the read area behind it on a page boundary too.
    carry_capacity_ = round_up(max_line_);
    const std::size_t size = carry_capacity_ + round_up(read_size_);
    window_.reset(window != nullptr ? window->take(size) : allocate_window(size));
}

LineReader::~LineReader() = default;

std::int64_t LineReader::fill() {
    if (at_end_ || bytes_read_ >= expected_size_) return 0;
    const std::int64_t remaining = expected_size_ - bytes_read_;
    const std::size_t want = remaining < static_cast<std::int64_t>(read_size_)
                                 ? static_cast<std::size_t>(remaining)
                                 : read_size_;
    // Overwrites the previous piece, so run() must already have moved its unfinished line into the
    // carry area.
    const std::int64_t n = file_.read(window_.get() + carry_capacity_, want);
    if (n < 0) return -1;
    if (n == 0) {
        at_end_ = true;
        return 0;
    }
    bytes_read_ += n;
    if (context_.progress != nullptr) context_.progress(context_.progress_user, bytes_read_, expected_size_);
    return n;
}

}  // namespace cellpost
