/*
 * Turns the 0-based offset of the match into a 1-based place, so 0 can mean absent.
 */
#include "segments/segment_model.hpp"

namespace cellpost {

int find_standard_sequence(std::string_view letters) {
    const std::size_t at = letters.find(standard_segment_sequence);
    return at == std::string_view::npos ? 0 : static_cast<int>(at + 1);
}

}  // namespace cellpost
