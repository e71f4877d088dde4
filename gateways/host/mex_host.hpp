// The test side of the substitute MEX host: describe the arguments of a call,
// run the gateway's mexFunction as a host would, and get back its outputs and
// what it printed to the command window.
//
// Arrays are two-dimensional, of class char, double, string or struct, with their elements
// in column order as a real host stores them. A character is a 16-bit code
// unit, as in MATLAB; mxGetString hands it over in UTF-8, so a character
// beyond ASCII takes more than one byte of the caller's buffer. Every array that exists during
// a call (inputs and whatever the gateway creates) belongs to the host and is
// reclaimed when the call ends; the outputs are handed back as copies.
#pragma once

#include "mex.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Built as libmx.dll on Windows, the host offers this interface to the
// program that loads MEX files.
#if defined(_WIN32) && defined(CELLPOST_MEX_HOST_DLL)
#define CELLPOST_MEX_HOST_API __declspec(dllexport)
#elif defined(_WIN32) && defined(CELLPOST_MEX_HOST_IMPORT)
#define CELLPOST_MEX_HOST_API __declspec(dllimport)
#else
#define CELLPOST_MEX_HOST_API
#endif

namespace cellpost::mex_host {

enum class ArrayClass { character, numeric, string, structure };

struct Value {
    ArrayClass array_class = ArrayClass::numeric;
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::u16string characters;    // rows * columns code units of a character array
    std::vector<double> numbers;  // rows * columns values of a double array
    std::vector<std::u16string> strings;  // rows * columns elements of a string array
    // A struct array: its field names, and rows * columns elements of as
    // many fields each, element by element (element e's field f at
    // e * field_names.size() + f).
    std::vector<std::string> field_names;
    std::vector<Value> fields;

    std::size_t elements() const { return rows * columns; }
    bool operator==(const Value&) const = default;
    // Field `name` of element `element`; null when there is no such field.
    CELLPOST_MEX_HOST_API const Value* field(std::size_t element, std::string_view name) const;
};

// A row of characters, as MATLAB's 'text'; '' is the 0x0 character array.
// Each byte of the narrow form is one character.
CELLPOST_MEX_HOST_API Value text(std::string_view characters);
CELLPOST_MEX_HOST_API Value text(std::u16string_view characters);
// A character array of the given shape; `column_order` holds its elements.
CELLPOST_MEX_HOST_API Value characters(std::size_t rows, std::size_t columns, std::string_view column_order);
CELLPOST_MEX_HOST_API Value number(double value);
CELLPOST_MEX_HOST_API Value numbers(std::size_t rows, std::size_t columns, std::vector<double> column_order);

// A string array, as MATLAB's "text" (a string scalar) or ["a" "b"]; each
// byte of the narrow forms is one character.
CELLPOST_MEX_HOST_API Value string_scalar(std::string_view characters);
CELLPOST_MEX_HOST_API Value strings(std::size_t rows, std::size_t columns, std::vector<std::string> column_order);

struct CallResult {
    // One slot per requested output, and at least one: empty where the
    // gateway stored nothing.
    std::vector<std::optional<Value>> outputs;
    // Everything passed to mexPrintf during the call.
    std::string printed;
    // The same text, one entry per mexPrintf call.
    std::vector<std::string> printed_calls;
    // True when an exception left mexFunction.
    bool threw = false;
};

using MexFunction = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// Calls `entry`, a module's mexFunction, with `outputs` requested outputs
// and the given inputs.
CELLPOST_MEX_HOST_API CallResult call(MexFunction entry, int outputs, const std::vector<Value>& inputs);

// Calls the mexFunction linked into the program (mex_host_entry.cpp).
CallResult call(int outputs, const std::vector<Value>& inputs);

// Adds the text of one mexPrintf call to the command window of the running
// call.
CELLPOST_MEX_HOST_API void print(std::string_view text);

}  // namespace cellpost::mex_host

// The host's functions by name, which libmex's mexCallMATLAB hands to the
// array library.
extern "C" CELLPOST_MEX_HOST_API int cellpost_host_call(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[],
                                                        const char* function_name);
