// The fixed texts of the check report.
//
// Line messages share one form of 73 bytes: an 11-byte label column
// ("Info:", "Warning:" or "Error:" padded with blanks), a 56-byte text column
// (left-aligned, padded with blanks) and "(Line ", after which the report
// writes the line number and ")\n". The degree sign is the single byte 0xB0.
// Closing messages carry no line number; the no-content text ends in its own
// CR LF. The table holds every entry, also those that no rule writes; the
// checks at the end of this header prove the widths at compile time.
#pragma once

#include <cstddef>
#include <string_view>

namespace cellpost {

// The values are indexes into check_catalog, so they must start at 0 and have no gaps. A new
// message needs its table entry at the same position, and the entry count asserted at the end of
// this header has to be raised with it.
enum class CheckMessage {
    experiment_not_running,
    experiment_running,
    charger_status_low,
    charger_status_high,
    temperature_below_minus_20,
    temperature_above_60,
    no_standard_sequence,
    counter_difference_too_big,
    counter_difference_wrong,
    data_missing,
    time_stamp_invalid,
    time_value_invalid,
    charged_when_discharged,
    discharged_when_charged,
    command_changed_in_place,
    send_command_error_flag,
    command_timeout_flag,
    temperature_above_80,
    voltage_above_4_3,
    voltage_below_2_4,
    adc_too_many_conversions,
    adc_too_few_conversions,
    commands_skipped,
    command_invalid,
    command_unknown,
    dac_out_of_range,
    unit_range_exceeded,
    line_not_only_values,
    wrong_field_count,
    no_content_loaded,
};

// Selects the shape that entries_ok() demands of a text. The check's writing functions do not look
// at it: finding() appends a line number and closing_finding() a line end to whatever text they
// are given, so the caller must pick the one that suits the message.
enum class MessageKind {
    line,     // followed by the line number and ")\n"
    closing,  // no line number, followed by "\n"
    failure,  // a failure text with its own line end
};

struct CatalogEntry {
    // Repeats the entry's position in the table, which lets ids_in_order() prove that lookup by
    // index finds the right text.
    CheckMessage id;
    MessageKind kind;
    std::string_view text;
};

// The sum of the label column, the text column and the 6 bytes of "(Line ": 11 + 56 + 6 = 73.
inline constexpr std::size_t line_message_length = 73;
// The longest label, "Warning:", takes 8 bytes and so is followed by 3 blanks.
inline constexpr std::size_t label_column_width = 11;
// The last byte must be a blank, so a message has at most 55 bytes; the one about charging a
// discharged battery uses them all.
inline constexpr std::size_t text_column_width = 56;

// clang-format off
inline constexpr CatalogEntry check_catalog[] = {
    {CheckMessage::experiment_not_running, MessageKind::line, "Info:      Experiment is not running.                              (Line "},
    {CheckMessage::experiment_running, MessageKind::line, "Info:      Experiment is running.                                  (Line "},
    {CheckMessage::charger_status_low, MessageKind::line, "Info:      STM32: Status pin of MCP73843 charger is low.           (Line "},
    {CheckMessage::charger_status_high, MessageKind::line, "Info:      STM32: Status pin of MCP73843 charger is high.          (Line "},
    {CheckMessage::temperature_below_minus_20, MessageKind::line, "Warning:   Tbatt is lower than -20 \xB0" "C.                             (Line "},
    {CheckMessage::temperature_above_60, MessageKind::line, "Warning:   Tbatt is higher than 60 \xB0" "C.                             (Line "},
    {CheckMessage::no_standard_sequence, MessageKind::closing, "Error:     No standard segment sequence was found."},
    {CheckMessage::counter_difference_too_big, MessageKind::closing, "Error:     Value of difference of error counter is too big."},
    {CheckMessage::counter_difference_wrong, MessageKind::closing, "Error:     Wrong value of difference of error counter."},
    {CheckMessage::data_missing, MessageKind::line, "Error:     Some data are missing.                                  (Line "},
    {CheckMessage::time_stamp_invalid, MessageKind::line, "Error:     Time stamp value is unvalid.                            (Line "},
    {CheckMessage::time_value_invalid, MessageKind::line, "Error:     Time value is unvalid.                                  (Line "},
    {CheckMessage::charged_when_discharged, MessageKind::line, "Error:     The battery could not be charged when it is discharged. (Line "},
    {CheckMessage::discharged_when_charged, MessageKind::line, "Error:     The battery could not be discharged when it is charged. (Line "},
    {CheckMessage::command_changed_in_place, MessageKind::line, "Error:     Command was changed without stepping onto next command. (Line "},
    {CheckMessage::send_command_error_flag, MessageKind::line, "Error:     Qdx:   Send Command Error Counter Flag.                 (Line "},
    {CheckMessage::command_timeout_flag, MessageKind::line, "Error:     Qdx:   Command Timeout Error Flag.                      (Line "},
    {CheckMessage::temperature_above_80, MessageKind::line, "Error:     STM32: Tbatt is higher than 80.0 \xB0" "C.                    (Line "},
    {CheckMessage::voltage_above_4_3, MessageKind::line, "Error:     STM32: Vbatt is higher than 4.3 V.                      (Line "},
    {CheckMessage::voltage_below_2_4, MessageKind::line, "Error:     STM32: Vbatt is lower than 2.4 V.                       (Line "},
    {CheckMessage::adc_too_many_conversions, MessageKind::line, "Error:     STM32: ADC too many conversions (TIM1 error).           (Line "},
    {CheckMessage::adc_too_few_conversions, MessageKind::line, "Error:     STM32: ADC too little conversions (ADC error).          (Line "},
    {CheckMessage::commands_skipped, MessageKind::line, "Error:     Some command(s) were skipped.                           (Line "},
    {CheckMessage::command_invalid, MessageKind::line, "Error:     Command is unvalid.                                     (Line "},
    {CheckMessage::command_unknown, MessageKind::line, "Error:     The command is unknown.                                 (Line "},
    {CheckMessage::dac_out_of_range, MessageKind::line, "Error:     The DAC value is out of range <0;4095>.                 (Line "},
    {CheckMessage::unit_range_exceeded, MessageKind::line, "Error:     The value that has range <0;1> is out of range.         (Line "},
    {CheckMessage::line_not_only_values, MessageKind::line, "Error:     Line does not contain only values.                      (Line "},
    {CheckMessage::wrong_field_count, MessageKind::line, "Error:     Line does not contain correct number of parameters.     (Line "},
    {CheckMessage::no_content_loaded, MessageKind::failure, "Error:     No content was loaded.\r\n"},
};
// clang-format on

inline constexpr std::size_t check_catalog_size = sizeof check_catalog / sizeof check_catalog[0];

// Indexes the table directly, with no search and no bounds check, so `id` must be one of the
// enumerators. For example, experiment_running has the value 1 and selects the second entry.
constexpr const CatalogEntry& catalog_entry(CheckMessage id) {
    return check_catalog[static_cast<std::size_t>(id)];
}

// The catalog text of `id`. Every text is a NUL-terminated literal.
constexpr std::string_view catalog_text(CheckMessage id) { return catalog_entry(id).text; }

// The other fixed texts of the report, the unused ones included.
inline constexpr std::string_view line_message_end = ")\n";
// The check hands this to printf through data(), as it does total_errors_label and
// line_message_end, so these must stay whole NUL-terminated literals and not become views of part
// of a text.
inline constexpr std::string_view full_control_header = "Full control.";
inline constexpr std::string_view lite_control_header = "Lite control.";
inline constexpr std::string_view total_errors_label = "Total errors: ";
inline constexpr std::string_view total_warnings_label = "Total warnings: ";
inline constexpr std::string_view unspecified_error_text = "Unspecified error.";
// The path goes between this and missing_file_suffix; the blanks around it belong to the two
// texts.
inline constexpr std::string_view missing_file_prefix = "Error: File ";
inline constexpr std::string_view missing_file_suffix = " does not exists.\r\n";
inline constexpr std::string_view stdin_error_text = "Error: Error of stdin.\r\n";
// The two literals join into one line of dashes, whose length is asserted at the end of this
// header.
inline constexpr std::string_view report_rule =
    "-----------------------------------------------------------------------------------------------"
    "--------------------";
inline constexpr std::string_view segment_type_letters = "RDC";

namespace catalog_checks {

// Compares each entry's id with its index. If the entries for 3 and 4 were swapped, the one at
// index 3 would hold id 4 and the build would stop.
constexpr bool ids_in_order() {
    for (std::size_t i = 0; i < check_catalog_size; ++i) {
        if (static_cast<std::size_t>(check_catalog[i].id) != i) return false;
    }
    return true;
}

// Both sides of the comparison are char, so '\xB0' matches whether char is signed or not; compared
// with the integer 0xB0, a signed char would never match.
constexpr std::size_t count_byte(std::string_view text, char byte) {
    std::size_t n = 0;
    for (const char c : text) n += c == byte ? 1 : 0;
    return n;
}

// Single-byte characters only: ASCII, plus 0xB0 for the degree sign.
constexpr bool single_byte_characters(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would slip past the comparison
        // below without this cast.
        const auto byte = static_cast<unsigned char>(c);
        // A degree sign written in UTF-8 is caught here: its first byte, 0xC2, is neither ASCII
        // nor 0xB0.
        if (byte >= 0x80 && byte != 0xB0) return false;
    }
    return true;
}

// Accepts one of the three labels followed by nothing but blanks up to byte 11. After "Error:",
// for instance, bytes 6 to 10 must be blank.
constexpr bool label_column_ok(std::string_view text) {
    const std::string_view label = text.substr(0, label_column_width);
    for (const std::string_view name :
         {std::string_view("Info:"), std::string_view("Warning:"), std::string_view("Error:")}) {
        if (label.substr(0, name.size()) != name) continue;
        for (std::size_t i = name.size(); i < label.size(); ++i) {
            if (label[i] != ' ') return false;
        }
        return true;
    }
    return false;
}

constexpr bool line_message_ok(std::string_view text) {
    // The size is tested first, which keeps the later positions within the text. The message must
    // start at byte 11 without a further blank, byte 66 must be blank, and "(Line " must fill
    // bytes 67 to 72.
    return text.size() == line_message_length && label_column_ok(text) && text[label_column_width] != ' ' &&
           text.substr(label_column_width + text_column_width) == "(Line " &&
           text[label_column_width + text_column_width - 1] == ' ';
}

// Tests the bytes and the label of each entry, then the shape for its kind. The test of the other
// kinds catches a line message entered under the wrong kind, which would otherwise escape the
// width check.
constexpr bool entries_ok() {
    for (const CatalogEntry& entry : check_catalog) {
        if (!single_byte_characters(entry.text) || !label_column_ok(entry.text)) return false;
        if (entry.kind == MessageKind::line && !line_message_ok(entry.text)) return false;
        if (entry.kind != MessageKind::line && entry.text.find("(Line ") != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Losing the last entry would leave the remaining ids in order, so ids_in_order() would still
// hold; the count catches it.
static_assert(check_catalog_size == 30);
static_assert(ids_in_order(), "catalog entries must be listed in the order of CheckMessage");
static_assert(entries_ok(), "every line message is 73 bytes: label, text column, \"(Line \"");
// Closing and failure texts have no common width, so their exact lengths are asserted one by one;
// a change of wording has to change the number too.
static_assert(catalog_text(CheckMessage::no_standard_sequence).size() == 50);
static_assert(catalog_text(CheckMessage::counter_difference_too_big).size() == 59);
static_assert(catalog_text(CheckMessage::counter_difference_wrong).size() == 54);
// 11 bytes of label column, 22 of message and the CR LF make 35.
static_assert(catalog_text(CheckMessage::no_content_loaded).size() == 35);
// In the table the literal is split after \xB0 because a hex escape takes in every hex digit that
// follows, and the "C" of the unit is one.
static_assert(count_byte(catalog_text(CheckMessage::temperature_below_minus_20), '\xB0') == 1);
static_assert(count_byte(catalog_text(CheckMessage::temperature_above_60), '\xB0') == 1);
static_assert(count_byte(catalog_text(CheckMessage::temperature_above_80), '\xB0') == 1);
// Both tests are needed: the size alone would allow another character in the rule, the count alone
// extra characters besides the dashes.
static_assert(report_rule.size() == 115 && count_byte(report_rule, '-') == 115);

}  // namespace catalog_checks

}  // namespace cellpost
