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

std::size_t round_up(std::size_t n) { return (n + page_size - 1) / page_size * page_size; }

}  // namespace

LineReader::LineReader(File& file, std::int64_t expected_size, const Context& context)
    : file_(file),
      context_(context),
      kernel_(pass_kernel(context)),
      expected_size_(expected_size),
      window_(nullptr, free_window) {
    max_line_ = std::max<std::size_t>(context.max_line, 1);
    read_size_ = std::max<std::size_t>(context.read_size, 1);
    carry_capacity_ = round_up(max_line_);
    window_.reset(allocate_window(carry_capacity_ + round_up(read_size_)));
}

LineReader::~LineReader() = default;

std::int64_t LineReader::fill() {
    if (at_end_ || bytes_read_ >= expected_size_) return 0;
    const std::int64_t remaining = expected_size_ - bytes_read_;
    const std::size_t want = remaining < static_cast<std::int64_t>(read_size_)
                                 ? static_cast<std::size_t>(remaining)
                                 : read_size_;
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
