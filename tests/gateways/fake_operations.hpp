// Stand-ins for the three library operations, linked into the gateway tests
// in place of the real ones: they record what the gateway passed and give
// the result that the test chose, so the tests see exactly what crosses the
// gateway. Each writes one line into the log stream it is given.
#pragma once

#include <string>
#include <vector>

namespace cellpost::testing {

struct FakeOperation {
    // What the last call received.
    int calls = 0;
    bool log_given = false;
    std::string path;
    char diagnostics_type = '\0';
    int sequence_position = 0;  // the extraction's argument
    int threads = 0;            // of the context given
    // What the next call gives back.
    int result = 0;
    int position_found = 0;  // stored by the check
    // Log lines the next call writes through the library's log call, to
    // the console of the context that it is given and not to the log stream.
    std::vector<std::string> console_lines;
};

// Reset before every test.
inline FakeOperation fake;

// The line each fake writes into the log stream.
inline constexpr const char* fake_log_line = "operation ran\n";

}  // namespace cellpost::testing
