// The listener of a pass over a measurement file: a caller that gathers
// more from the lines an operation reads anyway, so that the file is read
// once for both. Every hook has a no-op default. A listener hears the same
// calls, in the same order, at every thread count: an operation that reads
// a file in ranges on threads either tells it at the merge, in file order,
// or reads the file in one pass for it (see each operation).
#pragma once

#include <cstdint>
#include <string_view>

#include "measurement/data_line.hpp"

namespace cellpost {

// A line as the check has read it: its view of a data line (with at least
// the commas of `checked_tap_commas` picked when it is well formed; null
// for a line the check does not read as a data line), and, for a
// well-formed data line whose fields 15 to 20 repeat those of the line the
// check compared it with, the time of day and the command type the check
// read.
struct CheckedLine {
    const DataLine* data = nullptr;
    bool repeated = false;  // time_of_day and command_type are set
    std::uint32_t time_of_day = 0;
    std::int32_t command_type = 0;
};

class PassObserver {
public:
    // Which of the line hooks an operation calls: none, line() before its
    // own work on each line, or (the check only) checked_line() after it.
    enum class Lines { none, read, checked };

    virtual ~PassObserver() = default;

    virtual Lines hears() const { return Lines::none; }
    // Every line the operation reads, in file order, numbered from the
    // file's first line, before the operation's work on it. `data` is the
    // operation's view of a data line, with at least the commas of
    // `tap_commas` picked when it is well formed; null for a line the
    // operation does not read as a data line.
    virtual void line(std::string_view, const DataLine*, std::int64_t) {}
    // Every line the check reads, in file order, after its own work on it
    // (see CheckedLine).
    virtual void checked_line(std::string_view, const CheckedLine&, std::int64_t) {}
};

}  // namespace cellpost
