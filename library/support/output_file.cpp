#include "support/output_file.hpp"

#include <cerrno>
#include <cstdio>

#include "support/file_system.hpp"

namespace cellpost {

namespace {

// Names tried for the new file before the creation gives up.
constexpr int temp_names = 100;

}  // namespace

TextWriter* OutputFile::create(std::size_t buffer_size) {
    discard();
    const FileSystem& fs = context_.fs();
    // A directory at the final name would only fail the move at the end.
    if (fs.kind(path_.c_str()) == EntryKind::directory) {
        errno = EISDIR;
        return nullptr;
    }
    for (int n = 1; n <= temp_names; ++n) {
        temp_ = path_ + ".part";
        if (n > 1) temp_ += std::to_string(n);
        const PendingFiles::Step step(context_.pending);
        errno = 0;
        FilePtr file = fs.create_new(temp_.c_str());
        if (file == nullptr) {
            const int error = errno;
            if (fs.exists(temp_.c_str())) continue;
            temp_.clear();
            errno = error;
            return nullptr;
        }
        // Registered only once created, in the same step: a name that
        // another process holds (its own "<name>.part") is never removed on
        // a signal here.
        pending_ = PendingFile(context_.pending, temp_);
        writer_ = std::make_unique<TextWriter>(std::move(file), buffer_size);
        if (writer_->failed()) {
            discard();
            errno = ENOMEM;
            return nullptr;
        }
        return writer_.get();
    }
    temp_.clear();
    errno = EEXIST;
    return nullptr;
}

bool OutputFile::commit() {
    if (writer_ == nullptr) return false;
    if (!writer_->close()) {
        error_ = writer_->error();
        discard();
        return false;
    }
    if (!move_into_place()) {
        error_ = errno;
        discard();
        return false;
    }
    return true;
}

bool OutputFile::keep() {
    if (writer_ == nullptr) return false;
    writer_->close();
    if (!move_into_place()) {
        discard();
        return false;
    }
    return true;
}

bool OutputFile::move_into_place() {
    // The complete file leaves the registry in the step that gives it its
    // name, so that a signal never removes it under that name.
    const PendingFiles::Step step(context_.pending);
    errno = 0;
    if (!context_.fs().rename_replace(temp_.c_str(), path_.c_str())) return false;
    writer_.reset();
    temp_.clear();
    pending_.release();
    return true;
}

void OutputFile::discard() {
    if (writer_ != nullptr) writer_->close();
    writer_.reset();
    // The context is used only while a new file is there to remove: a
    // committed output may outlive it.
    if (!temp_.empty()) {
        const PendingFiles::Step step(context_.pending);
        context_.fs().remove(temp_.c_str());
        pending_.release();
    }
    temp_.clear();
    pending_.release();
}

}  // namespace cellpost
