/*
 * Turns the check's numeric codes into fixed English text, one switch for the fields of a changed
 * command and one for the kinds of finding. Both functions keep no state and return views of
 * string literals, so a caller may hold on to the result, unlike the texts inside a Finding, which
 * expire after the call.
 */
#include "check/findings.hpp"

namespace cellpost {

std::string_view changed_field_name(int field) {
    switch (field) {
        // Parameter n sits in field 16 + n, so field 18 gives "parameter 2"; the numbers must
        // match those stored in FieldChange::field.
        case 16: return "command type";
        case 17: return "parameter 1";
        case 18: return "parameter 2";
        case 19: return "parameter 3";
        case 20: return "parameter 4";
        // Numbers outside 16 to 20, such as 15 or 21, still get a printable word instead of an
        // empty view.
        default: return "field";
    }
}

// Each string repeats its enumerator's spelling, but nothing ties the two together: renaming an
// enumerator leaves the text as it was, and a new one needs its own case here.
std::string_view finding_kind_name(CheckMessage kind) {
    switch (kind) {
        case CheckMessage::experiment_not_running: return "experiment_not_running";
        case CheckMessage::experiment_running: return "experiment_running";
        case CheckMessage::charger_status_low: return "charger_status_low";
        case CheckMessage::charger_status_high: return "charger_status_high";
        case CheckMessage::temperature_below_minus_20: return "temperature_below_minus_20";
        case CheckMessage::temperature_above_60: return "temperature_above_60";
        case CheckMessage::no_standard_sequence: return "no_standard_sequence";
        case CheckMessage::counter_difference_too_big: return "counter_difference_too_big";
        case CheckMessage::counter_difference_wrong: return "counter_difference_wrong";
        case CheckMessage::data_missing: return "data_missing";
        case CheckMessage::time_stamp_invalid: return "time_stamp_invalid";
        case CheckMessage::time_value_invalid: return "time_value_invalid";
        case CheckMessage::charged_when_discharged: return "charged_when_discharged";
        case CheckMessage::discharged_when_charged: return "discharged_when_charged";
        case CheckMessage::command_changed_in_place: return "command_changed_in_place";
        case CheckMessage::send_command_error_flag: return "send_command_error_flag";
        case CheckMessage::command_timeout_flag: return "command_timeout_flag";
        case CheckMessage::temperature_above_80: return "temperature_above_80";
        case CheckMessage::voltage_above_4_3: return "voltage_above_4_3";
        case CheckMessage::voltage_below_2_4: return "voltage_below_2_4";
        case CheckMessage::adc_too_many_conversions: return "adc_too_many_conversions";
        case CheckMessage::adc_too_few_conversions: return "adc_too_few_conversions";
        case CheckMessage::commands_skipped: return "commands_skipped";
        case CheckMessage::command_invalid: return "command_invalid";
        case CheckMessage::command_unknown: return "command_unknown";
        case CheckMessage::dac_out_of_range: return "dac_out_of_range";
        case CheckMessage::unit_range_exceeded: return "unit_range_exceeded";
        case CheckMessage::line_not_only_values: return "line_not_only_values";
        case CheckMessage::wrong_field_count: return "wrong_field_count";
        case CheckMessage::no_content_loaded: return "no_content_loaded";
    }
    // Reached only by a value that no case matches. With no default in the switch, compilers that
    // warn about unhandled enumerators can point out a forgotten entry, and this return keeps
    // control from running off the end of the function.
    return "unknown";
}

}  // namespace cellpost
