#include "mex_host.hpp"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <utility>

#include "mex.h"

struct mxArray_tag {
    cellpost::mex_host::Value value;
};

namespace cellpost::mex_host {

namespace {

// The host serves one call at a time, as MATLAB does: the arrays of the
// running call and its command-window text.
struct HostState {
    std::vector<std::unique_ptr<mxArray>> arrays;
    std::string printed;
};

HostState& state() {
    static HostState host;
    return host;
}

mxArray* adopt(Value value) {
    auto array = std::make_unique<mxArray>();
    array->value = std::move(value);
    state().arrays.push_back(std::move(array));
    return state().arrays.back().get();
}

}  // namespace

Value text(std::string_view chars) {
    if (chars.empty()) return characters(0, 0, {});
    return characters(1, chars.size(), chars);
}

Value characters(std::size_t rows, std::size_t columns, std::string_view column_order) {
    Value value;
    value.array_class = ArrayClass::character;
    value.rows = rows;
    value.columns = columns;
    value.characters.assign(column_order.substr(0, rows * columns));
    value.characters.resize(rows * columns, ' ');
    return value;
}

Value number(double value) { return numbers(1, 1, {value}); }

Value numbers(std::size_t rows, std::size_t columns, std::vector<double> column_order) {
    Value value;
    value.array_class = ArrayClass::numeric;
    value.rows = rows;
    value.columns = columns;
    value.numbers = std::move(column_order);
    value.numbers.resize(rows * columns, 0.0);
    return value;
}

CallResult call(int outputs, const std::vector<Value>& inputs) {
    HostState& host = state();
    host.arrays.clear();
    host.printed.clear();

    std::vector<const mxArray*> input_arrays;
    for (const Value& input : inputs) input_arrays.push_back(adopt(input));
    std::vector<mxArray*> output_slots(outputs > 1 ? static_cast<std::size_t>(outputs) : 1, nullptr);

    CallResult result;
    try {
        mexFunction(outputs, output_slots.data(), static_cast<int>(input_arrays.size()),
                    input_arrays.data());
    } catch (...) {
        result.threw = true;
    }
    for (const mxArray* slot : output_slots) {
        if (slot == nullptr) {
            result.outputs.emplace_back();
        } else {
            result.outputs.emplace_back(slot->value);
        }
    }
    result.printed = std::move(host.printed);
    host.printed.clear();
    host.arrays.clear();
    return result;
}

}  // namespace cellpost::mex_host

using cellpost::mex_host::ArrayClass;

extern "C" {

mxArray* mxCreateDoubleScalar(double value) {
    return cellpost::mex_host::adopt(cellpost::mex_host::number(value));
}

size_t mxGetNumberOfElements(const mxArray* array) { return array->value.elements(); }

bool mxIsChar(const mxArray* array) { return array->value.array_class == ArrayClass::character; }

bool mxIsScalar(const mxArray* array) { return array->value.rows == 1 && array->value.columns == 1; }

double mxGetScalar(const mxArray* array) {
    const cellpost::mex_host::Value& value = array->value;
    if (value.elements() == 0) return 0.0;
    if (value.array_class == ArrayClass::character) {
        return static_cast<double>(static_cast<unsigned char>(value.characters[0]));
    }
    return value.numbers[0];
}

int mxGetString(const mxArray* array, char* buffer, mwSize length) {
    if (array->value.array_class != ArrayClass::character || length == 0) return 1;
    const std::string& chars = array->value.characters;
    const bool fits = chars.size() < length;
    const std::size_t copied = fits ? chars.size() : length - 1;
    chars.copy(buffer, copied);
    buffer[copied] = '\0';
    return fits ? 0 : 1;
}

int mexPrintf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0) {
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        text.pop_back();
        cellpost::mex_host::state().printed += text;
    }
    va_end(args);
    return length;
}

}  // extern "C"
