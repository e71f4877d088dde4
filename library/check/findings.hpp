// Findings of the check as data: what the check writes into its report,
// one record per finding, with the details the check knows. A caller that
// wants them hands the check a CheckObserver; the check then tells it of
// every finding, in report order.
#pragma once

#include <cstdint>
#include <string_view>

#include "check/check_catalog.hpp"
#include "measurement/pass_observer.hpp"

namespace cellpost {

// A field of a data line whose text changed under one command number.
struct FieldChange {
    int field = 0;  // 16 (command type) or 17 to 20 (parameters 1 to 4)
    std::string_view before;
    std::string_view after;
};

// One finding. The texts point into the check's buffers and are valid only
// during the call: copy what you keep.
struct Finding {
    CheckMessage kind = CheckMessage::wrong_field_count;
    // Physical line number as the report prints it; 0 for the closing
    // findings (counter difference, standard sequence).
    std::int64_t line = 0;

    // wrong_field_count: the number of fields the line has.
    int fields = 0;
    // command_unknown: field 16 as it stands in the line.
    std::string_view command_type;
    // command_invalid: the fields that differ from the previous data line of
    // the same command number, in field order.
    int change_count = 0;
    FieldChange changes[5];
    // data_missing: time of day (seconds since midnight) and time stamp of
    // the data line before the gap and of this one.
    std::uint32_t time_before = 0;
    std::uint32_t time_after = 0;
    std::int32_t stamp_before = 0;
    std::int32_t stamp_after = 0;
    // counter_difference_wrong, counter_difference_too_big: the error
    // counter of the first and of the last data line.
    std::int32_t counter_first = 0;
    std::int32_t counter_last = 0;
};

// The listener of a check's pass: its lines (see PassObserver) and its
// findings. A line's findings are told before checked_line() and after
// line() of that line; the closing findings after the last line.
class CheckObserver : public PassObserver {
public:
    virtual void finding(const Finding&) {}
};

// A stable name for each catalog entry, used in records and pages:
// "data_missing", "command_invalid", ...
std::string_view finding_kind_name(CheckMessage kind);

// The name of a field that a command change reports: "command type",
// "parameter 1" to "parameter 4", "field" for any other.
std::string_view changed_field_name(int field);

// Gap length in seconds from the two times of day: the step forward on the
// clock, across midnight when the clock went back.
inline std::uint32_t clock_step(std::uint32_t before, std::uint32_t after) {
    constexpr std::uint32_t day = 86400;
    if (after >= before) return after - before;
    return after + day >= before ? after + day - before : 0;
}

}  // namespace cellpost
