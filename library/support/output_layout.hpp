// Where the operations put what they write for one measurement file,
// worked out once from its path: the check report, the export directory and
// its segment files, and the repair's temporary and old files.
//
// Every output lies beside the measurement file (in the current directory
// for a path without a directory part):
//   <dir>/Log_files/<stem>_errors.log
//   <dir>/Data_exported/<stem>_data_exported/<stem>_segment_NNN.csv
//   <dir>/temp.csv (or temp_N.csv), and <path up to its last '.'>_old.csv
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/context.hpp"

namespace cellpost {

struct OutputLayout {
    // The measurement file as given ("" for a null path).
    std::string path;
    // Its last component, and that component up to its last '.'.
    std::string base_name;
    std::string stem;
    // False when the last component has no '.': there is no stem, and no
    // report or export path (those are then empty).
    bool has_stem = false;
    // False when the path has no '.' at all: there is no old-file path.
    bool has_extension = false;

    std::string report_directory;  // .../Log_files
    std::string report_path;       // .../Log_files/<stem>_errors.log
    std::string export_root;       // .../Data_exported
    std::string export_directory;  // .../Data_exported/<stem>_data_exported
    // The directory part of the path with its separator, empty without one:
    // where the temporary file is made.
    std::string temp_prefix;
    std::string old_path;  // <path up to its last '.'>_old.csv

    // The name of segment file `number` (1..999), "<stem>_segment_NNN.csv",
    // and its path in the export directory.
    std::string segment_name(int number) const;
    std::string segment_path(int number) const;

    PathStyle path_style = native_path_style;
};

// The layout of the measurement file `path` (null taken as ""). Writes
// nothing to the console; the operations report a missing stem themselves.
OutputLayout output_layout(const char* path, const Context& context = default_context());

// The same layout with the report directory and the export root in
// `directory` instead of beside the file (names unchanged):
//   <directory>/Log_files/<stem>_errors.log
//   <directory>/Data_exported/<stem>_data_exported/...
// The repair's temporary and old files stay beside the file.
OutputLayout output_layout_in(const char* path, const std::string& directory,
                              const Context& context = default_context());

}  // namespace cellpost
