// A measurement file larger than 4 GiB, with more than 2^31 lines before
// its data, checked, split and repaired in this process. The outputs must
// be those of the data alone, with 64-bit line numbers and sizes, and the
// peak resident memory must not grow with the file.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/statvfs.h>
#endif

#include "check/check_file.hpp"
#include "common/test_support.hpp"
#include "driver/check_and_extract.hpp"
#include "export/extract_segments.hpp"
#include "generator.hpp"
#include "repair/repair_file.hpp"
#include "support/string_file.hpp"
#include "support/text_writer.hpp"

namespace cellpost {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDirectory;

constexpr std::int64_t block_size = std::int64_t{1} << 20;
// Empty lines before the data: more than a 32-bit signed line number holds.
constexpr std::int64_t blank_lines = (std::int64_t{1} << 31) + (std::int64_t{1} << 20);
static_assert(blank_lines > INT32_MAX);
// Then lines of 64 KiB that are not data lines, until the file is above
// 4 GiB.
constexpr std::int64_t filler_line = std::int64_t{1} << 16;
constexpr std::int64_t least_size = (std::int64_t{1} << 32) + (std::int64_t{1} << 24);

std::string generated_experiment() {
    generator::Options options;
    options.seed = 7;
    options.lines = 2000;
    options.faults = true;
    return generator::generate(options);
}

std::string filler_block() {
    std::string line(static_cast<std::size_t>(filler_line), 'x');
    line.front() = '#';
    line.back() = '\n';
    std::string block;
    while (static_cast<std::int64_t>(block.size()) < block_size) block += line;
    return block;
}

struct Layout {
    std::int64_t blanks;
    std::int64_t filler_blocks;
    std::int64_t prefix_bytes() const { return blanks + filler_blocks * block_size; }
    std::int64_t prefix_lines() const { return blanks + filler_blocks * (block_size / filler_line); }
};

// Writes the prefix of `layout` and then `data` through one 1 MiB block.
bool write_measurement_file(const std::string& path, const Layout& layout, std::string_view data) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (out == nullptr) return false;
    const std::string blanks(static_cast<std::size_t>(block_size), '\n');
    for (std::int64_t left = layout.blanks; left > 0; left -= block_size) {
        const std::size_t n = static_cast<std::size_t>(left < block_size ? left : block_size);
        if (std::fwrite(blanks.data(), 1, n, out.get()) != n) return false;
    }
    const std::string filler = filler_block();
    for (std::int64_t i = 0; i < layout.filler_blocks; ++i) {
        if (std::fwrite(filler.data(), 1, filler.size(), out.get()) != filler.size()) return false;
    }
    return std::fwrite(data.data(), 1, data.size(), out.get()) == data.size() &&
           std::fclose(out.release()) == 0;
}

// True when the file holds the prefix of `layout` followed by `data`.
bool holds(const std::string& path, const Layout& layout, std::string_view data) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (in == nullptr) return false;
    std::string block(static_cast<std::size_t>(block_size), '\0');
    const std::string blanks(static_cast<std::size_t>(block_size), '\n');
    for (std::int64_t left = layout.blanks; left > 0; left -= block_size) {
        const std::size_t n = static_cast<std::size_t>(left < block_size ? left : block_size);
        if (std::fread(block.data(), 1, n, in.get()) != n || block.compare(0, n, blanks, 0, n) != 0) return false;
    }
    const std::string filler = filler_block();
    for (std::int64_t i = 0; i < layout.filler_blocks; ++i) {
        if (std::fread(block.data(), 1, block.size(), in.get()) != block.size() || block != filler) return false;
    }
    std::string rest(data.size() + 1, '\0');
    return std::fread(rest.data(), 1, rest.size(), in.get()) == data.size() &&
           std::string_view(rest.data(), data.size()) == data;
}

// The report of the data alone with every line number moved on by `shift`.
std::string shifted_report(const std::string& report, std::int64_t shift) {
    std::string out;
    std::size_t pos = 0;
    const std::string marker = "(Line ";
    for (std::size_t at = report.find(marker); at != std::string::npos; at = report.find(marker, pos)) {
        at += marker.size();
        out.append(report, pos, at - pos);
        const std::size_t end = report.find(')', at);
        out += std::to_string(std::stoll(report.substr(at, end - at)) + shift);
        pos = end;
    }
    out.append(report, pos, std::string::npos);
    return out;
}

#if !defined(_WIN32)
std::int64_t peak_resident_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
#if defined(__APPLE__)
    return usage.ru_maxrss / 1024;
#else
    return usage.ru_maxrss;
#endif
}

std::int64_t free_bytes(const fs::path& directory) {
    struct statvfs vfs {};
    if (statvfs(directory.c_str(), &vfs) != 0) return -1;
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}
#endif

// What the three operations leave for one measurement file.
struct Outputs {
    int findings = 0;
    int position = 0;
    std::string log;
    std::string report;
    std::vector<std::string> segments;
    std::string repaired;
};

Outputs run_operations(const fs::path& directory, const Context& context, bool read_repaired) {
    Outputs outputs;
    const std::string path = (directory / "cell.csv").string();
    {
        TextWriter log(std::make_unique<StringFile>(outputs.log));
        outputs.findings = check_and_extract(&log, path.c_str(), 'f', &outputs.position, context);
        EXPECT_EQ(extract_segments(&log, path.c_str(), outputs.position, 'l', context), 0);
        EXPECT_EQ(repair_file(&log, path.c_str(), context), 0);
    }
    outputs.report = read_file(directory / "Log_files" / "cell_errors.log");
    for (int n = 1; n <= export_window; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "cell_segment_%03d.csv", n);
        const fs::path segment = directory / "Data_exported" / "cell_data_exported" / name;
        if (!fs::exists(segment)) break;
        outputs.segments.push_back(read_file(segment));
    }
    if (read_repaired) outputs.repaired = read_file(path);
    return outputs;
}

TEST(LargeFile, AFileAboveFourGibIsCheckedSplitAndRepairedInFlatMemory) {
#if defined(_WIN32)
    GTEST_SKIP() << "peak memory and free space are read with POSIX calls";
#else
    ScratchDirectory scratch;
    const fs::path reference = scratch.path() / "reference";
    const fs::path medium = scratch.path() / "medium";
    const fs::path large = scratch.path() / "large";
    fs::create_directories(reference);
    fs::create_directories(medium);
    fs::create_directories(large);

    const std::string data = generated_experiment();
    Layout big{blank_lines, 0};
    while (big.prefix_bytes() + static_cast<std::int64_t>(data.size()) <= least_size) ++big.filler_blocks;
    const std::int64_t size = big.prefix_bytes() + static_cast<std::int64_t>(data.size());
    // The file, the repair's copy of it, and some room for the rest.
    const std::int64_t needed = 2 * size + (std::int64_t{256} << 20);
    const std::int64_t available = free_bytes(scratch.path());
    if (available < needed) {
        GTEST_SKIP() << "needs " << needed / (1 << 20) << " MiB free in " << scratch.path().string()
                     << " for a file of " << size << " bytes and its repaired copy; "
                     << available / (1 << 20) << " MiB are free";
    }

    const Context context = testing::quiet_context();
    // The data alone gives the expected outputs; a file of the same shape at
    // a few MiB fills every buffer of the operations before the peak is
    // taken.
    testing::write_file(reference / "cell.csv", data);
    const Outputs expected = run_operations(reference, context, true);
    ASSERT_GT(expected.findings, 0);
    ASSERT_GT(expected.position, 0);
    ASSERT_FALSE(expected.segments.empty());
    ASSERT_NE(expected.repaired, data);
    ASSERT_TRUE(write_measurement_file((medium / "cell.csv").string(), Layout{block_size * 2, 4}, data));
    run_operations(medium, context, false);
    const std::int64_t peak_before = peak_resident_kib();

    const std::string path = (large / "cell.csv").string();
    ASSERT_TRUE(write_measurement_file(path, big, data));
    ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(path)), size);
    const Outputs outputs = run_operations(large, context, false);
    const std::int64_t peak_after = peak_resident_kib();

    EXPECT_EQ(outputs.findings, expected.findings);
    EXPECT_EQ(outputs.position, expected.position);
    EXPECT_NE(outputs.log.find("has size: " + std::to_string(size) + " B"), std::string::npos) << outputs.log;
    EXPECT_EQ(outputs.report, shifted_report(expected.report, big.prefix_lines()));
    EXPECT_EQ(outputs.segments, expected.segments);
    EXPECT_TRUE(holds(path, big, expected.repaired));
    std::printf("peak resident memory: %lld KiB before the large file, %lld KiB after it\n",
                static_cast<long long>(peak_before), static_cast<long long>(peak_after));
    // The operations' windows and buffers are a few MiB, whatever the size.
    EXPECT_LE(peak_after - peak_before, 16 * 1024)
        << "peak resident memory grew from " << peak_before << " KiB to " << peak_after << " KiB";
#endif
}

}  // namespace
}  // namespace cellpost
