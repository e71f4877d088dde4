#include "driver/check_and_extract.hpp"

namespace cellpost {

int check_and_extract(TextWriter*, const char* path, char, const Context&) { return path == nullptr ? 1 : -1; }

}  // namespace cellpost
