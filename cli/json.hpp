// JSON text for the tool's --json output.
#pragma once

#include "support/json_text.hpp"

namespace cellpost::cli {

using cellpost::append_json_string;

}  // namespace cellpost::cli
