// A struct array of the parameters gateway held against JSON rows of the
// tool: each element has exactly the row's keys as its fields, a number as
// a double scalar, null as [] and a text as a row of its characters.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_object.hpp"
#include "mex_host.hpp"

namespace cellpost::testing {

// The JSON objects of `text`, one per line; empty lines are skipped.
inline std::vector<JsonValue> json_rows(const std::string& text) {
    std::vector<JsonValue> rows;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line == "\r") continue;
        std::optional<JsonValue> row = JsonReader::object(line);
        EXPECT_TRUE(row.has_value()) << line;
        if (row) rows.push_back(std::move(*row));
    }
    return rows;
}

// Numbers agree within `tolerance`, relative (0: the double that the
// row's text reads as, exactly).
inline void expect_struct_rows(const mex_host::Value& array, const std::vector<JsonValue>& rows, double tolerance) {
    using mex_host::ArrayClass;
    ASSERT_EQ(array.array_class, ArrayClass::structure);
    EXPECT_EQ(array.columns, 1U);
    ASSERT_EQ(array.rows, rows.size());
    for (std::size_t row = 0; row < rows.size(); ++row) {
        SCOPED_TRACE("row " + std::to_string(row + 1));
        EXPECT_EQ(rows[row].members.size(), array.field_names.size());
        for (const auto& [name, cell] : rows[row].members) {
            SCOPED_TRACE(name);
            const mex_host::Value* value = array.field(row, name);
            ASSERT_NE(value, nullptr);
            switch (cell.kind) {
                case JsonValue::null:
                    EXPECT_EQ(value->array_class, ArrayClass::numeric);
                    EXPECT_EQ(value->elements(), 0U);
                    break;
                case JsonValue::number: {
                    double number = 0;
                    std::from_chars(cell.text.data(), cell.text.data() + cell.text.size(), number);
                    ASSERT_EQ(value->array_class, ArrayClass::numeric);
                    ASSERT_EQ(value->numbers.size(), 1U);
                    if (tolerance == 0) {
                        EXPECT_EQ(value->numbers[0], number) << cell.text;
                    } else {
                        EXPECT_LE(std::fabs(value->numbers[0] - number), tolerance * std::fabs(number)) << cell.text;
                    }
                    break;
                }
                case JsonValue::string:
                    ASSERT_EQ(value->array_class, ArrayClass::character);
                    EXPECT_EQ(value->rows, 1U);
                    EXPECT_EQ(value->characters, std::u16string(cell.text.begin(), cell.text.end()));
                    break;
                default: ADD_FAILURE() << "unexpected JSON value";
            }
        }
    }
}

}  // namespace cellpost::testing
