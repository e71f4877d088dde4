// Shell completion scripts for the tool, made from its own command-line
// definition, so that every subcommand and option the parser knows is
// completed without a second list to keep in step.
#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace cellpost::cli {

// The shells that `cellpost completion SHELL` writes a script for.
inline constexpr const char* completion_shells = "bash|zsh|fish";

// The completion script of `app` for `shell` ("bash", "zsh" or "fish"), or
// an empty string for any other shell.
//
// What an option's value completes to is read from its option text: "DIR"
// completes directories; "FILE" and "LOG" complete file names; literal
// lower-case alternatives ("N|auto", "bash|zsh|fish") complete to those
// words; any other placeholder completes to nothing.
std::string completion_script(const CLI::App& app, std::string_view shell);

}  // namespace cellpost::cli
