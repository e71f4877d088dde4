#include "export/extract_segments.hpp"

namespace cellpost {

int make_export_row(std::string_view line, std::string&, int&) { return line.data() == nullptr ? -1 : -1; }

int extract_segments(TextWriter*, const char*, int, char, const Context&) { return -1; }

}  // namespace cellpost
