/*
 * Checks where a measurement file's outputs go, by comparing the paths derived from its name with
 * literal ones. Each table row sets the path style in a quiet context, calls output_layout and
 * compares the resulting fields; the numbered segment path is built on request from the same
 * layout. The rows cover both separator styles, directories with dots in their names, and names
 * that have no extension.
 */
#include "support/output_layout.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/test_support.hpp"

namespace cellpost {
namespace {

// has_stem and has_extension differ because they look for the dot in different places: the stem
// needs one in the file name, the extension accepts one anywhere in the path. For "run.2/log" that
// gives false and true.
struct LayoutCase {
    const char* path;
    PathStyle style;
    bool has_stem;
    bool has_extension;
    std::string report_path;
    std::string export_directory;
    std::string segment_7;
    std::string temp_prefix;
    std::string old_path;
};

TEST(OutputLayout, PutsEveryOutputBesideTheMeasurementFile) {
    const LayoutCase cases[] = {
        {"cell.csv", PathStyle::posix, true, true, "Log_files/cell_errors.log",
         "Data_exported/cell_data_exported", "Data_exported/cell_data_exported/cell_segment_007.csv", "",
         "cell_old.csv"},
        {"/lab/run.1/cell.v2.csv", PathStyle::posix, true, true, "/lab/run.1/Log_files/cell.v2_errors.log",
         "/lab/run.1/Data_exported/cell.v2_data_exported",
         "/lab/run.1/Data_exported/cell.v2_data_exported/cell.v2_segment_007.csv", "/lab/run.1/",
         "/lab/run.1/cell.v2_old.csv"},
        {"C:\\lab\\cell.csv", PathStyle::windows, true, true, "C:\\lab\\Log_files\\cell_errors.log",
         "C:\\lab\\Data_exported\\cell_data_exported",
         "C:\\lab\\Data_exported\\cell_data_exported\\cell_segment_007.csv", "C:\\lab\\",
         "C:\\lab\\cell_old.csv"},
        // On POSIX a backslash is an ordinary byte of the name.
        {"a\\b.csv", PathStyle::posix, true, true, "Log_files/a\\b_errors.log",
         "Data_exported/a\\b_data_exported", "Data_exported/a\\b_data_exported/a\\b_segment_007.csv", "",
         "a\\b_old.csv"},
        // A '.' only in a directory name: no stem, but an old-file path.
        {"run.2/log", PathStyle::posix, false, true, "", "", "", "run.2/", "run_old.csv"},
        {"cell", PathStyle::posix, false, false, "", "", "", "", ""},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.path);
        Context context = testing::quiet_context();
        context.path_style = c.style;
        const OutputLayout layout = output_layout(c.path, context);
        EXPECT_EQ(layout.path, c.path);
        EXPECT_EQ(layout.has_stem, c.has_stem);
        EXPECT_EQ(layout.has_extension, c.has_extension);
        EXPECT_EQ(layout.report_path, c.report_path);
        EXPECT_EQ(layout.export_directory, c.export_directory);
        // Rows without a stem leave segment_7 empty, and segment_path is not called for them.
        if (c.has_stem) {
            EXPECT_EQ(layout.segment_path(7), c.segment_7);
        }
        EXPECT_EQ(layout.temp_prefix, c.temp_prefix);
        EXPECT_EQ(layout.old_path, c.old_path);
    }
}

// A null path is accepted and gives the same result as a path with no name: empty strings and both
// flags false.
TEST(OutputLayout, ANullPathHasNoOutputs) {
    const OutputLayout layout = output_layout(nullptr, testing::quiet_context());
    EXPECT_EQ(layout.path, "");
    EXPECT_FALSE(layout.has_stem);
    EXPECT_FALSE(layout.has_extension);
    EXPECT_EQ(layout.report_path, "");
}

}  // namespace
}  // namespace cellpost
