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
#include <string_view>

#include "support/context.hpp"
#include "support/pending_files.hpp"
#include "support/text_writer.hpp"

namespace cellpost {

class OutputFile {
public:
    OutputFile(const Context& context, std::string path) : context_(context), path_(std::move(path)) {}
    // The output `name` in the open `directory`, whose path `path` is: the
    // new file is created and moved relative to the directory's handle, so
    // it lands in that directory whatever its path names meanwhile.
    OutputFile(const Context& context, const Directory& directory, std::string name, std::string path)
        : context_(context), path_(std::move(path)), directory_(&directory), name_(std::move(name)) {}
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
    // Closes the new file complete but leaves it under its new name, its
    // writer (and buffer) gone, until commit_as() or discard(). False when
    // a write or the close failed; the new file is then removed.
    bool close_unmoved();
    // commit() to `name` in the directory (whose path is `path`), or to
    // `path` without one, in place of the name the file was made for.
    bool commit_as(std::string name, std::string path);
    // Closes and removes the new file, if any.
    void discard();

    const std::string& path() const { return path_; }
    const FileSystem& file_system() const { return context_.fs(); }
    // The writer's reason of a failed commit (errno), 0 when none.
    int error() const { return error_; }

private:
    // Renames the closed new file to the final name and lets go of it;
    // false (errno tells why) when the rename failed.
    bool move_into_place();
    // The calls on the final name and on the new file `n`-th name, through
    // the directory when there is one.
    EntryKind final_kind() const;
    void name_temp(int n);
    FilePtr create_temp() const;
    bool temp_exists() const;
    void remove_temp() const;

    const Context& context_;
    std::string path_;
    const Directory* directory_ = nullptr;
    std::string name_;
    std::string temp_;
    std::string temp_name_;
    std::unique_ptr<TextWriter> writer_;
    // The new file was closed by close_unmoved() and waits to be moved.
    bool closed_ = false;
    PendingFile pending_;
    int error_ = 0;
};

// An output whose name the caller gives: a log, a findings file. A FIFO or
// a device at that name (a pipe that someone reads, the terminal) is
// written through, as asked. A regular file there that is a symbolic link
// or has another hard link (a measurement file, say) is never written
// through: the output goes into a new file that close() moves to the name,
// replacing the link. So does every other output, except that a log given
// `in_place` that is missing or a regular file of that one name is created
// or emptied and written in place, so that it can be followed while it
// grows.
class NamedOutput {
public:
    NamedOutput(const Context& context, std::string path, bool in_place)
        : output_(context, path), path_(std::move(path)), in_place_(in_place) {}
    NamedOutput(const NamedOutput&) = delete;
    NamedOutput& operator=(const NamedOutput&) = delete;

    // Opens the output; null when it cannot (errno tells why).
    TextWriter* open();
    TextWriter* writer() const { return writer_; }
    // Closes it; false when a write, the close or the move failed.
    bool close();

private:
    OutputFile output_;
    std::string path_;
    bool in_place_;
    std::unique_ptr<TextWriter> direct_;
    TextWriter* writer_ = nullptr;
};

// How write_output() stores its content: as TextWriter::write() (each "\n"
// as CR LF) or unchanged.
enum class OutputBytes { text, raw };

// Writes `content` as the whole of the output file at `path` through an
// OutputFile: the final name gets the complete file or keeps what it had.
// False (errno tells why) when the file could not be made.
bool write_output(const Context& context, const std::string& path, std::string_view content,
                  OutputBytes bytes = OutputBytes::text);

}  // namespace cellpost
