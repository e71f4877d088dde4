// The parts of the native file system that read the same on every platform.
// The platform calls live in file_system_posix.cpp and file_system_windows.cpp;
// the build compiles exactly one of them.
#include "support/file_system.hpp"

#include <utility>

#include "support/paths.hpp"

namespace cellpost {

namespace {

class PathDirectory final : public Directory {
public:
    PathDirectory(const FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}

    FilePtr create_new(const char* name) const override { return fs_.create_new(entry(name).c_str()); }
    bool rename_replace(const char* from, const char* to) const override {
        return fs_.rename_replace(entry(from).c_str(), entry(to).c_str());
    }
    bool remove(const char* name) const override { return fs_.remove(entry(name).c_str()); }
    bool remove_regular_file(const char* name) const override {
        const std::string path = entry(name);
        // A link resolves to another path.
        const bool regular = fs_.kind(path.c_str()) == EntryKind::regular && fs_.resolve_links(path.c_str()) == path;
        return regular && fs_.remove(path.c_str());
    }
    bool exists(const char* name) const override { return fs_.exists(entry(name).c_str()); }
    EntryKind kind(const char* name) const override { return fs_.kind(entry(name).c_str()); }
    bool list(const std::function<bool(const DirectoryEntry&)>& visit) const override {
        return fs_.list_directory(path_.c_str(), visit);
    }

private:
    std::string entry(const char* name) const {
        std::string path = path_;
        append_component(path, name);
        return path;
    }

    const FileSystem& fs_;
    std::string path_;
};

}  // namespace

DirectoryPtr directory_by_path(const FileSystem& fs, std::string path) {
    return std::make_unique<PathDirectory>(fs, std::move(path));
}

const FileSystem& native_file_system() {
    static const FileSystem files;
    return files;
}

}  // namespace cellpost
