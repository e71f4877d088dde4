#include "check/check_file.hpp"

namespace cellpost {

int check_file(TextWriter*, const char*, char, int* sequence_position, const Context&) {
    if (sequence_position != nullptr) *sequence_position = 0;
    return -1;
}

}  // namespace cellpost
