// cellpost-generate: writes a seeded, realistic measurement file.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "generator.hpp"

namespace {

constexpr const char* usage_text =
    "Usage: cellpost-generate [OPTIONS] OUTPUT\n"
    "\n"
    "Writes a measurement file of a simulated battery-cell experiment to OUTPUT\n"
    "('-' for standard output): a header line, then one CR LF line of 25 fields\n"
    "per sample. The programme runs the extra segments (C, D, C, D, ...), then the\n"
    "standard segment sequence CRDDDDDDDDDDCRRRDDDDDDDDDD and one last charge, so\n"
    "that the check finds the sequence at position K+1 and a split there writes\n"
    "27 segment files. Without --faults the check finds nothing.\n"
    "\n"
    "Size (the first one given counts; default --lines 10000):\n"
    "  --size BYTES           about BYTES: the last rest is stretched until the\n"
    "                         file reaches BYTES (suffixes k, M, G for powers of\n"
    "                         1000, Ki, Mi, Gi for powers of 1024)\n"
    "  --lines N              N data lines\n"
    "  --seconds N            N seconds of the experiment\n"
    "  A programme needs a few hundred lines at least; smaller requests get them.\n"
    "\n"
    "Content:\n"
    "  --seed N               random seed (default 1); the same seed and options\n"
    "                         give the same bytes everywhere\n"
    "  --sample-interval MS   milliseconds between samples, 1 to 1000 (default 1000)\n"
    "  --extra-segments K     K formation segments before the standard sequence\n"
    "                         (default 0)\n"
    "  --faults               add 3 changed parameter texts and 1 changed command\n"
    "                         type under their command numbers (the repair mends\n"
    "                         them; 2 findings each), 2 gaps of ten seconds and a\n"
    "                         jump of the error counter (1 finding each, kept)\n"
    "  --odd                  odd content, for testing what the operations make of\n"
    "                         any file: random command types, odd values, times\n"
    "                         and stamps (some above 2^31), lines of 24 or 26\n"
    "                         fields, notes, LF and CR CR LF line ends; the\n"
    "                         summary's predictions do not hold then\n"
    "\n"
    "Output:\n"
    "  --summary              after writing, print one line of key=value pairs:\n"
    "                         bytes, lines, data_lines, commands, segments,\n"
    "                         sequence_position, segment_files, findings,\n"
    "                         findings_after_repair, repaired_lines (to standard\n"
    "                         error when OUTPUT is '-')\n"
    "  -h, --help             print this help\n"
    "\n"
    "Exit status: 0 on success, 2 on a usage error, 1 when OUTPUT cannot be written.\n";

bool parse_count(const char* text, std::int64_t& out, bool allow_suffix) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || value < 0) return false;
    std::int64_t scale = 1;
    const std::string_view suffix(end);
    if (!suffix.empty()) {
        if (!allow_suffix) return false;
        if (suffix == "k" || suffix == "K") {
            scale = 1000;
        } else if (suffix == "M") {
            scale = 1000 * 1000;
        } else if (suffix == "G") {
            scale = 1000 * 1000 * 1000;
        } else if (suffix == "Ki") {
            scale = 1024;
        } else if (suffix == "Mi") {
            scale = 1024 * 1024;
        } else if (suffix == "Gi") {
            scale = 1024 * 1024 * 1024;
        } else {
            return false;
        }
    }
    if (value > INT64_MAX / scale) return false;
    out = value * scale;
    return true;
}

int usage_error(const char* what, const char* value) {
    std::fprintf(stderr, "cellpost-generate: %s%s%s\n", what, value != nullptr ? ": " : "",
                 value != nullptr ? value : "");
    std::fprintf(stderr, "Try 'cellpost-generate --help'.\n");
    return 2;
}

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr && file != stdout) std::fclose(file);
    }
};

}  // namespace

int main(int argc, char** argv) {
    cellpost::generator::Options options;
    const char* output = nullptr;
    bool summary = false;
    bool size_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        std::int64_t number = 0;
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (arg == "--odd") {
            options.odd = true;
        } else if (arg == "--faults") {
            options.faults = true;
        } else if (arg == "--summary") {
            summary = true;
        } else if (arg == "--seed") {
            if (!parse_count(value, number, false)) return usage_error("--seed needs a number", value);
            options.seed = static_cast<std::uint64_t>(number);
            ++i;
        } else if (arg == "--size" || arg == "--lines" || arg == "--seconds") {
            if (!parse_count(value, number, arg == "--size") || number == 0) {
                return usage_error("needs a count above 0", argv[i]);
            }
            ++i;
            if (size_given) continue;
            size_given = true;
            if (arg == "--size") options.bytes = number;
            if (arg == "--lines") options.lines = number;
            if (arg == "--seconds") options.seconds = number;
        } else if (arg == "--sample-interval") {
            if (!parse_count(value, number, false) || number < 1 || number > 1000) {
                return usage_error("--sample-interval needs 1 to 1000 ms", value);
            }
            options.sample_interval_ms = static_cast<std::uint32_t>(number);
            ++i;
        } else if (arg == "--extra-segments") {
            if (!parse_count(value, number, false) || number > 10000) {
                return usage_error("--extra-segments needs 0 to 10000", value);
            }
            options.extra_segments = static_cast<int>(number);
            ++i;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option", argv[i]);
        } else if (output == nullptr) {
            output = argv[i];
        } else {
            return usage_error("more than one output given", argv[i]);
        }
    }
    if (output == nullptr) return usage_error("no output given", nullptr);
    const std::string problem = cellpost::generator::validate(options);
    if (!problem.empty()) return usage_error(problem.c_str(), nullptr);

    const bool to_stdout = std::strcmp(output, "-") == 0;
    std::unique_ptr<std::FILE, FileCloser> file(to_stdout ? stdout : std::fopen(output, "wb"));
    if (file == nullptr) {
        std::fprintf(stderr, "cellpost-generate: cannot create %s: %s\n", output, std::strerror(errno));
        return 1;
    }
    cellpost::generator::Generator generator(options);
    constexpr std::size_t chunk = std::size_t{4} << 20;
    std::string buffer;
    buffer.reserve(chunk + 1024);
    bool ok = true;
    while (ok && generator.next(buffer)) {
        if (buffer.size() >= chunk) {
            ok = std::fwrite(buffer.data(), 1, buffer.size(), file.get()) == buffer.size();
            buffer.clear();
        }
    }
    if (ok && !buffer.empty()) ok = std::fwrite(buffer.data(), 1, buffer.size(), file.get()) == buffer.size();
    if (ok) ok = std::fflush(file.get()) == 0;
    if (!to_stdout) {
        std::FILE* raw = file.release();
        ok = std::fclose(raw) == 0 && ok;
    }
    if (!ok) {
        std::fprintf(stderr, "cellpost-generate: writing %s failed: %s\n", output, std::strerror(errno));
        return 1;
    }
    if (summary) {
        const auto& s = generator.summary();
        std::fprintf(to_stdout ? stderr : stdout,
                     "bytes=%" PRId64 " lines=%" PRId64 " data_lines=%" PRId64
                     " commands=%d segments=%d sequence_position=%d segment_files=%d findings=%d"
                     " findings_after_repair=%d repaired_lines=%d\n",
                     s.bytes, s.lines, s.data_lines, s.commands, s.segments, s.sequence_position,
                     s.segment_files, s.findings, s.findings_after_repair, s.repaired_lines);
    }
    return 0;
}
