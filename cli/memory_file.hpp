// A write-only File that collects everything written to it in a string:
// the log lines of one file while several files run at once, appended to
// the log file in one piece when the file is done.
#pragma once

#include <string>

#include "support/file_system.hpp"

namespace cellpost::cli {

class MemoryFile final : public File {
public:
    explicit MemoryFile(std::string& out) : out_(out) {}
    std::int64_t read(void*, std::size_t) override { return -1; }
    bool write(const void* data, std::size_t n) override {
        out_.append(static_cast<const char*>(data), n);
        return true;
    }
    std::int64_t seek(std::int64_t) override { return -1; }
    bool sync() override { return true; }
    bool close() override { return true; }

private:
    std::string& out_;
};

}  // namespace cellpost::cli
