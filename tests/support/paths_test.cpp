/*
 * Checks the path helpers and the file system calls beneath them. The PathParts tests work on
 * strings alone: they split, join and convert paths under an explicit separator style, so Windows
 * rules can be tested on POSIX and the reverse. The FileUtilities tests create real files in a
 * scratch directory and then ask for sizes, existence, listings, renames and new directories. A
 * Windows section checks how long paths are rewritten before they reach the system, and that files
 * can be created, measured and removed through that form.
 */
#include "support/paths.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/test_support.hpp"
#include "support/file_system.hpp"
#include "support/output_layout.hpp"

#if defined(_WIN32)
#include <windows.h>

#include "support/windows_path.hpp"
#endif

namespace cellpost {
namespace {

Context styled(PathStyle style) {
    Context context = testing::quiet_context();
    context.path_style = style;
    return context;
}

TEST(PathParts, SplitAtTheSeparatorsOfEachStyle) {
    struct Case {
        PathStyle style;
        const char* path;
        const char* dir;
        const char* prefix;
        const char* base;
        const char* stem;  // null: file_stem fails
    };
    // The Windows style splits at both '\\' and '/', whichever comes last, while the POSIX style
    // splits at '/' only. That is why "lab\\cell.csv" is a single name in one of the POSIX rows.
    const auto win = PathStyle::windows;
    const auto posix = PathStyle::posix;
    const Case cases[] = {
        {win, "C:\\data\\cell.csv", "C:\\data", "C:\\data\\", "cell.csv", "cell"},
        {win, "C:\\cell.csv", "C:", "C:\\", "cell.csv", "cell"},
        {win, "\\cell.csv", "", "\\", "cell.csv", "cell"},
        {win, "cell.csv", "", "", "cell.csv", "cell"},
        {win, "C:/data/cell.csv", "C:/data", "C:/data/", "cell.csv", "cell"},
        {win, "C:\\data/sub\\x.y.csv", "C:\\data/sub", "C:\\data/sub\\", "x.y.csv", "x.y"},
        {win, "C:\\data\\", "C:\\data", "C:\\data\\", "", nullptr},
        {win, "C:\\run.2\\log", "C:\\run.2", "C:\\run.2\\", "log", nullptr},
        {win, "C:\\data\\cell_07.run3.csv", "C:\\data", "C:\\data\\", "cell_07.run3.csv", "cell_07.run3"},
        {posix, "/lab/cell.csv", "/lab", "/lab/", "cell.csv", "cell"},
        {posix, "/cell.csv", "", "/", "cell.csv", "cell"},
        {posix, "cell.csv", "", "", "cell.csv", "cell"},
        {posix, "lab\\cell.csv", "", "", "lab\\cell.csv", "lab\\cell"},
        {posix, "a/b\\c.d/e.csv", "a/b\\c.d", "a/b\\c.d/", "e.csv", "e"},
    };
    for (const auto& c : cases) {
        const Context context = styled(c.style);
        // The marker shows whether a call wrote its output. file_stem has to leave it alone on
        // failure, whereas dir_name replaces it even when the directory is empty.
        std::string out = "untouched";
        ASSERT_EQ(dir_name(c.path, out, context), 0) << c.path;
        EXPECT_EQ(out, c.dir) << c.path;
        // dir_name drops the last separator and parent_prefix keeps it. Only the prefix tells
        // "/cell.csv" from "cell.csv", since the directory is empty for both; prefix plus base
        // name gives back the whole path.
        EXPECT_EQ(parent_prefix(c.path, context), c.prefix) << c.path;
        ASSERT_EQ(base_name(c.path, out, context), 0) << c.path;
        EXPECT_EQ(out, c.base) << c.path;
        out = "untouched";
        // The stem ends at the last dot of the base name, so "x.y.csv" gives "x.y". A dot in a
        // directory does not count, and "C:\\run.2\\log" fails.
        EXPECT_EQ(file_stem(c.path, out, context), c.stem ? 0 : -1) << c.path;
        EXPECT_EQ(out, c.stem ? c.stem : "untouched") << c.path;
    }
}

TEST(PathParts, StripExtensionCutsAtTheLastDotOfTheWholePath) {
    std::string out = "untouched";
    EXPECT_EQ(strip_extension("C:\\data\\cell.csv", out), 0);
    EXPECT_EQ(out, "C:\\data\\cell");
    // Unlike file_stem, this function does not look for separators, so a dot in a directory name
    // cuts the path there and the file name is lost with it. Callers need a path whose file name
    // has a dot of its own.
    EXPECT_EQ(strip_extension("C:\\run.2\\log", out), 0);
    EXPECT_EQ(out, "C:\\run");
    EXPECT_EQ(strip_extension(".csv", out), 0);
    EXPECT_EQ(out, "");
    out = "untouched";
    EXPECT_EQ(strip_extension("C:\\data\\log", out), -1);
    EXPECT_EQ(strip_extension(nullptr, out), -1);
    EXPECT_EQ(out, "untouched");
}

TEST(PathParts, NameFailuresPrintTheConsoleMessage) {
    std::FILE* console = std::tmpfile();
    Context context = testing::quiet_context();
    context.console = console;
    std::string out;
    EXPECT_EQ(file_stem(nullptr, out, context), -1);
    EXPECT_EQ(dir_name(nullptr, out, context), -1);
    EXPECT_EQ(file_stem("no_dot", out, context), -1);
    // The rewind does two jobs: it writes out what is still buffered and makes the switch from
    // writing to reading valid, as stdio requires for a stream used both ways.
    std::rewind(console);
    char text[512] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, console);
    std::fclose(console);
    const std::string line = "[2024/05/17 03:41:07 PM]: Error: Problems with getting file name.\n";
    // Each of the three failing calls prints one 66-character line, 198 in all, which fits the
    // 512-byte buffer. A null path and a name without a dot give the same message.
    EXPECT_EQ(std::string(text, n), line + line + line);
}

TEST(PathParts, JoinUsesTheStyleSeparator) {
    std::string path = "C:\\data";
    append_component(path, "Log_files", styled(PathStyle::windows));
    EXPECT_EQ(path, "C:\\data\\Log_files");
    path = "lab";
    append_component(path, "x.csv", styled(PathStyle::posix));
    EXPECT_EQ(path, "lab/x.csv");
}

// An output directory moves the report and the export root there, with
// their names, and leaves the repair's files beside the measurement file.
TEST(PathParts, OutputLayoutInAnotherDirectory) {
    struct Case {
        const char* path;
        const char* directory;
        PathStyle style;
        const char* report;
        const char* segments;
    };
    // A directory that already ends in a separator gets no second one. Otherwise the style's own
    // separator is added, even after a directory written with the other kind: "D:/out" becomes
    // "D:/out\\Log_files".
    const Case cases[] = {
        {"raw/cell.csv", "out", PathStyle::posix, "out/Log_files/cell_errors.log",
         "out/Data_exported/cell_data_exported"},
        {"cell.csv", "/srv/out/", PathStyle::posix, "/srv/out/Log_files/cell_errors.log",
         "/srv/out/Data_exported/cell_data_exported"},
        {"C:\\raw\\cell.csv", "D:\\out\\", PathStyle::windows, "D:\\out\\Log_files\\cell_errors.log",
         "D:\\out\\Data_exported\\cell_data_exported"},
        {"C:\\raw\\cell.csv", "D:/out", PathStyle::windows, "D:/out\\Log_files\\cell_errors.log",
         "D:/out\\Data_exported\\cell_data_exported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.directory);
        Context context;
        context.console = nullptr;
        context.path_style = c.style;
        const OutputLayout beside = output_layout(c.path, context);
        // The second layout differs from the first in the report path and the export directory,
        // and so in the segment paths. The stem, the temporary prefix and the old-file path have
        // to match.
        const OutputLayout moved = output_layout_in(c.path, c.directory, context);
        EXPECT_EQ(moved.report_path, c.report);
        EXPECT_EQ(moved.export_directory, c.segments);
        EXPECT_EQ(moved.segment_path(3), std::string(c.segments) + (c.style == PathStyle::posix ? "/" : "\\") +
                                             "cell_segment_003.csv");
        EXPECT_EQ(moved.temp_prefix, beside.temp_prefix);
        EXPECT_EQ(moved.old_path, beside.old_path);
        EXPECT_EQ(moved.stem, beside.stem);
    }
}

// Replacement is one for one, so the length stays the same and a doubled slash becomes a doubled
// backslash. That lets the char array version work in place.
TEST(PathParts, ConvertSlashesReplacesEverySlash) {
    char path[] = "C:/data//cell.csv";
    convert_slashes(path);
    EXPECT_STREQ(path, "C:\\data\\\\cell.csv");
    std::string unchanged = "C:\\data";
    convert_slashes(unchanged);
    EXPECT_EQ(unchanged, "C:\\data");
}

class FileUtilities : public ::testing::Test {
protected:
    testing::ScratchDirectory dir_;
};

TEST_F(FileUtilities, FileSizeMeasuresFilesOnly) {
    testing::write_file(dir_ / "empty.csv", "");
    testing::write_file(dir_ / "five.csv", "12345");
    // An empty file gives 0 and a failure gives -1, so callers must test for a negative result
    // rather than for zero. A directory counts as a failure.
    EXPECT_EQ(file_size((dir_ / "empty.csv").c_str()), 0);
    EXPECT_EQ(file_size((dir_ / "five.csv").c_str()), 5);
    EXPECT_EQ(file_size((dir_ / "missing.csv").c_str()), -1);
    EXPECT_EQ(file_size(dir_.path().string().c_str()), -1);
}

TEST_F(FileUtilities, FileSizeMeasuresFilesAboveFourGigabytes) {
    const std::string path = dir_ / "sparse.csv";
    testing::write_file(path, "");
    // The size is 5368709127, which does not fit in 32 bits: cut to an unsigned 32-bit value it
    // would read 1073741831. The extra 7 bytes make the low part distinctive too.
    const std::uintmax_t size = (std::uintmax_t{5} << 30) + 7;
    std::error_code error;
    std::filesystem::resize_file(path, size, error);
    // resize_file extends the file without data being written to it, but a file system may still
    // refuse the size. That says nothing about file_size, so the test is skipped.
    if (error) GTEST_SKIP() << "the file system cannot hold a 5 GiB file: " << error.message();
    EXPECT_EQ(file_size(path.c_str()), static_cast<std::int64_t>(size));
}

// Names are UTF-8 on every platform, in both directions: paths the library
// is given and names that a directory listing hands back.
TEST_F(FileUtilities, NamesAreUtf8) {
    const std::string name = "Zelle_\xc3\xa4.csv";
    testing::write_file(dir_ / name, "12345");
    // The standard library looks the name up independently, so an encoding mistake shared by the
    // writing and reading helpers would still show.
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / std::filesystem::path(u8"Zelle_\u00e4.csv")));
    EXPECT_EQ(file_size((dir_ / name).c_str()), 5);
    EXPECT_EQ(directory_contains(dir_.path().string().c_str(), name.c_str()), 1);
    EXPECT_EQ(count_csv_files(dir_.path().string().c_str()), 1);
#if defined(_WIN32)
    // A name in the ANSI code page, as a host may pass it: read as such when
    // it is not UTF-8.
    if (::GetACP() == 1252) {
        // Byte 0xE4 is the same letter in code page 1252, but followed by '.' it is not valid
        // UTF-8, so this path has to reach the same file through the fallback.
        const std::string ansi = testing::utf8_string(dir_.path()) + "\\Zelle_\xe4.csv";
        EXPECT_EQ(file_size(ansi.c_str()), 5);
    }
#endif
}

TEST_F(FileUtilities, ExistenceAndDirectoryTests) {
    testing::write_file(dir_ / "cell.csv", "x");
    std::filesystem::create_directory(dir_.path() / "sub.csv");
    EXPECT_EQ(file_exists((dir_ / "cell.csv").c_str()), 1);
    EXPECT_EQ(file_exists((dir_ / "missing").c_str()), 0);
    EXPECT_EQ(file_exists(dir_.path().string().c_str()), 0);  // a directory is no file
    EXPECT_EQ(is_directory(dir_.path().string().c_str()), 1);
    EXPECT_EQ(is_directory((dir_ / "cell.csv").c_str()), 0);
    EXPECT_EQ(is_directory((dir_ / "missing").c_str()), 0);
    EXPECT_EQ(directory_contains(dir_.path().string().c_str(), "cell.csv"), 1);
    // Names are compared by case even where the file system itself ignores it. The entries "." and
    // ".." count as contained, and a path that is not a directory contains nothing.
    EXPECT_EQ(directory_contains(dir_.path().string().c_str(), "CELL.CSV"), 0);
    EXPECT_EQ(directory_contains(dir_.path().string().c_str(), "."), 1);
    EXPECT_EQ(directory_contains(dir_.path().string().c_str(), ".."), 1);
    EXPECT_EQ(directory_contains((dir_ / "cell.csv").c_str(), "x"), 0);
}

TEST_F(FileUtilities, CountCsvFilesMatchesTheNamePartCaseSensitively) {
    for (const char* name : {"a.csv", "b.CSV", "c.csv.bak", "e.txt"}) testing::write_file(dir_ / name, "");
    std::filesystem::create_directory(dir_.path() / "d.csv");
    // The three matches are "a.csv", "c.csv.bak" and the directory "d.csv": the text may stand
    // anywhere in the name, and directories count too. "b.CSV" fails on case. A missing directory
    // gives 0, the same as one without matches.
    EXPECT_EQ(count_csv_files(dir_.path().string().c_str()), 3);
    EXPECT_EQ(count_csv_files((dir_ / "missing").c_str()), 0);
}

TEST_F(FileUtilities, ReadWholeFileNeedsExactlyCapacityMinusOneBytes) {
    testing::write_file(dir_ / "f.csv", "abcd");
    const std::string path = dir_ / "f.csv";
    char buffer[8] = {};
    EXPECT_EQ(read_whole_file(path.c_str(), buffer, 1), 0);
    // One byte of the capacity is kept for the terminator. The file holds 4 bytes, so capacity 5
    // reads it whole, 3 reads the first 2, and 6 fails because the fifth byte is not there.
    // Callers therefore pass the file's size plus one.
    EXPECT_EQ(read_whole_file(path.c_str(), buffer, 5), 4);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(read_whole_file(path.c_str(), buffer, 3), 2);
    EXPECT_EQ(read_whole_file(path.c_str(), buffer, 6), -1);
    EXPECT_EQ(read_whole_file((dir_ / "missing").c_str(), buffer, 2), -1);
}

TEST_F(FileUtilities, RenameNeverReplacesAnExistingFile) {
    const FileSystem& fs = native_file_system();
    testing::write_file(dir_ / "a", "A");
    testing::write_file(dir_ / "b", "B");
    EXPECT_FALSE(fs.rename_no_replace((dir_ / "a").c_str(), (dir_ / "b").c_str()));
    // A refused rename must leave the target's content alone; the successful one below also has to
    // make the old name disappear.
    EXPECT_EQ(testing::read_file(dir_ / "b"), "B");
    EXPECT_TRUE(fs.rename_no_replace((dir_ / "a").c_str(), (dir_ / "c").c_str()));
    EXPECT_EQ(testing::read_file(dir_ / "c"), "A");
    EXPECT_FALSE(fs.exists((dir_ / "a").c_str()));
}

TEST_F(FileUtilities, MakeDirectoryTellsCreatedFromExisting) {
    const FileSystem& fs = native_file_system();
    EXPECT_EQ(fs.make_directory((dir_ / "Log_files").c_str()), MakeDirectory::created);
    EXPECT_EQ(fs.make_directory((dir_ / "Log_files").c_str()), MakeDirectory::existed);
    testing::write_file(dir_ / "file", "");
    // "existed" is kept for a directory: a plain file of that name is a failure, and so is a
    // missing parent, because parents are not created on the way.
    EXPECT_EQ(fs.make_directory((dir_ / "file").c_str()), MakeDirectory::failed);
    EXPECT_EQ(fs.make_directory((dir_ / "no/such").c_str()), MakeDirectory::failed);
}

#if defined(_WIN32)
// Paths at the classic calls' length limit go to Windows in the "\\?\"
// form of their full path, so that they open where long paths are not
// enabled; shorter ones go as given. Wine accepts long paths either way:
// what shows here is the form, and that the file system works through it.
TEST_F(FileUtilities, LongPathsGetTheExtendedForm) {
    // Four 60-character directories, their separators and "cell.csv" make a relative path of 252
    // characters, which grows further once the current directory is put in front.
    const std::string segment(60, 'd');
    const std::string relative = segment + "\\" + segment + "\\" + segment + "\\" + segment + "\\cell.csv";
    const testing::CurrentDirectory here(dir_.path());
    // Read back from the system, because the full path is built from the current directory as the
    // system spells it, which may differ from the scratch path.
    const std::wstring here_text = std::filesystem::current_path().wstring();
    std::wstring expected = L"\\\\?\\" + here_text + L"\\" + testing::utf8_path(relative).wstring();
    EXPECT_EQ(windows_path(relative.c_str()), expected);
    // Forward slashes and '..' are resolved in the full path.
    std::string slashed = "x/../" + relative;
    for (char& c : slashed) {
        if (c == '\\') c = '/';
    }
    EXPECT_EQ(windows_path(slashed.c_str()), expected);
    EXPECT_EQ(windows_path("cell.csv"), L"cell.csv");
    EXPECT_EQ(windows_path("C:/data/cell.csv"), L"C:/data/cell.csv");
    const std::string network = "\\\\server\\share\\" + relative;
    // In the extended form of a network path, "UNC\\" stands in place of the two leading
    // backslashes.
    EXPECT_EQ(windows_path(network.c_str()),
              L"\\\\?\\UNC\\server\\share\\" + testing::utf8_path(relative).wstring());
    const std::wstring extended = L"\\\\?\\C:\\" + std::wstring(300, L'x');
    const std::string extended_text(extended.begin(), extended.end());
    // A path that already has the prefix must come back unchanged, not prefixed twice.
    EXPECT_EQ(windows_path(extended_text.c_str()), extended);

    // The file system creates, measures, lists and removes through the form.
    const FileSystem& files = native_file_system();
    std::string directory;
    // One level is made per pass, since make_directory fails when the parent is missing. An
    // existing level is accepted.
    for (int i = 0; i < 4; ++i) {
        directory += (i > 0 ? "\\" : "") + segment;
        ASSERT_NE(files.make_directory(directory.c_str()), MakeDirectory::failed) << directory;
    }
    FilePtr created = files.create_new(relative.c_str());
    ASSERT_NE(created, nullptr);
    ASSERT_TRUE(created->write("12345", 5));
    ASSERT_TRUE(created->close());
    EXPECT_EQ(files.file_size(relative.c_str()), 5);
    EXPECT_TRUE(files.same_file(relative.c_str(), slashed.c_str()));
    EXPECT_EQ(directory_contains(directory.c_str(), "cell.csv"), 1);
    EXPECT_TRUE(files.remove(relative.c_str()));
    EXPECT_FALSE(files.exists(relative.c_str()));
}
#endif

}  // namespace
}  // namespace cellpost
