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

void mend_gateway(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    plhs[0] = mxCreateDoubleScalar(-1.0);

    if (nlhs != 1 || nrhs != 2 || mxGetNumberOfElements(prhs[0]) > cellpost::gateway::path_buffer_size ||
        mxGetNumberOfElements(prhs[1]) > cellpost::gateway::path_buffer_size) {
        report_argument_error(
            ": Error: Wrong number of input or output parameters or some input(s) are too big.\n");
        return;
    }
    if (!mxIsChar(prhs[0]) || !mxIsChar(prhs[1])) {
        report_argument_error(": Error: All inputs are not strings.\n");
        return;
    }
    char data_path[cellpost::gateway::path_buffer_size] = {};
    char log_path[cellpost::gateway::path_buffer_size] = {};
    if (!copy_string(prhs[0], data_path, sizeof data_path)) {
        report_argument_error(": Error: Could not get input path.\n");
        return;
    }
    if (!copy_string(prhs[1], log_path, sizeof log_path)) {
        report_argument_error(": Error: Could not get path to the logging file.\n");
        return;
    }

    // A log file that cannot be opened is not reported, and the measurement
    // file is left untouched: the result stays -1.
    std::unique_ptr<cellpost::TextWriter> log =
        cellpost::gateway::open_log(data_path, log_path);
    if (log == nullptr) return;

    const int result = cellpost::repair_file(log.get(), data_path);
    plhs[0] = mxCreateDoubleScalar(static_cast<double>(result));
    log->close();
}

}  // namespace

extern "C" CELLPOST_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // Nothing may unwind into the host; a failure leaves the default result.
    try {
        mend_gateway(nlhs, plhs, nrhs, prhs);
    } catch (...) {
    }
}

extern "C" CELLPOST_MEX_EXPORT void mexfilerequiredapiversion(unsigned int* built_by_release,
                                                              unsigned int* target_api_version) {
    cellpost::gateway::store_api_version(built_by_release, target_api_version);
}
