#include "driver/split_segment_table.hpp"

#include <exception>
#include <system_error>

namespace cellpost {

namespace {

// The extraction reads the file in ranges from three threads on.
constexpr int gathered_threads = 3;

}  // namespace

SplitSegmentTable::SplitSegmentTable(const char* path, Context& context) : path_(path), context_(context) {
    if (context.threads >= gathered_threads) {
        gather_ = std::make_unique<SegmentTableGather>(context_);
        return;
    }
    if (context.threads > 1 && take_thread()) {
        try {
            helper_ = std::thread([this] { gather(); });
            return;
        } catch (const std::system_error&) {
            give_thread();
        }
    }
    tap_.attach(context);
}

SplitSegmentTable::~SplitSegmentTable() {
    cancelled_.store(true, std::memory_order_relaxed);
    join();
}

bool SplitSegmentTable::write(const OutputLayout& layout, int sequence_position, const Context& context) {
    if (gather_ != nullptr) return gather_->write(layout, sequence_position, context);
    if (!helper_.joinable()) return tap_.write(layout, sequence_position, context);
    join();
    if (!read_) return false;
    data_->finish(sequence_position);
    return write_segment_table(*data_, layout, context);
}

bool SplitSegmentTable::take_thread() {
    if (context_.tasks == nullptr) return true;
    if (context_.tasks_lend == nullptr) return false;
    lent_ = context_.tasks_lend(context_.tasks_user, 1) == 1;
    return lent_;
}

void SplitSegmentTable::give_thread() {
    if (lent_ && context_.tasks_give_back != nullptr) context_.tasks_give_back(context_.tasks_user, 1);
    lent_ = false;
}

void SplitSegmentTable::join() {
    if (!helper_.joinable()) return;
    helper_.join();
    give_thread();
}

// Every line of the file, with the view a line tap gets, on the helper
// thread: no console, no progress, nothing else listening. The file is
// read in ranges on as many threads as the operation's, with the runner's
// threads that are idle when each range begins.
void SplitSegmentTable::gather() {
    Context context = context_.without_console();
    context.progress = nullptr;
    context.on_read_line = nullptr;
    context.on_finding = nullptr;
    context.pending = nullptr;
    context.keyboard = nullptr;
    try {
        read_ = gather_segments(path_, *data_, context, &cancelled_);
    } catch (const std::exception&) {
        read_ = false;
    }
}

}  // namespace cellpost
