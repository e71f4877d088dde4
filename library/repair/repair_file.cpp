#include "repair/repair_file.hpp"

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "measurement/data_line.hpp"
#include "measurement/line_reader.hpp"
#include "segments/segment_model.hpp"
#include "support/file_system.hpp"
#include "support/logging.hpp"
#include "support/pending_files.hpp"

namespace cellpost {

namespace {

struct RepairFailureText {
    RepairFailure failure;
    // "%s" is the measurement file's path; for a temporary file that could
    // not be made, that file's name; for line_too_long, the line number and
    // then the path; for left_as_old, the path and then the old file.
    std::string_view log;
    // The failure in a few words, for front ends.
    std::string_view what;
};

// clang-format off
constexpr RepairFailureText repair_failure_texts[] = {
    {RepairFailure::none, "", ""},
    {RepairFailure::cannot_open, "Error: Could not open file '%s'.\n", "cannot open"},
    {RepairFailure::temp_not_created, "Error: Could not open file '%s'.\n", "cannot create the temporary file"},
    {RepairFailure::no_memory, "Error: Could not create repairing algorithm. The file '%s' cannot be processed.\n",
     "cannot read the file through"},
    {RepairFailure::no_content, "Error: File '%s' has no content.\n", "the file is empty or cannot be measured"},
    {RepairFailure::wrong_field_count, "Error: Could not repairing check algorithm. The file '%s' cannot be processed.\n",
     "a data line does not have 25 fields"},
    {RepairFailure::unknown_command, "Error: Command is unknown. The file '%s' cannot be processed.\n",
     "a data line has command type 0"},
    {RepairFailure::line_too_long, "Error: Could not repair line %s. The file '%s' cannot be processed.\n",
     "a mended line would be longer than the longest line"},
    {RepairFailure::write, "Error: Could not repair file '%s'.\n", "cannot write the repaired copy"},
    {RepairFailure::file_changed, "Error: Could not repair file '%s'.\n", "the file changed while it was read"},
    {RepairFailure::rename, "Error: Could not repair file '%s'.\n", "cannot put the repaired copy in its place"},
    {RepairFailure::left_as_old, "Error: Could not repair file '%s'. Its original content is in '%s'.\n",
     "the original is left under the old-file name"},
};
// clang-format on

constexpr bool failure_texts_ok() {
    for (const RepairFailureText& entry : repair_failure_texts) {
        const bool two =
            entry.failure == RepairFailure::line_too_long || entry.failure == RepairFailure::left_as_old;
        if (argument_count(entry.log) != (entry.failure == RepairFailure::none ? 0 : two ? 2 : 1))
            return false;
    }
    return in_enum_order(repair_failure_texts);
}
static_assert(failure_texts_ok(), "one entry per RepairFailure, in order, each with its arguments");

// The copy is written through a buffer of its own (the line reader has its
// own window); 1 MiB per write call keeps the kernel's cost per byte low.
constexpr std::size_t copy_buffer_size = std::size_t{1} << 20;

// The temporary file beside the measurement file. Until release() it is
// ours: discard() closes and removes it, and so does the destructor.
class TempFile {
public:
    TempFile(const FileSystem& fs, PendingFiles* pending) : fs_(fs), pending_files_(pending) {}
    ~TempFile() { discard(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    enum class Create { created, failed, no_memory };

    // Creates "temp.csv" after `prefix`, or the first free "temp_N.csv"
    // when an entry of that name exists. Never replaces an entry. The file
    // gets the owner, group and permission bits of `original` when it is
    // known: it is created readable by its owner alone and widened to the
    // original's bits, so that nobody else can open a copy of a private
    // file. Once created it is registered as pending until it is released;
    // a name that this run did not create (another's temp.csv) is never
    // registered.
    Create create(std::string_view prefix, const FileIdentity* original) {
        for (unsigned long n = 0;; ++n) {
            path_.assign(prefix);
            if (n == 0) {
                path_ += "temp.csv";
            } else {
                char name[32];
                std::snprintf(name, sizeof name, "temp_%lu.csv", n);
                path_ += name;
            }
            name_offset_ = prefix.size();
            FilePtr file;
            {
                const PendingFiles::Step step(pending_files_);
                file = original != nullptr ? fs_.create_private(path_.c_str()) : fs_.create_new(path_.c_str());
                if (file != nullptr) pending_ = PendingFile(pending_files_, path_);
            }
            if (file == nullptr) {
                const int error = errno;
                if (fs_.exists(path_.c_str())) continue;
                errno = error;
                return Create::failed;
            }
            owned_ = true;
            if (original != nullptr && !file->take_attributes(*original)) {
                const int error = errno;
                file.reset();
                discard();
                errno = error;
                return Create::failed;
            }
            // The copy is synced before the swap: its device writes start
            // while it is written.
            file->write_behind();
            writer_ = std::make_unique<TextWriter>(std::move(file), copy_buffer_size);
            return writer_->failed() ? Create::no_memory : Create::created;
        }
    }

    const char* path() const { return path_.c_str(); }
    // The file's own name, without its directory part.
    const char* name() const { return path_.c_str() + name_offset_; }
    TextWriter& writer() { return *writer_; }

    // Flushes, syncs and closes; false when any write, the flush, the sync
    // or the close failed.
    bool finish() {
        const bool synced = writer_->sync();
        const bool closed = writer_->close();
        return synced && closed;
    }

    void discard() {
        if (!owned_) return;
        if (writer_ != nullptr) writer_->close();
        const PendingFiles::Step step(pending_files_);
        fs_.remove(path_.c_str());
        owned_ = false;
        pending_.release();
    }

    // Takes the file off the pending registry, which would remove it on a
    // signal, while it stays this object's to discard.
    void leave_registry() { pending_.release(); }

    // The file now carries another name; nothing is left to remove.
    void release() {
        owned_ = false;
        pending_.release();
    }

private:
    const FileSystem& fs_;
    PendingFiles* const pending_files_;
    std::string path_;
    std::size_t name_offset_ = 0;
    std::unique_ptr<TextWriter> writer_;
    PendingFile pending_;
    bool owned_ = false;
};

// The copy of a repair with threads: the scan runs on the caller's thread
// and hands each mended line over, with its place in the file; a thread of
// its own reads the file through a second handle and writes the copy,
// putting the mended lines in place of theirs. The copy never passes the
// bytes that the scan has passed, so every mended line is known before the
// copy reaches it, and it starts only once a first line is mended: a file
// with nothing to mend is never copied. At most `max_waiting` mended lines
// wait at a time (the scan waits past that), so memory does not grow with
// the file; their buffers are kept for the next ones.
class OverlappedCopy {
public:
    OverlappedCopy(File& input, TextWriter& out) : input_(input), out_(out) {}
    ~OverlappedCopy() { stop(); }
    OverlappedCopy(const OverlappedCopy&) = delete;
    OverlappedCopy& operator=(const OverlappedCopy&) = delete;

    // Starts the copying thread; false when none can be had.
    bool start() {
        try {
            buffer_ = std::make_unique<char[]>(read_size);
            thread_ = std::thread([this] { copy_all(); });
        } catch (...) {
            return false;
        }
        return true;
    }

    // The line of `length` bytes at `offset` is replaced by `pieces`. False
    // when the copy has failed.
    template <std::size_t N>
    bool mended(std::int64_t offset, std::int64_t length, const std::string_view (&pieces)[N]) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return failed_ || waiting_.size() < max_waiting; });
        if (failed_) return false;
        if (!spare_.empty()) {
            waiting_.push_back(std::move(spare_.back()));
            spare_.pop_back();
        } else {
            waiting_.emplace_back();
        }
        Replacement* const slot = &waiting_.back();
        slot->offset = offset;
        slot->length = length;
        slot->bytes.clear();
        for (const std::string_view piece : pieces) slot->bytes += piece;
        if (offset + length > scanned_) scanned_ = offset + length;
        lock.unlock();
        ready_.notify_one();
        return true;
    }

    // The scan has passed the first `bytes` of the file. False when the
    // copy has failed.
    bool scanned(std::int64_t bytes) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (failed_) return false;
            if (bytes > scanned_) scanned_ = bytes;
        }
        ready_.notify_one();
        return true;
    }

    // The scan is over: with `complete`, the copy goes on to `bytes` (the
    // whole file) and is finished; otherwise it stops where it is. True
    // when every byte asked for was copied.
    bool finish(bool complete, std::int64_t bytes) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            if (complete && bytes > scanned_) scanned_ = bytes;
            if (!complete) failed_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
        return !failed_;
    }

private:
    struct Replacement {
        std::int64_t offset = 0;
        std::int64_t length = 0;
        std::string bytes;
    };

    static constexpr std::size_t max_waiting = 64;
    // Reads as large as the line reader's, so that the copy costs the same
    // system calls as a plain copy of the file.
    static constexpr std::size_t read_size = std::size_t{2} << 20;

    void stop() { finish(false, 0); }

    // Copies [position_, to) of the file; false on a read or write failure.
    bool copy_to(std::int64_t to) {
        while (position_ < to) {
            const std::int64_t left = to - position_;
            const std::size_t want = left < static_cast<std::int64_t>(read_size) ? static_cast<std::size_t>(left)
                                                                                 : read_size;
            const std::int64_t got = input_.read(buffer_.get(), want);
            if (got <= 0) return false;
            if (!out_.write_raw(std::string_view(buffer_.get(), static_cast<std::size_t>(got)))) return false;
            position_ += got;
        }
        return true;
    }

    void copy_all() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Nothing is written before the first mended line.
        ready_.wait(lock, [this] { return failed_ || done_ || !waiting_.empty(); });
        if (failed_ || waiting_.empty()) return;
        if (input_.seek(0) != 0) return fail(lock);
        for (;;) {
            ready_.wait(lock, [this] { return failed_ || done_ || !waiting_.empty() || scanned_ > position_; });
            if (failed_) return;
            // The scan only adds at the back, which leaves the front where
            // it is; only this thread takes from the front.
            const Replacement* const next = waiting_.empty() ? nullptr : &waiting_.front();
            const bool replace = next != nullptr;
            const std::int64_t to = replace ? next->offset : scanned_;
            if (!replace && done_ && position_ >= to) return;
            lock.unlock();
            bool ok = copy_to(to);
            if (ok && replace) {
                ok = out_.write_raw(next->bytes);
                position_ += next->length;
                ok = ok && input_.seek(position_) == position_;
            }
            lock.lock();
            if (!ok) return fail(lock);
            if (replace) {
                spare_.push_back(std::move(waiting_.front()));
                waiting_.pop_front();
                room_.notify_one();
            }
        }
    }

    void fail(std::unique_lock<std::mutex>& lock) {
        failed_ = true;
        lock.unlock();
        room_.notify_one();
    }

    File& input_;
    TextWriter& out_;
    std::unique_ptr<char[]> buffer_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Replacement> waiting_;
    std::deque<Replacement> spare_;
    std::int64_t scanned_ = 0;
    // The copying thread's own: the file's bytes up to here are copied.
    std::int64_t position_ = 0;
    bool done_ = false;
    bool failed_ = false;
};

// The commas around fields 15 to 20 (command number, type and parameters)
// and the 24th, which makes a pick prove exactly 25 fields. The commas in
// between are found only for a line whose fields 15 to 20 differ from the
// first line of its run.
constexpr std::uint8_t repair_commas[] = {14, 20, 24};

// The per-line rule: every data line is compared with the first data line
// of the run of its command number. A line whose type or parameters differ
// from that first line is rebuilt with the first line's type (in decimal)
// and parameter text; every other line is copied byte for byte.
//
// Until the first line that needs mending nothing is written: the bytes
// before it are the file's own, and `copy_prefix` copies them into the
// copy only then. A file with nothing to mend is thus never copied. A dry
// run writes nothing at all. With an overlapped copy the repair writes
// nothing itself: it hands the mended lines over and tells how far it got.
class LineRepair {
public:
    using CopyPrefix = bool (*)(void* user, std::int64_t bytes);

    LineRepair(TextWriter* out, std::size_t max_line, const RepairOptions& options, CopyPrefix copy_prefix,
               void* copy_user, OverlappedCopy* overlapped = nullptr)
        : out_(overlapped != nullptr ? nullptr : out), max_line_(max_line), options_(options),
          copy_prefix_(copy_prefix), copy_user_(copy_user), overlapped_(overlapped) {
        previous_parameters_.reserve(64);
        previous_command_text_.reserve(64);
    }

    bool line(std::string_view line, const LineCommas& commas, std::int64_t number) {
        line_start_ = position_;
        position_ += static_cast<std::int64_t>(line.size());
        if (overlapped_ != nullptr && line_start_ >= next_report_) {
            if (!overlapped_->scanned(line_start_)) return fail(RepairFailure::write, 0);
            next_report_ = line_start_ + report_step;
        }
        // The content is the line without its line end (CR LF or a bare LF).
        std::string_view content = line.substr(0, line.size() - 1);
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
        const std::string_view line_end = line.substr(content.size());

        if (!is_data_line(content)) return copy(line);
        // The line's commas are the content's: a line end holds none.
        const DataLine picked(content, commas, repair_commas);
        if (!picked.well_formed()) return fail(RepairFailure::wrong_field_count, number);
        // The same text of fields 15 to 20 as the run's first line: the same
        // command number, type and parameters, so the line is copied.
        if (have_previous_ && picked.command_text() == previous_command_text_) return copy(line);
        const DataLine data = picked.with_commas_between(fields::command_number - 1, fields::last_parameter);
        const std::int32_t command = data.command_number();
        const std::int32_t type = data.command_type();
        if (type == command_types::unknown) return fail(RepairFailure::unknown_command, number);
        const std::string_view parameters = data.parameter_text();

        if (!have_previous_ || command != previous_command_) {
            have_previous_ = true;
            previous_command_ = command;
            previous_type_ = type;
            previous_parameters_.assign(parameters);
            previous_command_text_.assign(data.command_text());
            return copy(line);
        }
        if (type == previous_type_ && parameters == previous_parameters_) return copy(line);
        return rebuild(data, line_end, number);
    }

    bool tail(std::string_view text) {
        position_ += static_cast<std::int64_t>(text.size());
        return copy(text);
    }

    RepairFailure failure() const { return failure_; }
    std::int64_t failed_line() const { return failed_line_; }
    std::int64_t mended() const { return mended_; }

private:
    bool copy(std::string_view bytes) {
        if (mended_ == 0 || out_ == nullptr) {
            unwritten_ += static_cast<std::int64_t>(bytes.size());
            return true;
        }
        if (out_->write_raw(bytes)) return true;
        return fail(RepairFailure::write, 0);
    }

    bool rebuild(const DataLine& data, std::string_view line_end, std::int64_t number) {
        char type_text[16];
        const int type_length = std::snprintf(type_text, sizeof type_text, "%d,", previous_type_);
        const std::string_view leading = data.fields_with_commas(1, fields::command_number);
        const std::string_view trailing = data.fields_with_commas(fields::last_parameter + 1, field_count);
        // A rebuilt line takes another line's parameters and can grow; it
        // must stay a line that the reader accepts.
        const std::size_t length = leading.size() + static_cast<std::size_t>(type_length) +
                                   previous_parameters_.size() + trailing.size() + line_end.size();
        if (length > max_line_) return fail(RepairFailure::line_too_long, number);
        if (options_.on_mended != nullptr) {
            MendedLine mended;
            mended.line = number;
            mended.type_was = data.command_type();
            mended.type_now = previous_type_;
            mended.parameters_was = data.parameter_text();
            mended.parameters_now = previous_parameters_;
            options_.on_mended(options_.user, mended);
        }
        ++mended_;
        if (overlapped_ != nullptr) {
            const std::string_view pieces[] = {
                leading, std::string_view(type_text, static_cast<std::size_t>(type_length)), previous_parameters_,
                trailing, line_end};
            if (overlapped_->mended(line_start_, position_ - line_start_, pieces)) return true;
            return fail(RepairFailure::write, 0);
        }
        if (out_ == nullptr) return true;
        if (mended_ == 1 && !copy_prefix_(copy_user_, unwritten_)) return fail(RepairFailure::write, 0);
        if (out_->write_raw(leading) &&
            out_->write_raw(std::string_view(type_text, static_cast<std::size_t>(type_length))) &&
            out_->write_raw(previous_parameters_) && out_->write_raw(trailing) && out_->write_raw(line_end)) {
            return true;
        }
        return fail(RepairFailure::write, 0);
    }

    bool fail(RepairFailure failure, std::int64_t number) {
        if (failure_ == RepairFailure::none) {
            failure_ = failure;
            failed_line_ = number;
        }
        return false;
    }

    // How often the scan tells an overlapped copy how far it got.
    static constexpr std::int64_t report_step = std::int64_t{4} << 20;

    TextWriter* const out_;
    std::size_t max_line_;
    const RepairOptions& options_;
    const CopyPrefix copy_prefix_;
    void* const copy_user_;
    OverlappedCopy* const overlapped_;
    // The file's bytes before the current line, and after it.
    std::int64_t line_start_ = 0;
    std::int64_t position_ = 0;
    std::int64_t next_report_ = 0;
    std::int64_t unwritten_ = 0;
    std::int64_t mended_ = 0;
    bool have_previous_ = false;
    std::int32_t previous_command_ = 0;
    std::int32_t previous_type_ = 0;
    std::string previous_parameters_;
    std::string previous_command_text_;
    RepairFailure failure_ = RepairFailure::none;
    std::int64_t failed_line_ = 0;
};

// One repair. Every failure closes the measurement file and removes the
// temporary file before its message is logged.
class RepairRun {
public:
    RepairRun(TextWriter* log, const char* path, const OutputLayout& layout, const Context& context,
              const RepairOptions& options)
        : log_(log), path_(path), layout_(layout), context_(context), options_(options), fs_(context.fs()),
          temp_(fs_, context.pending) {}

    RepairResult run() {
        // A symbolic link is mended in the file it names, in that file's
        // directory, and stays a link.
        target_ = fs_.resolve_links(path_);
        if (target_ != path_) {
            target_layout_ = output_layout(target_.c_str(), context_);
            where_ = &target_layout_;
        }
        const char* const target = target_.c_str();
        errno = 0;
        const std::int64_t size = fs_.file_size(target);
        const int size_error = errno;
        errno = 0;
        input_ = fs_.open_read(target);
        if (input_ == nullptr) return fail(RepairFailure::cannot_open, 0, errno);
        // The file is replaced by a new one: one that the caller may not
        // write is refused as one that cannot be opened.
        errno = 0;
        if (!options_.dry_run && !fs_.writable(target)) return fail(RepairFailure::cannot_open, 0, errno);
        // What the file was when it was opened; the swap compares it with
        // what stands at its name then.
        known_ = input_->identify(opened_);

        if (!options_.dry_run) {
            errno = 0;
            switch (temp_.create(where_->temp_prefix, known_ ? &opened_ : nullptr)) {
                case TempFile::Create::created:
                    break;
                case TempFile::Create::failed:
                    return fail(RepairFailure::temp_not_created, 0, errno);
                case TempFile::Create::no_memory:
                    return fail(RepairFailure::no_memory);
            }
        }
        if (size <= 0) return fail(RepairFailure::no_content, 0, size < 0 ? size_error : 0);

        LineReader reader(*input_, size, context_);
        if (!reader.ready()) return fail(RepairFailure::no_memory);
        reader_ = &reader;
        std::optional<OverlappedCopy> overlapped;
        if (!options_.dry_run) start_overlapped(overlapped);
        LineRepair repair(options_.dry_run ? nullptr : &temp_.writer(), context_.max_line > 0 ? context_.max_line : 1,
                          options_, &RepairRun::copy_prefix, this, overlapped ? &*overlapped : nullptr);
        errno = 0;
        const ReadEnd end =
            reader.run([&](std::string_view line, const LineCommas& commas,
                           std::int64_t number) { return repair.line(line, commas, number); },
                       [&](std::string_view text) { repair.tail(text); });
        const int read_error = errno;
        reader_ = nullptr;
        mended_ = repair.mended();
        // The copy goes on to the end only after a scan that reached it.
        if (overlapped && !overlapped->finish(repair.failure() == RepairFailure::none && end == ReadEnd::reached_size,
                                              size) &&
            repair.failure() == RepairFailure::none && end == ReadEnd::reached_size) {
            return fail(RepairFailure::write, 0, temp_.writer().error());
        }
        if (repair.failure() != RepairFailure::none) {
            const int error = repair.failure() == RepairFailure::write ? temp_.writer().error() : 0;
            return fail(repair.failure(), repair.failed_line(), error);
        }
        // A line beyond the longest line or a read error leaves the copy
        // unfinished.
        if (!read_complete(end)) {
            if (end == ReadEnd::line_too_long) line_limit_ = context_.max_line;
            return fail(RepairFailure::no_memory, 0, end == ReadEnd::read_error ? read_error : 0);
        }
        // A file that ended before its measured size, or whose size changed
        // while it was copied, is still being written: swapping the copy in
        // would lose data, so the file stays as it is.
        if (end != ReadEnd::reached_size) return fail(RepairFailure::file_changed);
        if (options_.dry_run || mended_ == 0) return unchanged();
        if (!temp_.finish()) return fail(RepairFailure::write, 0, temp_.writer().error());
        input_->close();
        if (copy_input_ != nullptr) copy_input_->close();
        if (fs_.file_size(target) != size) return fail(RepairFailure::file_changed);
        // Another file moved into place, or this one written to, since it
        // was opened: the copy would lose what is new.
        FileIdentity now;
        if (known_ && (!fs_.identify(target, now) || !now.unchanged(opened_))) {
            return fail(RepairFailure::file_changed);
        }

        if (!where_->has_extension) return fail(RepairFailure::rename);
        const char* const old_path = where_->old_path.c_str();
        if (fs_.exists(old_path)) return fail(RepairFailure::rename);
        // A file that another program holds open so that it cannot be
        // replaced (Windows) is left before any old name is made, with the
        // system's reason: a swap that failed halfway would leave the old
        // name behind, held by the same program.
        errno = 0;
        if (!fs_.may_replace(target)) return fail(RepairFailure::rename, 0, errno);
        // What a signal may remove follows the swap's steps: only a name
        // that holds no sole copy of the data at that moment, and only one
        // that this run made.
        PendingFiles* const pending = context_.pending;
        PendingFile old_pending;
        std::optional<PendingFiles::Step> step;
        step.emplace(pending);
        if (fs_.hard_link(target, old_path)) {
            // The old name holds the original while the copy replaces it
            // in one step: the measurement file's name never stands empty.
            // Until the copy is in place the old name is a second name of
            // the file and may go.
            old_pending = PendingFile(pending, where_->old_path);
            step.reset();
            step.emplace(pending);
            if (!fs_.rename_replace(temp_.path(), target)) {
                const int error = errno;
                old_pending.release();
                fs_.remove(old_path);
                step.reset();
                return fail(RepairFailure::rename, 0, error);
            }
            temp_.release();
        } else {
            // Without hard links: the original steps aside, the copy takes
            // its name. Between the two renames the original is only under
            // the old name and the copy only under its temporary one, so
            // neither may go on a signal: the copy leaves the registry as
            // the original is moved.
            temp_.leave_registry();
            if (!fs_.rename_no_replace(target, old_path)) {
                const int error = errno;
                step.reset();
                return fail(RepairFailure::rename, 0, error);
            }
            step.reset();
            step.emplace(pending);
            if (!fs_.rename_no_replace(temp_.path(), target)) {
                const int error = errno;
                step.reset();
                temp_.discard();
                const bool back = fs_.rename_no_replace(old_path, target);
                return fail(back ? RepairFailure::rename : RepairFailure::left_as_old, 0, error);
            }
            temp_.release();
            // The copy stands at the name: the original under the old name
            // is what the swap sets aside to remove.
            old_pending = PendingFile(pending, where_->old_path);
        }
        step.reset();
        // A writer that kept the file open and appended to it after the
        // measurement wrote into the original, now under the old name:
        // that is kept, and the failure says where.
        FileIdentity old;
        if (known_ && (!fs_.identify(old_path, old) || !old.unchanged(opened_))) {
            old_pending.release();
            return fail(RepairFailure::left_as_old);
        }
        fs_.remove(old_path);
        RepairResult result;
        result.mended_lines = mended_;
        return result;
    }

    // Nothing to mend (or a dry run): the file stays as it was, and the
    // empty temporary file goes without a sync.
    RepairResult unchanged() {
        input_->close();
        if (copy_input_ != nullptr) copy_input_->close();
        temp_.discard();
        // A path without any '.' is refused as it is when there is a copy.
        if (!options_.dry_run && !where_->has_extension) return fail(RepairFailure::rename);
        RepairResult result;
        result.mended_lines = mended_;
        return result;
    }

    // With two threads or more, the copy runs beside the scan, reading the
    // file through a handle of its own: one that is the file opened.
    void start_overlapped(std::optional<OverlappedCopy>& overlapped) {
        if (context_.threads < 2 || !known_) return;
        copy_input_ = fs_.open_read(target_.c_str());
        FileIdentity copy_opened;
        if (copy_input_ == nullptr || !copy_input_->identify(copy_opened) || !copy_opened.same_file(opened_)) {
            copy_input_.reset();
            return;
        }
        overlapped.emplace(*copy_input_, temp_.writer());
        if (!overlapped->start()) overlapped.reset();
    }

    // Copies the first `bytes` of the measurement file, which the repair
    // has passed over unchanged, into the copy. The reader's handle is used
    // and put back where the reader left it, so the bytes come from the
    // file being read.
    static bool copy_prefix(void* self, std::int64_t bytes) {
        auto& run = *static_cast<RepairRun*>(self);
        File& input = *run.input_;
        const std::int64_t resume = run.reader_->bytes_read();
        if (input.seek(0) != 0) return false;
        const std::size_t chunk = copy_buffer_size;
        std::unique_ptr<char[]> buffer(new char[chunk]);
        TextWriter& out = run.temp_.writer();
        while (bytes > 0) {
            const std::size_t want = bytes < static_cast<std::int64_t>(chunk) ? static_cast<std::size_t>(bytes) : chunk;
            const std::int64_t got = input.read(buffer.get(), want);
            if (got <= 0) return false;
            if (!out.write_raw(std::string_view(buffer.get(), static_cast<std::size_t>(got)))) return false;
            bytes -= got;
        }
        return input.seek(resume) == resume;
    }

    RepairResult fail(RepairFailure failure, std::int64_t line = 0, int system_error = 0) {
        if (input_ != nullptr) input_->close();
        if (copy_input_ != nullptr) copy_input_->close();
        temp_.discard();
        const std::string_view text = entry_for(repair_failure_texts, failure).log;
        switch (failure) {
            case RepairFailure::temp_not_created:
                log_message(context_, log_, text, temp_.name());
                break;
            case RepairFailure::line_too_long: {
                char number[24];
                const auto written = std::to_chars(number, number + sizeof number, line).ptr;
                log_message(context_, log_, text,
                            std::string_view(number, static_cast<std::size_t>(written - number)), path_);
                break;
            }
            case RepairFailure::left_as_old:
                log_message(context_, log_, text, path_, where_->old_path);
                break;
            default:
                log_message(context_, log_, text, path_);
                break;
        }
        RepairResult result;
        result.failure = failure;
        result.failed_line = failure == RepairFailure::line_too_long ? line : 0;
        result.cause.system_error = system_error;
        result.cause.line_limit = line_limit_;
        result.mended_lines = mended_;
        return result;
    }

private:
    TextWriter* const log_;
    const char* const path_;
    const OutputLayout& layout_;
    const Context& context_;
    const RepairOptions& options_;
    const FileSystem& fs_;
    // The file mended: the path, or the file that a link at it names, with
    // the layout of its temporary and old files.
    std::string target_;
    OutputLayout target_layout_;
    const OutputLayout* where_ = &layout_;
    FileIdentity opened_;
    bool known_ = false;
    FilePtr input_;
    // The overlapped copy's own handle of the file.
    FilePtr copy_input_;
    TempFile temp_;
    LineReader* reader_ = nullptr;
    std::int64_t mended_ = 0;
    std::size_t line_limit_ = 0;
};

}  // namespace

std::string_view failure_description(RepairFailure failure) {
    return entry_for(repair_failure_texts, failure).what;
}

RepairResult run_repair_file(TextWriter* log, const char* path, const OutputLayout& layout,
                             const Context& context, const RepairOptions& options) {
    if (path == nullptr) path = "";
    RepairRun repair(log, path, layout, context, options);
    try {
        return repair.run();
    } catch (const std::bad_alloc&) {
        return repair.fail(RepairFailure::no_memory);
    }
}

int repair_file(TextWriter* log, const char* path, const Context& context) {
    try {
        return run_repair_file(log, path, output_layout(path, context), context).status();
    } catch (const std::bad_alloc&) {
        log_message(context, log,
                    entry_for(repair_failure_texts, RepairFailure::no_memory).log,
                    path != nullptr ? path : "");
        return -1;
    }
}

}  // namespace cellpost
