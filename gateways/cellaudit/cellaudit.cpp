// cellaudit: checks a measurement file from MATLAB or GNU Octave.
//
//   [errors, position] = cellaudit(data_path, diagnostics_type, log_path)
//
// errors is the check's error count (-1 when the check could not be done),
// position the sequence position it found (0 when absent). The gateway only
// tests and converts the arguments; the check is the library's.
#include <cstddef>
#include <memory>

#include "check/check_file.hpp"
#include "gateway.hpp"
#include "support/context.hpp"
#include "support/text_writer.hpp"

namespace {

using cellpost::gateway::copy_string;
using cellpost::gateway::report_argument_error;

// Positions of the arguments.
constexpr int data_path_in = 0;
constexpr int diagnostics_in = 1;
constexpr int log_path_in = 2;
constexpr int input_count = 3;

void check_gateway(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    cellpost::gateway::TextArguments text_arguments(nrhs, prhs, {data_path_in, diagnostics_in, log_path_in});
    prhs = text_arguments.get();
    plhs[0] = mxCreateDoubleScalar(-1.0);
    if (nlhs >= 2) plhs[1] = mxCreateDoubleScalar(0.0);
    int sequence_position = 0;

    if (nlhs != 2 || nrhs != input_count ||
        mxGetNumberOfElements(prhs[data_path_in]) > cellpost::gateway::path_buffer_size ||
        mxGetNumberOfElements(prhs[diagnostics_in]) != 1) {
        report_argument_error(
            ": Error: Wrong number of input or output parameters or some input(s) are too big.\n");
        return;
    }
    if (!mxIsChar(prhs[data_path_in]) || !mxIsChar(prhs[diagnostics_in]) || !mxIsChar(prhs[log_path_in])) {
        report_argument_error(": Error: All inputs are not strings.\n");
        return;
    }
    char data_path[cellpost::gateway::path_buffer_size] = {};
    char diagnostics[cellpost::gateway::letter_buffer_size] = {};
    char log_path[cellpost::gateway::path_buffer_size] = {};
    if (!copy_string(prhs[data_path_in], data_path, sizeof data_path)) {
        report_argument_error(": Error: Could not get input path.\n");
        return;
    }
    if (!copy_string(prhs[diagnostics_in], diagnostics, sizeof diagnostics)) {
        report_argument_error(": Error: Could not get type of diagnostics.\n");
        return;
    }
    if (!copy_string(prhs[log_path_in], log_path, sizeof log_path)) {
        report_argument_error(": Error: Could not get path to the logging file.\n");
        return;
    }

    // A log file that cannot be opened is not reported: the results stay -1 and 0.
    const auto log = cellpost::gateway::open_log(data_path, log_path);
    if (log == nullptr) return;

    const cellpost::Context context = cellpost::gateway::call_context();
    const int errors =
        cellpost::check_file(log->writer(), data_path, diagnostics[0], &sequence_position, context);
    plhs[0] = mxCreateDoubleScalar(static_cast<double>(errors));
    plhs[1] = mxCreateDoubleScalar(static_cast<double>(sequence_position));
    log->close();
}

}  // namespace

CELLPOST_MEX_ENTRY_POINTS(check_gateway)
