/*
 * Runs a gateway's entry function in the same process and gives it the array library it expects.
 * call() copies the inputs into arrays owned by the one static HostState, passes raw pointers to
 * the entry, and copies what it left in the output slots into the result. Meanwhile the extern "C"
 * functions at the end work on those same arrays, and new ones join the list through adopt(). The
 * state has no lock and call() clears it at both ends, so calls must not overlap or nest, and no
 * mxArray pointer may be used after its call.
 */
#include "mex_host.hpp"

#include <cstdio>
#include <memory>
#include <string_view>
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
    // Held by pointer, so that an array keeps its address when the vector grows: the gateway holds
    // raw pointers into this list.
    std::vector<std::unique_ptr<mxArray>> arrays;
    std::string printed;
    std::vector<std::string> printed_calls;
};

HostState& state() {
    static HostState host;
    return host;
}

// Makes the host the owner of a new array. The pointer returned is borrowed: it holds until
// destroy() or until call() clears the list.
mxArray* adopt(Value value) {
    auto array = std::make_unique<mxArray>();
    array->value = std::move(value);
    state().arrays.push_back(std::move(array));
    return state().arrays.back().get();
}

std::u16string widen(std::string_view bytes) {
    std::u16string units;
    // The step through unsigned char keeps a byte such as 0xB0 at 0x00B0; where char is signed, a
    // direct cast would give 0xFFB0.
    for (const char byte : bytes) units.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
    return units;
}

Value character_array(std::size_t rows, std::size_t columns, std::u16string units) {
    Value value;
    value.array_class = ArrayClass::character;
    value.rows = rows;
    value.columns = columns;
    value.characters = std::move(units);
    // Pads with blanks or cuts, so that there are exactly rows * columns units; mxGetScalar()
    // relies on this when it reads the first one.
    value.characters.resize(rows * columns, u' ');
    return value;
}

// The UTF-8 form of one code unit: 1 to 3 bytes into `out`, its length returned.
std::size_t encode(char16_t unit, char (&out)[3]) {
    if (unit < 0x80) {
        out[0] = static_cast<char>(unit);
        return 1;
    }
    if (unit < 0x800) {
        out[0] = static_cast<char>(0xC0 | (unit >> 6));
        out[1] = static_cast<char>(0x80 | (unit & 0x3F));
        return 2;
    }
    // For example, 0x20AC becomes the bytes E2 82 AC, while 0xB0 takes the two-byte branch above
    // and becomes C2 B0.
    out[0] = static_cast<char>(0xE0 | (unit >> 12));
    out[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (unit & 0x3F));
    return 3;
}

}  // namespace

Value text(std::string_view chars) { return text(widen(chars)); }

Value text(std::u16string_view chars) {
    // Without this case an empty text would be 1x0, which Value's comparison tells apart from 0x0.
    if (chars.empty()) return character_array(0, 0, {});
    return character_array(1, chars.size(), std::u16string(chars));
}

Value characters(std::size_t rows, std::size_t columns, std::string_view column_order) {
    return character_array(rows, columns, widen(column_order.substr(0, rows * columns)));
}

Value string_scalar(std::string_view chars) { return strings(1, 1, {std::string(chars)}); }

Value strings(std::size_t rows, std::size_t columns, std::vector<std::string> column_order) {
    Value value;
    value.array_class = ArrayClass::string;
    value.rows = rows;
    value.columns = columns;
    // Missing elements become empty strings and surplus ones are dropped.
    column_order.resize(rows * columns);
    for (const std::string& element : column_order) value.strings.push_back(widen(element));
    return value;
}

namespace {

// char() of a string array: one row per element, in column order, padded
// with blanks to the longest.
Value char_of(const Value& array) {
    std::size_t width = 0;
    for (const std::u16string& element : array.strings) width = element.size() > width ? element.size() : width;
    const std::size_t rows = array.strings.size();
    std::u16string units(rows * width, u' ');
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t column = 0; column < array.strings[row].size(); ++column) {
            // Column order puts neighbours of a row `rows` units apart: "ab" and "c" give a 2x2
            // array stored as "acb" and a blank.
            units[column * rows + row] = array.strings[row][column];
        }
    }
    return character_array(rows, width, std::move(units));
}

// Searches by address and leaves a pointer that is not in the list alone. An array still in an
// output slot must not be destroyed, since call() reads it after the entry returns.
void destroy(const mxArray* array) {
    auto& arrays = state().arrays;
    for (auto it = arrays.begin(); it != arrays.end(); ++it) {
        if (it->get() == array) {
            arrays.erase(it);
            return;
        }
    }
}

}  // namespace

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

const Value* Value::field(std::size_t element, std::string_view name) const {
    if (array_class != ArrayClass::structure || element >= elements()) return nullptr;
    for (std::size_t f = 0; f < field_names.size(); ++f) {
        // With three field names, field 2 of element 1 is at 1 * 3 + 2 = 5. The pointer leads into
        // this Value and lasts no longer than its `fields`.
        if (field_names[f] == name) return &fields[element * field_names.size() + f];
    }
    return nullptr;
}

void print(std::string_view text) {
    state().printed += text;
    state().printed_calls.emplace_back(text);
}

CallResult call(MexFunction entry, int outputs, const std::vector<Value>& inputs) {
    HostState& host = state();
    host.arrays.clear();
    host.printed.clear();
    host.printed_calls.clear();

    std::vector<const mxArray*> input_arrays;
    for (const Value& input : inputs) input_arrays.push_back(adopt(input));
    // There is a slot even when no output is requested, because a MEX function may store plhs[0]
    // with nlhs at 0.
    std::vector<mxArray*> output_slots(outputs > 1 ? static_cast<std::size_t>(outputs) : 1, nullptr);

    CallResult result;
    try {
        entry(outputs, output_slots.data(), static_cast<int>(input_arrays.size()), input_arrays.data());
    } catch (...) {
        result.threw = true;
    }
    for (const mxArray* slot : output_slots) {
        if (slot == nullptr) {
            result.outputs.emplace_back();
        } else {
            // Copied, not moved: two slots may hold the same array.
            result.outputs.emplace_back(slot->value);
        }
    }
    result.printed = std::move(host.printed);
    result.printed_calls = std::move(host.printed_calls);
    host.printed.clear();
    host.printed_calls.clear();
    // Must follow the copying of the outputs, whose slots point into this list.
    host.arrays.clear();
    return result;
}

}  // namespace cellpost::mex_host

using cellpost::mex_host::ArrayClass;

// libmx.dll exports the host calls; the static host has no exports.
#if defined(_WIN32) && defined(CELLPOST_MEX_HOST_DLL)
#define CELLPOST_MX_EXPORT __declspec(dllexport)
#else
#define CELLPOST_MX_EXPORT
#endif

extern "C" {

CELLPOST_MX_EXPORT mxArray* mxCreateDoubleScalar(double value) {
    return cellpost::mex_host::adopt(cellpost::mex_host::number(value));
}

CELLPOST_MX_EXPORT mxArray* mxCreateString(const char* text) {
    return cellpost::mex_host::adopt(cellpost::mex_host::text(text != nullptr ? text : ""));
}

CELLPOST_MX_EXPORT mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char** fieldnames) {
    cellpost::mex_host::Value value;
    value.array_class = ArrayClass::structure;
    value.rows = m;
    value.columns = n;
    for (int f = 0; f < nfields; ++f) value.field_names.emplace_back(fieldnames[f]);
    // Fields start as 0x0 doubles, so one that is not set later reads as an empty array.
    value.fields.resize(value.elements() * value.field_names.size(), cellpost::mex_host::numbers(0, 0, {}));
    return cellpost::mex_host::adopt(std::move(value));
}

// The struct array keeps a copy; the value's own array is reclaimed with
// the call's other arrays.
CELLPOST_MX_EXPORT void mxSetFieldByNumber(mxArray* array, mwIndex index, int fieldnumber, mxArray* value) {
    cellpost::mex_host::Value& target = array->value;
    const std::size_t count = target.field_names.size();
    // Bad arguments leave the array unchanged, without a report; the tests also keep the index
    // computed below within `fields`.
    if (target.array_class != ArrayClass::structure || index >= target.elements() || fieldnumber < 0 ||
        static_cast<std::size_t>(fieldnumber) >= count || value == nullptr) {
        return;
    }
    target.fields[index * count + static_cast<std::size_t>(fieldnumber)] = value->value;
}

CELLPOST_MX_EXPORT size_t mxGetNumberOfElements(const mxArray* array) { return array->value.elements(); }

CELLPOST_MX_EXPORT size_t mxGetM(const mxArray* array) { return array->value.rows; }

CELLPOST_MX_EXPORT bool mxIsChar(const mxArray* array) { return array->value.array_class == ArrayClass::character; }

CELLPOST_MX_EXPORT bool mxIsScalar(const mxArray* array) { return array->value.rows == 1 && array->value.columns == 1; }

CELLPOST_MX_EXPORT double mxGetScalar(const mxArray* array) {
    const cellpost::mex_host::Value& value = array->value;
    if (value.elements() == 0) return 0.0;
    if (value.array_class == ArrayClass::character) {
        return static_cast<double>(value.characters[0]);
    }
    // String and struct arrays built here hold no numbers and so give 0.
    return value.numbers.empty() ? 0.0 : value.numbers[0];
}

CELLPOST_MX_EXPORT bool mxIsClass(const mxArray* array, const char* class_name) {
    const std::string_view name = class_name != nullptr ? class_name : "";
    switch (array->value.array_class) {
        case ArrayClass::character: return name == "char";
        case ArrayClass::numeric: return name == "double";
        case ArrayClass::string: return name == "string";
        case ArrayClass::structure: return name == "struct";
    }
    return false;
}

CELLPOST_MX_EXPORT void mxDestroyArray(mxArray* array) {
    if (array != nullptr) cellpost::mex_host::destroy(array);
}

// "char" is the one function of the host; it lives in libmex but needs the
// arrays, so the array library exports it and libmex forwards to it.
CELLPOST_MX_EXPORT int cellpost_host_call(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[],
                                          const char* function_name) {
    // The argument count is tested before prhs[0] is read.
    if (function_name == nullptr || std::string_view(function_name) != "char" || nrhs != 1 || nlhs > 1 ||
        prhs[0]->value.array_class != ArrayClass::string) {
        return 1;
    }
    // Stored even when nlhs is 0, so the caller must provide at least one slot.
    plhs[0] = cellpost::mex_host::adopt(cellpost::mex_host::char_of(prhs[0]->value));
    return 0;
}

CELLPOST_MX_EXPORT int mxGetString(const mxArray* array, char* buffer, mwSize length) {
    if (array->value.array_class != ArrayClass::character || length == 0) return 1;
    // Whole characters while they and the terminator fit.
    std::size_t used = 0;
    for (const char16_t unit : array->value.characters) {
        char bytes[3];
        const std::size_t n = cellpost::mex_host::encode(unit, bytes);
        // The >= leaves a byte for the terminator: "abc" fits a length of 4, while a length of 3
        // gives "ab" and returns 1. A character of several bytes is copied whole or not at all.
        if (used + n >= length) {
            buffer[used] = '\0';
            return 1;
        }
        for (std::size_t i = 0; i < n; ++i) buffer[used++] = bytes[i];
    }
    buffer[used] = '\0';
    return 0;
}

}  // extern "C"
