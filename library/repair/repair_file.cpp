#include "repair/repair_file.hpp"

namespace cellpost {

int repair_file(TextWriter*, const char*, const Context&) { return -1; }

}  // namespace cellpost
