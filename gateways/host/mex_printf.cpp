// The calls of libmex in the substitute host: mexPrintf, which formats into
// the command window of the running call, and mexCallMATLAB. A host library
// of its own in MATLAB, so it is built apart from the array calls (libmx).
#include <cstdarg>
#include <cstdio>
#include <string>

#include "mex.h"
#include "mex_host.hpp"

#if defined(_WIN32) && defined(CELLPOST_MEX_PRINTF_DLL)
#define CELLPOST_MEX_EXPORT_PRINTF __declspec(dllexport)
#else
#define CELLPOST_MEX_EXPORT_PRINTF
#endif

extern "C" CELLPOST_MEX_EXPORT_PRINTF int mexPrintf(const char* format, ...) {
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
        cellpost::mex_host::print(text);
    }
    va_end(args);
    return length;
}

extern "C" CELLPOST_MEX_EXPORT_PRINTF int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[],
                                                       const char* function_name) {
    return cellpost_host_call(nlhs, plhs, nrhs, prhs, function_name);
}
