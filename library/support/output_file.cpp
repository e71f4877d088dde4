#include "support/output_file.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "support/file_system.hpp"

namespace cellpost {

namespace {

// Names tried for the new file before the creation gives up.
constexpr int temp_names = 100;

}  // namespace

EntryKind OutputFile::final_kind() const {
    return directory_ != nullptr ? directory_->kind(name_.c_str()) : context_.fs().kind(path_.c_str());
}

void OutputFile::name_temp(int n) {
    const std::string suffix = n > 1 ? ".part" + std::to_string(n) : std::string(".part");
    temp_ = path_ + suffix;
    if (directory_ != nullptr) temp_name_ = name_ + suffix;
}

FilePtr OutputFile::create_temp() const {
    return directory_ != nullptr ? directory_->create_new(temp_name_.c_str())
                                 : context_.fs().create_new(temp_.c_str());
}

bool OutputFile::temp_exists() const {
    return directory_ != nullptr ? directory_->exists(temp_name_.c_str())
                                 : context_.fs().exists(temp_.c_str());
}

void OutputFile::remove_temp() const {
    if (directory_ != nullptr) {
        directory_->remove(temp_name_.c_str());
    } else {
        context_.fs().remove(temp_.c_str());
    }
}

TextWriter* OutputFile::create(std::size_t buffer_size) {
    discard();
    // A directory at the final name would only fail the move at the end.
    if (final_kind() == EntryKind::directory) {
        errno = EISDIR;
        return nullptr;
    }
    for (int n = 1; n <= temp_names; ++n) {
        name_temp(n);
        const PendingFiles::Step step(context_.pending);
        errno = 0;
        FilePtr file = create_temp();
        if (file == nullptr) {
            const int error = errno;
            if (temp_exists()) continue;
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

bool OutputFile::close_unmoved() {
    if (writer_ == nullptr) return closed_;
    if (!writer_->close()) {
        error_ = writer_->error();
        discard();
        return false;
    }
    writer_.reset();
    closed_ = true;
    return true;
}

bool OutputFile::commit() {
    if (!close_unmoved()) return false;
    if (!move_into_place()) {
        error_ = errno;
        discard();
        return false;
    }
    return true;
}

bool OutputFile::commit_as(std::string name, std::string path) {
    name_ = std::move(name);
    path_ = std::move(path);
    return commit();
}

bool OutputFile::move_into_place() {
    // The complete file leaves the registry in the step that gives it its
    // name, so that a signal never removes it under that name.
    const PendingFiles::Step step(context_.pending);
    errno = 0;
    const bool moved = directory_ != nullptr ? directory_->rename_replace(temp_name_.c_str(), name_.c_str())
                                             : context_.fs().rename_replace(temp_.c_str(), path_.c_str());
    if (!moved) return false;
    writer_.reset();
    closed_ = false;
    temp_.clear();
    pending_.release();
    return true;
}

void OutputFile::discard() {
    if (writer_ != nullptr) writer_->close();
    writer_.reset();
    closed_ = false;
    // The context is used only while a new file is there to remove: a
    // committed output may outlive it.
    if (!temp_.empty()) {
        const PendingFiles::Step step(context_.pending);
        remove_temp();
        pending_.release();
    }
    temp_.clear();
    pending_.release();
}

TextWriter* NamedOutput::open() {
    const FileSystem& fs = output_.file_system();
    const char* const path = path_.c_str();
    const EntryKind kind = fs.kind(path);
    // A missing name that exists is a dangling link.
    const bool own_file = kind == EntryKind::missing ? !fs.exists(path)
                                                     : kind == EntryKind::regular && fs.single_name(path);
    const bool direct = kind == EntryKind::other || (in_place_ && own_file);
    if (direct) {
        direct_ = TextWriter::create(fs, path);
        writer_ = direct_.get();
    } else {
        writer_ = output_.create();
    }
    return writer_;
}

bool NamedOutput::close() {
    if (writer_ == nullptr) return false;
    writer_ = nullptr;
    if (direct_ != nullptr) return direct_->close();
    return output_.commit();
}

bool write_output(const Context& context, const std::string& path, std::string_view content, OutputBytes bytes) {
    OutputFile output(context, path);
    TextWriter* const out = output.create();
    if (out == nullptr) return false;
    if (bytes == OutputBytes::text) {
        out->write(content);
    } else {
        out->write_raw(content);
    }
    if (output.commit()) return true;
    errno = output.error();
    return false;
}

}  // namespace cellpost
