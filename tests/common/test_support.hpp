// Helpers shared by the tests: a scratch directory per test, whole-file
// reads and writes, a fixed clock, and a builder for measurement lines.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "support/context.hpp"

namespace cellpost::testing {

// Names in the tests are UTF-8, as the library takes them on every
// platform. A path made straight from a narrow string would read it in the
// C runtime's code page on Windows; these conversions say UTF-8 explicitly.
inline std::filesystem::path utf8_path(std::string_view name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}
inline std::string utf8_string(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

// A fresh directory for one test, removed with everything in it afterwards.
class ScratchDirectory {
public:
    ScratchDirectory() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "cellpost-";
        if (info != nullptr) name += std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            if (c == '/' || c == '\\') c = '_';
        }
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The UTF-8 path of `name` (UTF-8) in the directory.
    std::string operator/(std::string_view name) const { return utf8_string(path_ / utf8_path(name)); }

private:
    std::filesystem::path path_;
};

#if defined(_WIN32)
inline constexpr bool windows = true;
#else
inline constexpr bool windows = false;
#endif

// A relative or absolute path with the platform's separator throughout, as
// the tool shows the paths it joins.
inline std::string native(std::string path) {
    if (windows) {
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
    }
    return path;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same for a UTF-8 path.
inline std::string read_file(const std::string& path) { return read_file(utf8_path(path)); }
inline std::string read_file(const char* path) { return read_file(utf8_path(path)); }
inline void write_file(const std::string& path, std::string_view bytes) { write_file(utf8_path(path), bytes); }
inline void write_file(const char* path, std::string_view bytes) { write_file(utf8_path(path), bytes); }

// "\n" -> "\r\n", for expected texts of files the system writes.
inline std::string crlf(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A clock stopped at 2024/05/17 03:41:07 PM, or at a time the test sets.
struct FixedClock {
    static inline std::tm now = [] {
        std::tm t{};
        t.tm_year = 2024 - 1900;
        t.tm_mon = 4;
        t.tm_mday = 17;
        t.tm_hour = 15;
        t.tm_min = 41;
        t.tm_sec = 7;
        return t;
    }();
    static bool read(std::tm& out) {
        out = now;
        return true;
    }
};

// The fixed clock's time as the log and the report write it, and the
// bracketed stamp that begins every log line.
inline constexpr std::string_view fixed_stamp = "2024/05/17 03:41:07 PM";
inline constexpr std::string_view log_stamp = "[2024/05/17 03:41:07 PM]: ";

// Changes the current directory for the life of the object.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::filesystem::path& path)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~CurrentDirectory() { std::filesystem::current_path(previous_); }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

// A context with the fixed clock and the console silenced.
inline Context quiet_context() {
    Context context;
    context.console = nullptr;
    context.clock = &FixedClock::read;
    return context;
}

// Builds measurement lines of 25 fields. Each setter names a field by its
// number; text() joins them with commas and appends the line end.
class Line {
public:
    Line() {
        fields_ = {"12:00:00", "1000", "0", "0", "0", "0",   "1.5", "3.7", "25.0", "0", "0", "0", "100",
                   "0",        "1",    "2", "0", "1", "250", "0",   "0",   "0",    "0", "0", "0"};
    }
    Line& time(std::string v) { return set(1, std::move(v)); }
    Line& stamp(std::int64_t v) { return set(2, std::to_string(v)); }
    Line& number(std::int64_t v) { return set(15, std::to_string(v)); }
    Line& type(std::int64_t v) { return set(16, std::to_string(v)); }
    Line& parameters(std::string p1, std::string p2, std::string p3, std::string p4) {
        set(17, std::move(p1));
        set(18, std::move(p2));
        set(19, std::move(p3));
        return set(20, std::move(p4));
    }
    Line& errors(std::int64_t v) { return set(24, std::to_string(v)); }
    Line& set(int field, std::string v) {
        fields_[static_cast<std::size_t>(field - 1)] = std::move(v);
        return *this;
    }
    // The line without its line end.
    std::string content() const {
        std::string out;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i > 0) out += ',';
            out += fields_[i];
        }
        return out;
    }
    std::string text(std::string_view line_end = "\r\n") const { return content() + std::string(line_end); }

private:
    std::array<std::string, 25> fields_;
};

}  // namespace cellpost::testing
