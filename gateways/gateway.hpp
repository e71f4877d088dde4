// What the three MEX gateways share: the API version they declare, the size
// of their path buffers, and the report of a failed argument test. Built
// against whichever "mex.h" the include path offers: the substitute host's,
// GNU Octave's or MATLAB's.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "mex.h"
#include "support/context.hpp"
#include "support/logging.hpp"
#include "support/output_file.hpp"
#include "support/text_writer.hpp"

// The entry points are found by name in the loaded module, and they are
// its only exports: on Windows a module with one marked export exports
// nothing else.
#if defined(_WIN32)
#define CELLPOST_MEX_EXPORT __declspec(dllexport)
#elif defined(__GNUC__) || defined(__clang__)
#define CELLPOST_MEX_EXPORT __attribute__((visibility("default")))
#else
#define CELLPOST_MEX_EXPORT
#endif

namespace cellpost::gateway {

static_assert(sizeof(unsigned int) == 4, "the API version is passed as 32-bit unsigned integers");

// Built by release 2019a (its name in hexadecimal digits), for the 7.3 API
// to which the 64-bit-index calls belong.
inline constexpr unsigned int built_by_release = 0x2019A;
inline constexpr unsigned int target_api_version = 0x07300000;

// A path of at most 259 characters and its terminator.
inline constexpr std::size_t path_buffer_size = 260;
// One diagnostics letter and its terminator.
inline constexpr std::size_t letter_buffer_size = 2;

inline void store_api_version(unsigned int* built_by, unsigned int* target_api) {
    if (built_by != nullptr) *built_by = built_by_release;
    if (target_api != nullptr) *target_api = target_api_version;
}

// The console of the library's operations: each write (a whole log line,
// its console timestamp included) is one mexPrintf, since a MATLAB desktop
// shows only what mexPrintf prints, not the C runtime's standard output.
inline void mex_console(void*, const char* text, std::size_t) { mexPrintf("%s", text); }

// A failed argument test: the console timestamp on standard output, then
// the message in the command window. Standard output is flushed first so the
// timestamp shows before the message where both reach the same terminal.
inline void report_argument_error(const char* message) {
    print_console_timestamp();
    std::fflush(stdout);
    mexPrintf("%s", message);
}

// Copies a character array into a fixed buffer; true when it fits whole.
inline bool copy_string(const mxArray* array, char* buffer, std::size_t size) {
    return mxGetString(array, buffer, static_cast<mwSize>(size)) == 0;
}

// The arguments of a call with each string scalar among its text arguments
// replaced by the character array that the host's "char" makes of it: a
// MATLAB string such as "cell.csv" is not a character array. A string array
// of any other size stays as it is, so the argument tests refuse it as of
// the wrong type. The arrays made here are reclaimed when it ends. A host
// without a string class (GNU Octave) never has one to convert.
class TextArguments {
public:
    TextArguments(int nrhs, const mxArray* prhs[], std::initializer_list<int> text_positions) : given_(prhs) {
        if (nrhs < 0 || nrhs > capacity) return;
        for (int i = 0; i < nrhs; ++i) arguments_[i] = prhs[i];
        for (const int i : text_positions) {
            if (i >= nrhs || !mxIsClass(prhs[i], "string") || mxGetNumberOfElements(prhs[i]) != 1) continue;
            mxArray* in[1] = {const_cast<mxArray*>(prhs[i])};
            mxArray* out[1] = {nullptr};
            if (mexCallMATLAB(1, out, 1, in, "char") != 0 || out[0] == nullptr) continue;
            made_[i] = out[0];
            if (mxIsChar(out[0])) arguments_[i] = out[0];
        }
        converted_ = true;
    }
    ~TextArguments() {
        for (mxArray* array : made_) {
            if (array != nullptr) mxDestroyArray(array);
        }
    }
    TextArguments(const TextArguments&) = delete;
    TextArguments& operator=(const TextArguments&) = delete;

    const mxArray** get() { return converted_ ? arguments_ : given_; }

private:
    static constexpr int capacity = 8;
    const mxArray** given_;
    const mxArray* arguments_[capacity] = {};
    mxArray* made_[capacity] = {};
    bool converted_ = false;
};

// Opens the caller's log file for writing (emptied if it exists, never
// written through a link: see NamedOutput); null when it cannot be opened.
// A log path that names the measurement file itself is refused the same
// way: opening it would empty the measurement file before the operation
// reads it.
inline std::unique_ptr<NamedOutput> open_log(const char* data_path, const char* log_path) {
    const FileSystem& fs = default_context().fs();
    if (fs.same_file(data_path, log_path)) return nullptr;
    auto log = std::make_unique<NamedOutput>(default_context(), log_path, true);
    if (log->open() == nullptr) return nullptr;
    return log;
}

// Runs one gateway body for mexFunction. Nothing may unwind into the host:
// a failure leaves the default results that the body set first.
template <class Body>
void run_guarded(Body body, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) noexcept {
    try {
        body(nlhs, plhs, nrhs, prhs);
    } catch (...) {
    }
}

// The context of an operation: the default one with its console through
// mexPrintf.
inline Context console_context() {
    Context context;
    context.console_sink = &mex_console;
    return context;
}

// The context of a check, a split or a mend: console_context(), with the threads
// for one file taken from the environment variable CELLPOST_THREADS (1 to
// 64; unset or anything else works on MATLAB's thread, as before). Console
// output still comes from MATLAB's thread only.
//
// On Windows the variable is read from the process's environment, which
// holds what the host set after it started (MATLAB's setenv); the C
// runtime's copy, which getenv reads, does not.
inline Context call_context() {
    Context context = console_context();
#if defined(_WIN32)
    wchar_t wide[16];
    const DWORD length = ::GetEnvironmentVariableW(L"CELLPOST_THREADS", wide, 16);
    char buffer[16] = {};
    // Only digits make a count: any other character ends the text early.
    for (DWORD i = 0; i < length && i < 15; ++i) {
        buffer[i] = wide[i] >= L'0' && wide[i] <= L'9' ? static_cast<char>(wide[i]) : 'x';
    }
    const char* const text = length > 0 && length < 16 ? buffer : nullptr;
#else
    const char* const text = std::getenv("CELLPOST_THREADS");
#endif
    if (text != nullptr) {
        char* end = nullptr;
        const long threads = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && threads >= 1 && threads <= 64) context.threads = static_cast<int>(threads);
    }
    return context;
}

}  // namespace cellpost::gateway

// The two entry points of a gateway module, which the host finds by name:
// mexFunction runs `body` guarded, mexfilerequiredapiversion declares the
// API version.
#define CELLPOST_MEX_ENTRY_POINTS(body)                                                                  \
    extern "C" CELLPOST_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,                 \
                                                    const mxArray* prhs[]) {                             \
        cellpost::gateway::run_guarded(body, nlhs, plhs, nrhs, prhs);                                    \
    }                                                                                                    \
    extern "C" CELLPOST_MEX_EXPORT void mexfilerequiredapiversion(unsigned int* built_by_release,       \
                                                                  unsigned int* target_api_version) {    \
        cellpost::gateway::store_api_version(built_by_release, target_api_version);                     \
    }
