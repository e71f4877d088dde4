// cellmend: repairs a measurement file in place from MATLAB or GNU Octave.
//
//   result = cellmend(data_path, log_path)
//
// result is 0 or -1. The gateway only tests and converts the arguments; the
// repair is the library's.
#include <cstddef>
#include <memory>

#include "gateway.hpp"
#include "repair/repair_file.hpp"
#include "support/context.hpp"
#include "support/text_writer.hpp"

namespace {

using cellpost::gateway::copy_string;
using cellpost::gateway::report_argument_error;

// Positions of the arguments.
constexpr int data_path_in = 0;
constexpr int log_path_in = 1;
constexpr int input_count = 2;

void mend_gateway(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    cellpost::gateway::TextArguments text_arguments(nrhs, prhs, {data_path_in, log_path_in});
    prhs = text_arguments.get();
    plhs[0] = mxCreateDoubleScalar(-1.0);

    if (nlhs != 1 || nrhs != input_count ||
        mxGetNumberOfElements(prhs[data_path_in]) > cellpost::gateway::path_buffer_size ||
        mxGetNumberOfElements(prhs[log_path_in]) > cellpost::gateway::path_buffer_size) {
        report_argument_error(
            ": Error: Wrong number of input or output parameters or some input(s) are too big.\n");
        return;
    }
    if (!mxIsChar(prhs[data_path_in]) || !mxIsChar(prhs[log_path_in])) {
        report_argument_error(": Error: All inputs are not strings.\n");
        return;
    }
    char data_path[cellpost::gateway::path_buffer_size] = {};
    char log_path[cellpost::gateway::path_buffer_size] = {};
    if (!copy_string(prhs[data_path_in], data_path, sizeof data_path)) {
        report_argument_error(": Error: Could not get input path.\n");
        return;
    }
    if (!copy_string(prhs[log_path_in], log_path, sizeof log_path)) {
        report_argument_error(": Error: Could not get path to the logging file.\n");
        return;
    }

    // A log file that cannot be opened is not reported, and the measurement
    // file is left untouched: the result stays -1.
    const auto log = cellpost::gateway::open_log(data_path, log_path);
    if (log == nullptr) return;

    const int result = cellpost::repair_file(log->writer(), data_path, cellpost::gateway::call_context());
    plhs[0] = mxCreateDoubleScalar(static_cast<double>(result));
    log->close();
}

}  // namespace

CELLPOST_MEX_ENTRY_POINTS(mend_gateway)
