// The progress of one file read in ranges on threads, reported to the
// caller as one reading of the file: each range counts the bytes it has
// read, and the caller's callback sees their sum (never more than the
// file's size) from whichever thread reads.
#pragma once

#include <cstdint>
#include <mutex>

#include "support/context.hpp"

namespace cellpost {

class RangeProgress {
public:
    RangeProgress(const Context& context, std::int64_t size)
        : callback_(context.progress), user_(context.progress_user), size_(size) {}
    RangeProgress(const RangeProgress&) = delete;
    RangeProgress& operator=(const RangeProgress&) = delete;

    // What one range has read so far.
    class Share {
    private:
        friend class RangeProgress;
        RangeProgress* owner_ = nullptr;
        std::int64_t reported_ = 0;
    };

    // `context` with its progress counted in `share`; as it is when the
    // caller wants no progress.
    Context attach(Context context, Share& share) {
        if (callback_ == nullptr) return context;
        share.owner_ = this;
        context.progress = &RangeProgress::report;
        context.progress_user = &share;
        return context;
    }

private:
    static void report(void* user, std::int64_t bytes_read, std::int64_t /*expected*/) {
        Share& share = *static_cast<Share*>(user);
        RangeProgress& self = *share.owner_;
        const std::lock_guard<std::mutex> lock(self.mutex_);
        self.total_ += bytes_read - share.reported_;
        share.reported_ = bytes_read;
        self.callback_(self.user_, self.total_ < self.size_ ? self.total_ : self.size_, self.size_);
    }

    const ProgressCallback callback_;
    void* const user_;
    const std::int64_t size_;
    std::mutex mutex_;
    std::int64_t total_ = 0;
};

}  // namespace cellpost
