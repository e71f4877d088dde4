// cellsplit: splits a measurement file into segment files from MATLAB or
// GNU Octave.
//
//   result = cellsplit(data_path, diagnostics_type, position, log_path)
//
// position is the sequence position that cellaudit returned (a number, or
// its decimal digits as text); result is 0 or -1. The gateway only tests
// and converts the arguments; the extraction is the library's.
#include <climits>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>

#include "export/extract_segments.hpp"
#include "gateway.hpp"
#include "support/context.hpp"
#include "support/text_writer.hpp"

namespace {

using cellpost::gateway::copy_string;
using cellpost::gateway::report_argument_error;

// Truncates toward zero; a value that is not a number, or whose truncation
// lies outside the int range, becomes INT_MIN, which the extraction refuses
// as an absent position.
int sequence_position_from(double value) {
    if (std::isnan(value)) return INT_MIN;
    const double whole = std::trunc(value);
    if (whole < static_cast<double>(INT_MIN) || whole > static_cast<double>(INT_MAX)) return INT_MIN;
    return static_cast<int>(whole);
}

// The position given as text ('4', or the string "4"): a decimal integer,
// an optional sign and at least one digit, read as the double it writes,
// so that it converts as a numeric position does. False for any other text.
bool position_from_text(const mxArray* array, double& value) {
    const std::size_t count = mxGetNumberOfElements(array);
    if (count == 0) return false;
    std::string digits(count + 1, '\0');
    if (mxGetString(array, digits.data(), static_cast<mwSize>(digits.size())) != 0) return false;
    digits.resize(count);
    std::size_t at = digits[0] == '-' || digits[0] == '+' ? 1 : 0;
    if (at == count) return false;
    double magnitude = 0.0;
    for (; at < count; ++at) {
        if (digits[at] < '0' || digits[at] > '9') return false;
        magnitude = magnitude * 10.0 + (digits[at] - '0');
    }
    value = digits[0] == '-' ? -magnitude : magnitude;
    return true;
}

// Positions of the arguments.
constexpr int data_path_in = 0;
constexpr int diagnostics_in = 1;
constexpr int position_in = 2;
constexpr int log_path_in = 3;
constexpr int input_count = 4;

void split_gateway(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    cellpost::gateway::TextArguments text_arguments(nrhs, prhs,
                                                    {data_path_in, diagnostics_in, position_in, log_path_in});
    prhs = text_arguments.get();
    plhs[0] = mxCreateDoubleScalar(-1.0);

    if (nlhs != 1 || nrhs != input_count ||
        mxGetNumberOfElements(prhs[data_path_in]) > cellpost::gateway::path_buffer_size ||
        mxGetNumberOfElements(prhs[diagnostics_in]) != 1) {
        report_argument_error(": Error: Some problems with input and output arguments.\n");
        return;
    }
    // A position given as text holds its number in decimal digits, never in
    // the code of its one character.
    double position = 0.0;
    const bool position_is_text = mxIsChar(prhs[position_in]);
    if (!mxIsChar(prhs[data_path_in]) || !mxIsChar(prhs[diagnostics_in]) ||
        !(position_is_text ? position_from_text(prhs[position_in], position) : mxIsScalar(prhs[position_in])) ||
        !mxIsChar(prhs[log_path_in])) {
        report_argument_error(": Error: Input arguments are not containing correct data types.\n");
        return;
    }
    char data_path[cellpost::gateway::path_buffer_size] = {};
    char diagnostics[cellpost::gateway::letter_buffer_size] = {};
    char log_path[cellpost::gateway::path_buffer_size] = {};
    if (!copy_string(prhs[data_path_in], data_path, sizeof data_path)) {
        report_argument_error(": Error: Problem with getting data file name.\n");
        return;
    }
    if (!copy_string(prhs[diagnostics_in], diagnostics, sizeof diagnostics)) {
        report_argument_error(": Error: Problem with getting type of diagnostics.\n");
        return;
    }
    if (!position_is_text) position = mxGetScalar(prhs[position_in]);
    if (!copy_string(prhs[log_path_in], log_path, sizeof log_path)) {
        report_argument_error(": Error: Problem with getting logging file name.\n");
        return;
    }
    const auto log = cellpost::gateway::open_log(data_path, log_path);
    if (log == nullptr) {
        report_argument_error(": Error: Could not open logging file.\n");
        return;
    }

    const int result =
        cellpost::extract_segments(log->writer(), data_path, sequence_position_from(position), diagnostics[0],
                                  cellpost::gateway::call_context());
    log->close();
    plhs[0] = mxCreateDoubleScalar(static_cast<double>(result));
}

}  // namespace

CELLPOST_MEX_ENTRY_POINTS(split_gateway)
