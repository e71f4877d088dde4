// Shared parts of the fuzz targets that run the library's operations on
// arbitrary file contents: a scratch directory of the process, whole-file
// reads and writes, and a plain reading of lines and fields that the
// targets' properties are stated in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/reference_conversions.hpp"
#include "support/context.hpp"

namespace cellpost::fuzzing {

// Stops at a property that does not hold, naming the line of the target
// that states it.
inline void require(bool condition, int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "property at line %d does not hold\n", line);
    __builtin_trap();
}

// One directory for the whole run of the process, removed at its end. Every
// input starts with it emptied.
class Scratch {
public:
    Scratch() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("cellpost-fuzz-" + std::to_string(random()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Empties the directory and writes `bytes` as its one file "cell.csv";
    // returns that file's path.
    std::string start(std::string_view bytes) {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
        const std::string file = (path_ / "cell.csv").string();
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        require(static_cast<bool>(out));
        return file;
    }

    const std::filesystem::path& path() const { return path_; }

    // Names of the directory's entries, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::filesystem::path path_;
};

inline Scratch& scratch() {
    static Scratch directory;
    return directory;
}

inline bool entry_exists(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A context with the console silenced and the reader's sizes taken from two
// bytes of the input, so that lines cross reads and meet the line limit.
inline Context small_context(std::uint8_t read_byte, std::uint8_t line_byte) {
    Context context;
    context.console = nullptr;
    context.keyboard = nullptr;
    context.read_size = 1 + read_byte % 96;
    context.max_line = 8 + line_byte % 248;
    return context;
}

// The complete lines of `text`, each with its LF; the text after the last
// LF is not among them.
inline std::vector<std::string_view> complete_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    for (std::size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', begin)) {
        lines.push_back(text.substr(begin, lf + 1 - begin));
        begin = lf + 1;
    }
    return lines;
}

inline std::string_view tail_of(std::string_view text) {
    const std::size_t lf = text.rfind('\n');
    return lf == std::string_view::npos ? text : text.substr(lf + 1);
}

// A line without its LF and the one CR before it.
inline std::string_view content_of(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

inline bool starts_with_digit(std::string_view line) {
    return !line.empty() && line.front() >= '0' && line.front() <= '9';
}

// Every comma-separated field of `text`.
inline std::vector<std::string_view> fields_of(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = text.find(',', begin);
        if (comma == std::string_view::npos) {
            fields.push_back(text.substr(begin));
            return fields;
        }
        fields.push_back(text.substr(begin, comma - begin));
        begin = comma + 1;
    }
}

using cellpost::testing::reference_int32;

}  // namespace cellpost::fuzzing
