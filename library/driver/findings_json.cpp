/*
 * Builds one finding's JSON object by appending straight to the caller's string, so many findings
 * can gather in one buffer. The keys shared by every kind come first, then a switch on the kind
 * adds its details through two small helpers, and the closing brace and line end follow.
 */
#include "driver/findings_json.hpp"

#include <cstdint>

#include "support/json_text.hpp"
#include "overview/overview_data.hpp"
#include "overview/overview_page.hpp"

namespace cellpost {

namespace {

// The leading comma means a member must already stand in the object; the key is written unescaped,
// so it must need no escaping.
void number(std::string& out, const char* key, long long value) {
    out += ", \"";
    out += key;
    out += "\": " + std::to_string(value);
}

void text(std::string& out, const char* key, std::string_view value) {
    out += ", \"";
    out += key;
    out += "\": ";
    append_json_string(out, value);
}

}  // namespace

void append_finding_json(std::string& out, std::string_view file, const Finding& f) {
    out += "{\"file\": ";
    append_json_string(out, file);
    out += ", \"line\": ";
    out += f.line > 0 ? std::to_string(f.line) : std::string("null");
    text(out, "kind", finding_kind_name(f.kind));
    text(out, "message", finding_message(f.kind));
    switch (f.kind) {
    case CheckMessage::wrong_field_count: number(out, "fields", f.fields); break;
    case CheckMessage::command_unknown: text(out, "command_type", f.command_type); break;
    case CheckMessage::command_invalid:
        out += ", \"changes\": [";
        // With no changes the list stays an empty pair of brackets.
        for (int i = 0; i < f.change_count; ++i) {
            const FieldChange& c = f.changes[i];
            if (i > 0) out += ", ";
            out += "{\"field\": " + std::to_string(c.field);
            text(out, "name", changed_field_name(c.field));
            text(out, "old", c.before);
            text(out, "new", c.after);
            out += '}';
        }
        out += ']';
        break;
    case CheckMessage::data_missing:
        text(out, "time_before", clock_text(f.time_before));
        text(out, "time_after", clock_text(f.time_after));
        number(out, "stamp_before", f.stamp_before);
        number(out, "stamp_after", f.stamp_after);
        number(out, "gap_s", clock_step(f.time_before, f.time_after));
        // Widened before subtracting, so that the step is not computed in a narrower type, where
        // it could overflow.
        number(out, "stamp_step_ms", static_cast<long long>(f.stamp_after) - static_cast<long long>(f.stamp_before));
        break;
    case CheckMessage::counter_difference_wrong:
    case CheckMessage::counter_difference_too_big:
        number(out, "counter_first", f.counter_first);
        number(out, "counter_last", f.counter_last);
        // Subtracted modulo 2^32 and read back as signed, so a wrapped counter gives its true
        // step: from 2147483647 to -2147483648 is 1.
        number(out, "difference", static_cast<std::int32_t>(static_cast<std::uint32_t>(f.counter_last) -
                                                            static_cast<std::uint32_t>(f.counter_first)));
        break;
    // Other kinds end after their message.
    default: break;
    }
    out += "}\n";
}

}  // namespace cellpost
