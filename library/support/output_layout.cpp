/*
 * Works out, from the text of a measurement file's path alone, where the operations put their
 * output; nothing here touches the disk. Both output_layout() and output_layout_in() go through
 * layout_under(), which fills the struct once, and the segment methods later build on its stem,
 * export directory and path style.
 */
#include "support/output_layout.hpp"

#include <cstdio>

#include "support/paths.hpp"

namespace cellpost {

namespace {

// The silent context of the path utilities: they then print nothing.
Context quiet(const Context& context) {
    return context.without_console();
}

}  // namespace

// Pads to three digits: stem "cell" and number 7 give "cell_segment_007.csv".
std::string OutputLayout::segment_name(int number) const {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.csv", number);
    return stem + "_segment_" + name;
}

// Needs has_stem: without it export_directory is empty and the result would start with a
// separator.
std::string OutputLayout::segment_path(int number) const {
    std::string segment = export_directory;
    Context style;
    style.path_style = path_style;
    append_component(segment, segment_name(number), style);
    return segment;
}

namespace {

OutputLayout layout_under(const char* path, const std::string* output_directory, const Context& context) {
    const Context silent = quiet(context);
    OutputLayout layout;
    layout.path_style = context.path_style;
    layout.path = path != nullptr ? path : "";
    base_name(layout.path.c_str(), layout.base_name, silent);
    layout.has_stem = path != nullptr && file_stem(path, layout.stem, silent) == 0;
    layout.has_extension = strip_extension(layout.path.c_str(), layout.old_path) == 0;
    if (layout.has_extension) layout.old_path += "_old.csv";

    // Taken before the root can change, so the temporary file stays beside the measurement file
    // even when an output directory is given.
    layout.temp_prefix.assign(parent_prefix(layout.path, context));
    std::string root = layout.temp_prefix;
    if (output_directory != nullptr) {
        // The directory with its separator, as parent_prefix gives one.
        root = *output_directory;
        // "out" becomes "out/", while "out/" is kept. An empty directory stays empty, because a
        // separator alone would name the root.
        if (!root.empty() && !is_separator(root.back(), context.path_style)) root += join_separator(context.path_style);
    }
    if (layout.has_stem) {
        layout.report_directory.assign(root);
        layout.report_directory += "Log_files";
        layout.report_path = layout.report_directory;
        append_component(layout.report_path, layout.stem + "_errors.log", context);
        layout.export_root.assign(root);
        layout.export_root += "Data_exported";
        layout.export_directory = layout.export_root;
        append_component(layout.export_directory, layout.stem + "_data_exported", context);
    }
    return layout;
}

}  // namespace

OutputLayout output_layout(const char* path, const Context& context) { return layout_under(path, nullptr, context); }

OutputLayout output_layout_in(const char* path, const std::string& directory, const Context& context) {
    return layout_under(path, &directory, context);
}

}  // namespace cellpost
