#include "interruption.hpp"

#include <cerrno>
#include <utility>

namespace py = pybind11;

namespace cellpost::python {

namespace {

// An open file of the native file system whose reads and writes fail
// (EINTR) once the operation is interrupted.
class InterruptibleFile final : public File {
public:
    InterruptibleFile(FilePtr file, const std::atomic<bool>& stopped) : file_(std::move(file)), stopped_(stopped) {}

    std::int64_t read(void* buffer, std::size_t n) override {
        if (stop()) return -1;
        return file_->read(buffer, n);
    }
    std::int64_t read_at(void* buffer, std::size_t n, std::int64_t offset) override {
        if (stop()) return -1;
        return file_->read_at(buffer, n, offset);
    }
    bool write(const void* data, std::size_t n) override { return !stop() && file_->write(data, n); }
    bool write_at(const void* data, std::size_t n, std::int64_t offset) override {
        return !stop() && file_->write_at(data, n, offset);
    }
    // A stopped call's file does not move either: an operation handed the
    // file already open (the split after its check) stops at its first
    // seek, before it makes anything.
    std::int64_t seek(std::int64_t offset) override { return stop() ? -1 : file_->seek(offset); }
    bool sync() override { return !stop() && file_->sync(); }
    void write_behind() override { file_->write_behind(); }
    bool close() override { return file_->close(); }
    bool identify(FileIdentity& out) override { return file_->identify(out); }
    bool take_attributes(const FileIdentity& from) override { return file_->take_attributes(from); }

private:
    bool stop() const {
        if (!stopped_.load(std::memory_order_acquire)) return false;
        errno = EINTR;
        return true;
    }

    FilePtr file_;
    const std::atomic<bool>& stopped_;
};

FilePtr interruptible(FilePtr file, const std::atomic<bool>& stopped) {
    if (file == nullptr) return file;
    return std::make_unique<InterruptibleFile>(std::move(file), stopped);
}

// The pool of CallFiles: made whole on first use, before any call can
// install a signal handler that reads it, and never freed.
struct Pool {
    static constexpr std::size_t size = CallFiles::calls + 1;
    PendingFiles* registries[size] = {};
    std::atomic<bool> taken[size] = {};
};

Pool& pool() {
    static Pool* const made = [] {
        auto* p = new Pool;
        for (auto*& registry : p->registries) registry = new PendingFiles(CallFiles::slots_per_call);
        return p;
    }();
    return *made;
}

}  // namespace

CallFiles::CallFiles() : index_(Pool::size - 1) {
    Pool& p = pool();
    for (std::size_t i = 0; i + 1 < Pool::size; ++i) {
        bool free = false;
        if (p.taken[i].compare_exchange_strong(free, true)) {
            index_ = i;
            break;
        }
    }
    files_ = p.registries[index_];
}

CallFiles::~CallFiles() {
    if (index_ + 1 < Pool::size) pool().taken[index_].store(false);
}

void CallFiles::unlink_every() noexcept {
    for (PendingFiles* registry : pool().registries) registry->unlink_all();
}

// The native file system, its files opened as InterruptibleFile.
class Interruption::Files final : public FileSystem {
public:
    explicit Files(const std::atomic<bool>& stopped) : stopped_(stopped) {}

    FilePtr open_read(const char* path) const override {
        return stopped() ? nullptr : interruptible(FileSystem::open_read(path), stopped_);
    }
    FilePtr create(const char* path) const override {
        return stopped() ? nullptr : interruptible(FileSystem::create(path), stopped_);
    }
    FilePtr create_new(const char* path) const override {
        return stopped() ? nullptr : interruptible(FileSystem::create_new(path), stopped_);
    }

private:
    bool stopped() const {
        if (!stopped_.load(std::memory_order_acquire)) return false;
        errno = EINTR;
        return true;
    }

    const std::atomic<bool>& stopped_;
};

Interruption::Interruption() {
    // Python runs signal handlers on its main thread only.
    const py::object main = py::module_::import("threading").attr("main_thread")();
    main_ident_ = main.attr("ident").cast<unsigned long>();
}

Interruption::~Interruption() = default;

void Interruption::attach(Context& context, py::object progress) {
    files_ = std::make_unique<Files>(stopped_);
    context.files = files_.get();
    context.pending = &pending_.files();
    progress_ = std::move(progress);
    if (!progress_.is_none() || PyThread_get_thread_ident() == main_ident_) {
        context.progress = &Interruption::on_progress;
        context.progress_user = this;
    }
}

void Interruption::on_progress(void* user, std::int64_t bytes_read, std::int64_t expected_size) {
    auto& self = *static_cast<Interruption*>(user);
    if (self.interrupted()) return;
    const bool main = PyThread_get_thread_ident() == self.main_ident_;
    const bool report = !self.progress_.is_none();
    if (!main && !report) return;
    // Each look takes the GIL: only a few a second, and the last reading.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto next = self.next_look_.load(std::memory_order_relaxed);
    const bool last = bytes_read >= expected_size;
    if (!last && (now < next || !self.next_look_.compare_exchange_strong(
                                    next, now + std::chrono::steady_clock::duration(look_interval).count()))) {
        return;
    }
    py::gil_scoped_acquire gil;
    if (main && PyErr_CheckSignals() != 0) {
        self.interrupt(py::error_already_set());
        return;
    }
    if (!report || self.progress_error_) return;
    try {
        self.progress_(bytes_read, expected_size);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_KeyboardInterrupt)) {
            self.interrupt(std::move(error));
        } else {
            self.progress_error_.emplace(std::move(error));
        }
    }
}

void Interruption::interrupt(py::error_already_set&& error) {
    if (interrupted()) return;
    error_.emplace(std::move(error));
    // No file is opened or written from here on; then the files being
    // written go, so that no failure path can move one of them into place.
    stopped_.store(true, std::memory_order_release);
    pending_.files().unlink_all();
}

void Interruption::raise_if_interrupted() {
    for (auto* stored : {&error_, &progress_error_}) {
        if (!*stored) continue;
        py::error_already_set error = std::move(**stored);
        stored->reset();
        throw error;
    }
}

}  // namespace cellpost::python
