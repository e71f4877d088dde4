// A write-only File that appends everything written to it to a string: a
// log stream held in memory, e.g. the log lines of one file while several
// files run at once, or what a test wants to compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/file_system.hpp"

namespace cellpost {

class StringFile final : public File {
public:
    explicit StringFile(std::string& out) : out_(out) {}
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

}  // namespace cellpost
