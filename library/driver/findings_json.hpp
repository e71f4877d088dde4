// The check's findings as JSON lines, for `audit --findings`.
#pragma once

#include <string>
#include <string_view>

#include "check/findings.hpp"

namespace cellpost {

// Appends one JSON object and "\n": the file, the physical line (null for
// the closing findings), the stable kind, the report's message and the
// details the check gave.
void append_finding_json(std::string& out, std::string_view file, const Finding& finding);

}  // namespace cellpost
