// An output file that is never written through an existing entry and never
// left half-written under its name.
//
// The content goes into a new file beside the final name ("<name>.part", or
// "<name>.partN" when that exists), created so that it cannot be any file
// that exists already, and registered as pending, once created, while it is
// written.
// commit() moves it to the final name in one rename, which replaces
// whatever entry stood there (a file, a symbolic link, another file's hard
// link) as an entry: the file that such a link names is never touched.
// Until then, and after any failure, the final name keeps what it had.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "support/context.hpp"
#include "support/pending_files.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

class OutputFile {
public:
    OutputFile(const Context& context, std::string path) : context_(context), path_(std::move(path)) {}
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the new file; null when it cannot (errno tells why: EISDIR
    // when the final name is a directory). The writer belongs to this
    // object.
    TextWriter* create(std::size_t buffer_size = TextWriter::default_buffer_size);
    // Closes the new file and moves it to the final name. False when a
    // write, the close or the move failed; the new file is then removed and
    // the final name keeps what it had. The writer's error() tells why.
    bool commit();
    // Closes the new file, whatever its writes gave, and moves what it
    // holds to the final name: the part of an output that a failed
    // operation wrote. False when there was none or the move failed (the
    // new file is then removed).
    bool keep();
    // Closes and removes the new file, if any.
    void discard();

    const std::string& path() const { return path_; }
    // The writer's reason of a failed commit (errno), 0 when none.
    int error() const { return error_; }

private:
    // Renames the closed new file to the final name and lets go of it;
    // false (errno tells why) when the rename failed.
    bool move_into_place();

    const Context& context_;
    std::string path_;
    std::string temp_;
    std::unique_ptr<TextWriter> writer_;
    PendingFile pending_;
    int error_ = 0;
};

}  // namespace cellpost
