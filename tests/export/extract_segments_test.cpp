/*
 * Runs the segment extraction on small measurement files in a scratch directory and compares the
 * segment files, the log and the return value with expected text. A test lists command types,
 * measurement() turns them into data lines numbered from 1, the fixture's run() extracts them, and
 * segment(), opening() and closing() build what should be on disk and in the log. Later tests put
 * a failing or swapping file system into the shared Context, or hang a tap on the run, to check
 * what an error leaves behind and when reading may stop early.
 */
#include "export/extract_segments.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/experiment.hpp"
#include "common/faulty_files.hpp"
#include "common/test_support.hpp"
#include "support/file_system.hpp"
#include "support/text_writer.hpp"

namespace cellpost {
namespace {

namespace fs = std::filesystem;
using testing::crlf;
using testing::Line;
using testing::read_file;
using testing::write_file;

constexpr const char* header =
    "Time [s], Time Stamp[ms], Cell Current [A], Cell Voltage [V], Cell Temperature [deg C], Cell Charge "
    "[mAh], Command Type <1;6>\n";
const std::string stamp(testing::log_stamp);
constexpr const char* legend =
    "\nLEGEND:\n"
    "C - segment with measured data from charging\n"
    "R - segment with measured data used for calculating parameters Uo and Ro\n"
    "D - segment with measured data used for calculating all parameters\n\n";

// By data line: 1-3 are type 2, 4-5 lie outside any segment, 6-9 open with type 5 and keep the
// type 4 lines after it, 10-13 and 14-16 each open with type 3 after type 4, 17-18 are type 2
// again, and 19-20 belong to no segment. That makes five segments, logged as C, R, D, D, C.
const std::vector<int> worked_example = {2, 2, 2, 4, 4, 5, 5, 4, 4, 3, 3, 4, 4, 3, 3, 4, 2, 2, 1, 1};

// Data line number i (from 1) carries i as its time stamp, so each row
// tells which line it came from.
std::string data_line(int i, int type) { return Line().stamp(i).type(type).text(); }
// The columns other than stamp and type are the values Line() fills in by default, so a change to
// those defaults has to be made here too.
std::string row(int i, int type) {
    return "12:00:00," + std::to_string(i) + ",1.5,3.7,25.0,100," + std::to_string(type) + "\n";
}

// The title line is not a data line: it takes no number and reaches no segment file, though a tap
// hears it.
std::string measurement(const std::vector<int>& types) {
    std::string text = "Time,Stamp,Command\r\n";
    for (std::size_t i = 0; i < types.size(); ++i) text += data_line(static_cast<int>(i) + 1, types[i]);
    return text;
}

// A segment file holding data lines first..last of `types`.
std::string segment(const std::vector<int>& types, int first, int last) {
    std::string text = header;
    for (int i = first; i <= last; ++i) text += row(i, types[static_cast<std::size_t>(i - 1)]);
    return crlf(text);
}

std::string line(const std::string& text) { return stamp + text + "\n"; }

using testing::ends_with;
using testing::FaultyFileSystem;

// Each test gets a fresh scratch directory, context and set of paths. root and export_dir are
// worked out once, for the input cell.csv, so a test that points data_path into another folder has
// to build its own export paths.
class ExtractSegments : public ::testing::Test {
protected:
    // Runs the extraction with a log file and keeps the log's text; `tap`,
    // when set, hears every line.
    int run(int sequence_position, char diagnostics = 'f') {
        // The log goes through the native file system even when context.files holds a faulty one,
        // so injected faults hit the extraction and not the record of it.
        auto writer = TextWriter::create(native_file_system(), log_path.c_str());
        EXPECT_NE(writer, nullptr);
        // extract_segments takes the letter and run_extract_segments the flag, so the rule that
        // only l and L mean short diagnostics is repeated here for the tapped call.
        const bool full = diagnostics != 'l' && diagnostics != 'L';
        const int result =
            tap == nullptr ? extract_segments(writer.get(), data_path.c_str(), sequence_position, diagnostics, context)
                           : run_extract_segments(writer.get(), data_path.c_str(), sequence_position, full,
                                                  output_layout(data_path.c_str(), context), context, tap)
                                 .status();
        EXPECT_TRUE(writer->close());
        log = read_file(log_path);
        return result;
    }
    int run_on(const std::vector<int>& types, int sequence_position, char diagnostics = 'f') {
        write_file(data_path, measurement(types));
        return run(sequence_position, diagnostics);
    }

    std::string segment_path(int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "cell_segment_%03d.csv", n);
        return (fs::path(export_dir) / name).string();
    }
    // Directory order is unspecified, hence the sort. Any entry counts, also a temporary file left
    // over. The iterator throws when export_dir is missing, so tests in which nothing may be made
    // check fs::exists(root) instead.
    std::vector<std::string> exported() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(export_dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::vector<std::string> names(int count) {
        std::vector<std::string> out;
        char name[32];
        for (int n = 1; n <= count; ++n) {
            std::snprintf(name, sizeof name, "cell_segment_%03d.csv", n);
            out.emplace_back(name);
        }
        return out;
    }

    // The log of a run up to and including "Generating files." (and the
    // legend in full diagnostics).
    std::string opening(bool full = true) const {
        std::string text = line("File '" + data_path +
                                "' is containing standard segment sequence. Trying separating this file.");
        // Short diagnostics leave out both "Making directory" lines, the success line of the outer
        // directory and the legend. The success line of the export directory is in both kinds of
        // log.
        if (full) {
            text += line("Making directory '" + root + "'.");
            text += line("Directory '" + root + "' succesfully created.");
            text += line("Making directory '" + export_dir + "'.");
        }
        text += line("Directory '" + export_dir +
                     "' succesfully created. All generated files will be saved in this directory.");
        text += line("Generating files.");
        if (full) text += legend;
        return text;
    }
    std::string closing() const {
        return line("All files were succesfully generated. They are saved in directory '" + export_dir +
                    "'.");
    }

    // Stands before the paths because they are initialised from it, and members are initialised in
    // the order of their declaration. For the same reason root stands before export_dir.
    testing::ScratchDirectory dir;
    Context context = testing::quiet_context();
    std::string data_path = dir / "cell.csv";
    std::string log_path = dir / "run.log";
    std::string root = dir / "Data_exported";
    std::string export_dir = (fs::path(root) / "cell_data_exported").string();
    std::string log;
    // Not owned. Null makes run() call extract_segments; otherwise it calls run_extract_segments
    // with this tap.
    ExtractionTap* tap = nullptr;
};

TEST_F(ExtractSegments, WorkedExampleFromTheFirstSegment) {
    // Reads of 1 and 7 bytes cut lines, numbers and line ends apart, and the output must not
    // depend on where the cuts fall. The later rounds find the directories already there and still
    // expect the same log: an existing directory is announced as created, and no file is reported
    // as removed.
    for (const std::size_t read_size : {default_read_size, std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(read_size);
        context.read_size = read_size;
        ASSERT_EQ(run_on(worked_example, 1), 0);
        EXPECT_EQ(exported(), names(5));
        EXPECT_EQ(read_file(segment_path(1)), segment(worked_example, 1, 3));
        EXPECT_EQ(read_file(segment_path(2)), segment(worked_example, 6, 9));
        EXPECT_EQ(read_file(segment_path(3)), segment(worked_example, 10, 13));
        EXPECT_EQ(read_file(segment_path(4)), segment(worked_example, 14, 16));
        EXPECT_EQ(read_file(segment_path(5)), segment(worked_example, 17, 18));
        EXPECT_EQ(log,
                  crlf(opening() + line("Creating segment no. 1. (C)") + line("Segment no. 1 created.") +
                       line("Creating segment no. 2. (R)") + line("Segment no. 2 created.") +
                       line("Creating segment no. 3. (D)") + line("Segment no. 3 created.") +
                       line("Creating segment no. 4. (D)") + line("Segment no. 4 created.") +
                       line("Creating segment no. 5. (C)") + line("Segment no. 5 created.") + closing()));
    }
}

TEST_F(ExtractSegments, WorkedExampleFromTheSecondSegment) {
    ASSERT_EQ(run_on(worked_example, 2), 0);
    EXPECT_EQ(exported(), names(4));
    EXPECT_EQ(read_file(segment_path(1)), segment(worked_example, 6, 9));
    EXPECT_EQ(read_file(segment_path(2)), segment(worked_example, 10, 13));
    EXPECT_EQ(read_file(segment_path(3)), segment(worked_example, 14, 16));
    EXPECT_EQ(read_file(segment_path(4)), segment(worked_example, 17, 18));
    EXPECT_EQ(log, crlf(opening() + line("Creating segment no. 1. (R)") + line("Segment no. 1 created.") +
                        line("Creating segment no. 2. (D)") + line("Segment no. 2 created.") +
                        line("Creating segment no. 3. (D)") + line("Segment no. 3 created.") +
                        line("Creating segment no. 4. (C)") + line("Segment no. 4 created.") + closing()));
}

// Inside the window, type 3 directly after type 5 carries on the open segment, so all four lines
// form one R segment. No line closes it; the end of the file does, and it gets the same "created"
// line as a segment closed by a boundary.
TEST_F(ExtractSegments, SegmentOpenAtTheEndIsClosedAndAnnounced) {
    const std::vector<int> types = {5, 5, 3, 3};
    ASSERT_EQ(run_on(types, 1), 0);
    EXPECT_EQ(exported(), names(1));
    EXPECT_EQ(read_file(segment_path(1)), segment(types, 1, 4));
    EXPECT_EQ(log, crlf(opening() + line("Creating segment no. 1. (R)") + line("Segment no. 1 created.") +
                        closing()));

    // Segments before the window are counted by the closed-state rule: the
    // change from 5 to 3 starts one there.
    ASSERT_EQ(run_on(types, 2), 0);
    EXPECT_EQ(exported(), names(1));
    EXPECT_EQ(read_file(segment_path(1)), segment(types, 3, 4));
    EXPECT_EQ(log, crlf(opening() + line("Creating segment no. 1. (D)") + line("Segment no. 1 created.") +
                        closing()));
}

// Types 2, 3 and 5 can open a segment, and what ends it depends on how it began. One opened by
// type 2 ends at any other type. One opened by type 3 keeps types 4, 5 and 6 and unknown ones,
// ends at type 1, and gives way to a new segment at type 2, or at a type 3 that follows type 4.
TEST_F(ExtractSegments, SegmentsFollowTheStateRules) {
    struct Case {
        std::vector<int> types;
        int sequence_position;
        std::vector<std::pair<int, int>> segments;  // data lines of each file
    };
    const std::vector<Case> cases = {
        {{2, 2, 1, 2}, 1, {{1, 2}, {4, 4}}},
        {{2, 2, 4, 4}, 1, {{1, 2}}},
        {{2, 2, 6}, 1, {{1, 2}}},
        {{2, 2, 4, 4, 3}, 1, {{1, 2}, {5, 5}}},
        {{3, 4, 3}, 1, {{1, 2}, {3, 3}}},
        {{5, 4, 5}, 1, {{1, 3}}},
        {{3, 5, 3, 6, 4}, 1, {{1, 5}}},
        {{2, 5, 2, 3}, 1, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}},
        {{1, 1, 2}, 1, {{3, 3}}},
        {{4, 4, 6, 1}, 1, {}},
        {{6, 3}, 1, {{2, 2}}},
        {{3, 1, 3}, 1, {{1, 1}, {3, 3}}},
        // Unknown types neither start a segment nor end one outside charging.
        {{3, 0, 7, 3}, 1, {{1, 4}}},
        {{2, 0, 2}, 1, {{1, 1}, {3, 3}}},
        {{0, 9}, 1, {}},
        {{2, 3, 2, 3, 2}, 3, {{3, 3}, {4, 4}, {5, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.types) + " from " + std::to_string(c.sequence_position));
        fs::remove_all(root);
        ASSERT_EQ(run_on(c.types, c.sequence_position), 0);
        ASSERT_EQ(exported(), names(static_cast<int>(c.segments.size())));
        for (std::size_t k = 0; k < c.segments.size(); ++k) {
            EXPECT_EQ(read_file(segment_path(static_cast<int>(k) + 1)),
                      segment(c.types, c.segments[k].first, c.segments[k].second));
        }
    }
}

TEST_F(ExtractSegments, WritesAtMostTwentySevenSegments) {
    // Every line starts a segment of its own: 31 segments, the window takes
    // the 2nd to the 28th.
    std::vector<int> types;
    // Odd data lines are type 2 and even ones type 3. With the window starting at segment 2, file
    // n holds data line n + 1, so odd file numbers are D and even ones C.
    for (int i = 0; i < 31; ++i) types.push_back(i % 2 == 0 ? 2 : 3);
    ASSERT_EQ(run_on(types, 2), 0);
    EXPECT_EQ(exported(), names(27));
    for (int n = 1; n <= 27; ++n) EXPECT_EQ(read_file(segment_path(n)), segment(types, n + 1, n + 1)) << n;
    EXPECT_FALSE(fs::exists(segment_path(28)));

    std::string expected = opening();
    for (int n = 1; n <= 27; ++n) {
        expected += line("Creating segment no. " + std::to_string(n) + (n % 2 == 1 ? ". (D)" : ". (C)"));
        expected += line("Segment no. " + std::to_string(n) + " created.");
    }
    EXPECT_EQ(log, crlf(expected + closing()));
}

// The measurement has five segments, so position 6 is the first that finds none. That counts as
// success: the run returns 0 and logs its usual closing line.
TEST_F(ExtractSegments, SequencePositionBeyondTheSegmentsMakesOnlyTheDirectories) {
    ASSERT_EQ(run_on(worked_example, 6), 0);
    EXPECT_TRUE(fs::is_directory(export_dir));
    EXPECT_TRUE(exported().empty());
    EXPECT_EQ(log, crlf(opening() + closing()));
}

TEST_F(ExtractSegments, SequencePositionBelowOneTouchesNothing) {
    write_file(data_path, measurement(worked_example));
    // INT_MIN covers arithmetic on the position, since subtracting 1 from it would overflow. The
    // single log line shows that the position is turned down before any directory is tried.
    for (const int position : {0, -1, INT_MIN}) {
        EXPECT_EQ(run(position), -1);
        EXPECT_EQ(
            log,
            crlf(line("File '" + data_path +
                      "' is not containing standard segment sequence. This file will be not processed.")));
        EXPECT_FALSE(fs::exists(root));
    }
}

TEST_F(ExtractSegments, OnlyCompleteDataLinesOfTwentyFiveFieldsOrMoreAreExported) {
    // Type 1 ends a segment of type 2. If the 24-field line cut from this content were taken as
    // data, the segment would close there and the next data line would open a second file; a
    // single file with four rows shows that it was passed over.
    const std::string content = Line().type(1).content();
    std::string text = "Time,Stamp,Command\r\n";
    text += data_line(1, 2);
    // The 16th field of this note is 3, which would open a D segment if a line starting with #
    // counted as data.
    text += "# note 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,3\r\n";
    text += "\r\n";
    text += "12:00:00,5,3\r\n";                              // a data line of 3 fields
    text += content.substr(0, content.rfind(',')) + "\r\n";  // 24 fields, type 1
    text += data_line(2, 2);
    text += " " + data_line(9, 1);                            // begins with a blank
    text += Line().stamp(3).type(2).content() + ",26th\r\n";  // 26 fields
    text += data_line(4, 2);
    // Stamp 5 is absent from the expected rows although the line has all 25 fields: without a line
    // end it is not complete.
    text += Line().stamp(5).type(2).content();  // no line end
    write_file(data_path, text);
    ASSERT_EQ(run(1), 0);
    EXPECT_EQ(exported(), names(1));
    EXPECT_EQ(read_file(segment_path(1)),
              crlf(std::string(header) + row(1, 2) + row(2, 2) + row(3, 2) + row(4, 2)));
    EXPECT_EQ(log, crlf(opening() + line("Creating segment no. 1. (C)") + line("Segment no. 1 created.") +
                        closing()));
}

TEST_F(ExtractSegments, DiagnosticsLetters) {
    const std::string full_log = crlf(opening(true) + line("Creating segment no. 1. (R)") +
                                      line("Segment no. 1 created.") + closing());
    const std::string lite_log = crlf(opening(false) + closing());
    const std::vector<int> types = {5, 5};
    // Only l and L give the short log. An unknown letter and the null character mean full
    // diagnostics, and the letter does not change the segment file.
    const std::pair<char, bool> letters[] = {{'f', true},  {'F', true},  {'x', true},
                                             {'\0', true}, {'l', false}, {'L', false}};
    for (const auto& [letter, full] : letters) {
        SCOPED_TRACE(static_cast<int>(letter));
        ASSERT_EQ(run_on(types, 1, letter), 0);
        EXPECT_EQ(log, full ? full_log : lite_log);
        EXPECT_EQ(read_file(segment_path(1)), segment(types, 1, 2));
    }
}

// A rerun that writes fewer segment files removes the earlier run's higher
// numbers, which would otherwise pass for this run's output, and leaves
// every other file alone.
TEST_F(ExtractSegments, RerunOverwritesTheSegmentsItWritesAndRemovesStaleOnes) {
    // Position 1 writes files 1 to 5 and position 2 only 1 to 4, so number 5 is the one stale
    // file.
    ASSERT_EQ(run_on(worked_example, 1), 0);
    write_file(fs::path(export_dir) / "notes.txt", "mine");
    write_file(fs::path(export_dir) / "cell_segment_5.csv", "not of this naming");
    write_file(fs::path(export_dir) / "other_segment_009.csv", "another stem");
    ASSERT_EQ(run_on(worked_example, 2), 0);
    EXPECT_EQ(log, crlf(opening() + line("Creating segment no. 1. (R)") + line("Segment no. 1 created.") +
                        line("Creating segment no. 2. (D)") + line("Segment no. 2 created.") +
                        line("Creating segment no. 3. (D)") + line("Segment no. 3 created.") +
                        line("Creating segment no. 4. (C)") + line("Segment no. 4 created.") +
                        line("Removed 1 segment file(s) of an earlier run, numbered above 4, from '" + export_dir +
                             "'.") +
                        closing()));
    std::vector<std::string> expected = names(4);
    for (const char* other : {"cell_segment_5.csv", "notes.txt", "other_segment_009.csv"}) expected.push_back(other);
    EXPECT_EQ(exported(), expected);
    EXPECT_EQ(read_file(segment_path(1)), segment(worked_example, 6, 9));
    EXPECT_EQ(read_file(segment_path(4)), segment(worked_example, 17, 18));
    EXPECT_EQ(read_file(fs::path(export_dir) / "notes.txt"), "mine");

    // The same run again finds nothing to remove.
    ASSERT_EQ(run_on(worked_example, 2), 0);
    EXPECT_EQ(log.find("Removed"), std::string::npos) << log;
}

#if !defined(_WIN32)
// Stale removal takes only regular files of exactly a segment file's name:
// a link of that name (to a file elsewhere), a FIFO and a directory stay,
// and so does the file that the link names.
TEST_F(ExtractSegments, StaleRemovalTakesOnlyRegularSegmentFiles) {
    ASSERT_EQ(run_on(worked_example, 1), 0);
    const fs::path precious = dir.path() / "precious.csv";
    write_file(precious, "the user's own\n");
    fs::remove(segment_path(5));
    fs::create_symlink(precious, segment_path(5));
    // Opening a FIFO that nobody writes to can block, so the kind of file has to be found out
    // without opening it for reading.
    ASSERT_EQ(mkfifo(segment_path(6).c_str(), 0600), 0);
    fs::create_directory(segment_path(7));
    write_file(segment_path(8), "an earlier run's\n");
    // Names 5 to 8 are all above the four files written, but only number 8 is a regular file,
    // hence a count of 1.
    ASSERT_EQ(run_on(worked_example, 2), 0);
    EXPECT_NE(log.find("Removed 1 segment file(s) of an earlier run, numbered above 4"), std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(fs::symlink_status(segment_path(8))));
    EXPECT_TRUE(fs::is_symlink(segment_path(5)));
    EXPECT_EQ(read_file(precious), "the user's own\n");
    EXPECT_TRUE(fs::is_fifo(segment_path(6)));
    EXPECT_TRUE(fs::is_directory(segment_path(7)));
}

// The native file system, except that right after the export directory is
// opened its name is made a link to another folder: a swap during the run,
// simulated at the worst moment.
class SwappingFileSystem final : public FileSystem {
public:
    explicit SwappingFileSystem(fs::path elsewhere) : elsewhere_(std::move(elsewhere)) {}
    DirectoryPtr open_directory(const char* path) const override {
        // Open first, swap after: the caller holds the real directory while its name already leads
        // to elsewhere_. Code that goes back to the path from here on lands in the other folder.
        DirectoryPtr opened = FileSystem::open_directory(path);
        // rename acts on the name itself. When path is a link, as in the test below, the link is
        // moved and the directory it leads to stays where it is.
        fs::rename(path, std::string(path) + ".moved");
        fs::create_directory_symlink(elsewhere_, path);
        return opened;
    }

private:
    fs::path elsewhere_;
};

// A link at the export directory's name that was there before the run is
// followed; one put there during the run redirects nothing: the files go
// to the directory opened at the start, and segment-named files in the
// other folder are neither replaced nor removed.
TEST_F(ExtractSegments, ALinkSwappedInDuringTheRunRedirectsNothing) {
    const fs::path real = dir.path() / "real";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(real);
    fs::create_directories(elsewhere);
    fs::create_directories(root);
    fs::create_directory_symlink(real, export_dir);
    // The 27 names that a full window can write are all taken in the other folder, so a
    // replacement or a stale removal through the swapped link would change at least one of them.
    for (int n = 1; n <= 27; ++n) write_file(elsewhere / fs::path(segment_path(n)).filename(), "theirs\n");
    // Number 9 is above the four files this run writes. It has to go from the directory opened at
    // the start, so removal must work on that directory just as writing does.
    write_file(real / fs::path(segment_path(9)).filename(), "an earlier run's\n");
    SwappingFileSystem files(elsewhere);
    context.files = &files;

    ASSERT_EQ(run_on(worked_example, 2), 0);
    for (int n = 1; n <= 27; ++n) {
        EXPECT_EQ(read_file(elsewhere / fs::path(segment_path(n)).filename()), "theirs\n") << n;
    }
    EXPECT_EQ(read_file(real / fs::path(segment_path(1)).filename()), segment(worked_example, 6, 9));
    EXPECT_EQ(read_file(real / fs::path(segment_path(4)).filename()), segment(worked_example, 17, 18));
    EXPECT_FALSE(fs::exists(real / fs::path(segment_path(5)).filename()));
    EXPECT_FALSE(fs::exists(real / fs::path(segment_path(9)).filename()));
}
#endif

// Folder and stem both contain 000. A number put in by replacing those digits anywhere in the path
// would change run000 or t000; only the digits after _segment_ may vary.
TEST_F(ExtractSegments, OnlyThePlaceholderAfterSegmentChanges) {
    fs::create_directory(dir.path() / "run000");
    const std::string path = (dir.path() / "run000" / "t000.csv").string();
    write_file(path, measurement({2, 3}));
    ASSERT_EQ(extract_segments(nullptr, path.c_str(), 1, 'l', context), 0);
    const fs::path out = dir.path() / "run000" / "Data_exported" / "t000_data_exported";
    EXPECT_EQ(read_file(out / "t000_segment_001.csv"), crlf(std::string(header) + row(1, 2)));
    EXPECT_EQ(read_file(out / "t000_segment_002.csv"), crlf(std::string(header) + row(2, 3)));
}

TEST_F(ExtractSegments, FileWithoutDirectoryExportsIntoTheCurrentDirectory) {
    write_file(data_path, measurement({5}));
    int result = -1;
    {
        const testing::CurrentDirectory here(dir.path());
        // With no folder in the name, Data_exported is made in the working directory, here the
        // scratch directory, which is where segment_path() looks.
        result = extract_segments(nullptr, "cell.csv", 1, 'f', context);
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(read_file(segment_path(1)), crlf(std::string(header) + row(1, 5)));
}

// Failures before any directory is made leave nothing behind.
TEST_F(ExtractSegments, FailuresBeforeTheDirectories) {
    // The position is accepted and announced before the file is opened, so this line comes first
    // even when there is no file.
    const std::string announce = line(
        "File '" + data_path + "' is containing standard segment sequence. Trying separating this file.");

    EXPECT_EQ(run(1), -1);  // no such file
    EXPECT_EQ(log, crlf(announce +
                        line("Error: Could not open file '" + data_path + "'. File was not processed.")));

    // A directory at the input's name gives the same message as a missing file. It is removed
    // afterwards so that a regular file can take the name.
    fs::create_directory(data_path);
    EXPECT_EQ(run(1), -1);
    EXPECT_EQ(log, crlf(announce +
                        line("Error: Could not open file '" + data_path + "'. File was not processed.")));
    fs::remove(data_path);

    write_file(data_path, "");
    EXPECT_EQ(run(1), -1);
    EXPECT_EQ(log, crlf(announce + line("Error was appeared by getting size of the file '" + data_path +
                                        "'. File was not processed.")));
    EXPECT_FALSE(fs::exists(root));

    data_path = dir / "cell";
    write_file(data_path, measurement({2}));
    EXPECT_EQ(run(1), -1);
    EXPECT_EQ(log, crlf(line("File '" + data_path +
                             "' is containing standard segment sequence. Trying separating this file.") +
                        line("Mistake was appeared by getting file name. File was not processed.")));
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(ExtractSegments, NameWithoutExtensionAfterADottedDirectory) {
    // The path has a dot, but in the folder's name. A search of the whole path for the last dot
    // would cut it inside run.2 and accept the name, so the extension has to be looked for in the
    // last component alone.
    fs::create_directory(dir.path() / "run.2");
    data_path = (dir.path() / "run.2" / "cell").string();
    write_file(data_path, measurement({2}));
    std::FILE* console = std::tmpfile();
    ASSERT_NE(console, nullptr);
    context.console = console;
    EXPECT_EQ(run(1), -1);
    std::string shown(4096, '\0');
    std::rewind(console);
    shown.resize(std::fread(shown.data(), 1, shown.size(), console));
    std::fclose(console);
    // The console shows one line more than the log, the error about getting the name, directly
    // before the line with which the log ends.
    EXPECT_NE(shown.find(std::string(stamp) + "Error: Problems with getting file name.\n" + stamp +
                         "Mistake was appeared by getting file name. File was not processed.\n"),
              std::string::npos)
        << shown;
    EXPECT_TRUE(
        ends_with(log, crlf(line("Mistake was appeared by getting file name. File was not processed."))));
    EXPECT_FALSE(fs::exists(dir.path() / "run.2" / "Data_exported"));
}

TEST_F(ExtractSegments, WindowThatCannotBeAllocated) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer aborts on impossible allocations";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The feature test sits in a nested #if because a preprocessor without __has_feature could not
    // parse the call within the same condition.
    GTEST_SKIP() << "the address sanitizer aborts on impossible allocations";
#endif
#endif
    // The two add up to half of SIZE_MAX: the sum does not wrap round to a small number, and it is
    // still more than can be allocated.
    context.max_line = SIZE_MAX / 4;
    context.read_size = SIZE_MAX / 4;
    EXPECT_EQ(run_on({2}, 1), -1);
    EXPECT_TRUE(
        ends_with(log, crlf(line("Error was appeared by getting file name. File was not processed."))));
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(ExtractSegments, DirectoryThatCannotBeMade) {
    // A file in the way of the export root.
    write_file(root, "");
    EXPECT_EQ(run_on({2}, 1), -1);
    EXPECT_EQ(log, crlf(line("File '" + data_path +
                             "' is containing standard segment sequence. Trying separating this file.") +
                        line("Making directory '" + root + "'.") +
                        line("Unable to make directory '" + root + "'. File was not processed.")));
    fs::remove(root);

    FaultyFileSystem files;
    // This matches cell_data_exported but not the outer Data_exported, which has a capital D and
    // no underscore before it. So the outer directory is made, and it stays behind when the inner
    // one is refused.
    files.faults.refused_directory = "_data_exported";
    context.files = &files;
    EXPECT_EQ(run_on({2}, 1, 'l'), -1);
    EXPECT_EQ(log, crlf(line("File '" + data_path +
                             "' is containing standard segment sequence. Trying separating this file.") +
                        line("Unable to make directory '" + export_dir + "'. File was not processed.")));
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_FALSE(fs::exists(export_dir));
}

TEST_F(ExtractSegments, SegmentFileThatCannotBeCreated) {
    FaultyFileSystem files;
    files.faults.refused_file = "_segment_002.csv";
    context.files = &files;
    const std::vector<int> types = {2, 2, 3, 3, 2};
    EXPECT_EQ(run_on(types, 1), -1);
    EXPECT_EQ(exported(), names(1));
    EXPECT_EQ(read_file(segment_path(1)), segment(types, 1, 2));
    // No "Creating segment no. 2." line is expected, since that line is logged only after the file
    // could be created.
    EXPECT_EQ(log,
              crlf(opening() + line("Creating segment no. 1. (C)") + line("Segment no. 1 created.") +
                   line("Unable to create file '" + segment_path(2) + "'. Some files could be generated.")));

    // The operating system refuses the name: a directory stands there.
    context.files = nullptr;
    fs::remove_all(root);
    fs::create_directories(segment_path(1));
    EXPECT_EQ(run_on(types, 1), -1);
    EXPECT_TRUE(fs::is_directory(segment_path(1)));
    EXPECT_TRUE(ends_with(
        log, crlf(line("Unable to create file '" + segment_path(1) + "'. Some files could be generated."))));
}

// The segment open at the failure goes: a segment file is complete or
// absent. Those closed before it stay.
TEST_F(ExtractSegments, LineTooLongEndsTheRunAndKeepsTheSegmentsClosedBefore) {
    const std::vector<int> types = {2, 4, 3, 3};
    std::string text = measurement(types);
    text += Line().stamp(5).type(3).set(25, std::string(300, 'z')).text();
    text += data_line(6, 3);
    write_file(data_path, text);
    context.max_line = 200;
    context.read_size = 64;
    EXPECT_EQ(run(1), -1);
    EXPECT_EQ(exported(), names(1));
    EXPECT_EQ(read_file(segment_path(1)), segment(types, 1, 1));
    // This message has no blank after "content.", while the one for a failed write has. The exact
    // text tells a failure in reading from one in writing.
    EXPECT_EQ(log, crlf(opening() + line("Creating segment no. 1. (C)") + line("Segment no. 1 created.") +
                        line("Creating segment no. 2. (D)") +
                        line("Error during extracting file content.Only some files could be generated.")));
}

TEST_F(ExtractSegments, ReadErrorEndsTheRun) {
    FaultyFileSystem files;
    // Three reads of at most 100 bytes get past the title line and into the data, enough to open
    // segment 1 but far short of all 40 lines, so the error strikes while that segment is open.
    files.faults.good_reads = 3;
    context.files = &files;
    context.read_size = 100;
    std::vector<int> types(40, 5);
    EXPECT_EQ(run_on(types, 1), -1);
    EXPECT_TRUE(ends_with(
        log, crlf(line("Creating segment no. 1. (R)") +
                  line("Error during extracting file content.Only some files could be generated."))));
    // The segment being written goes with the failure.
    EXPECT_EQ(exported(), names(0));
}

// A full disk, simulated by a file system whose files take only so many
// bytes: the split fails, and the segment that could not be written whole
// is not left under its name, neither in place of an earlier run's.
TEST_F(ExtractSegments, WriteErrorIsAFailureNotASuccess) {
    FaultyFileSystem files;
    context.files = &files;

    // The disk is full from the start: the failure shows when the first
    // segment is closed at its boundary line.
    files.faults.write_room = 0;
    EXPECT_EQ(run_on({2, 2, 4, 5}, 1), -1);
    EXPECT_EQ(log, crlf(opening() + line("Creating segment no. 1. (C)") +
                        line("Error during extracting file content. Only some files could be generated.")));
    EXPECT_EQ(exported(), names(0));

    // The disk fills up while a long segment is being written; the segment
    // open at the end is closed with the same check. An earlier run's
    // complete segment stays as it was.
    for (const bool at_end : {false, true}) {
        SCOPED_TRACE(at_end);
        // A row takes 31 to 34 bytes with its line end. 4000 rows make about 135,000 bytes, so the
        // room of 100,000 runs out on the way; 100 rows make about 3,300, more than the room of
        // 1,000, and the failure has to be noticed at the latest when the end of the file closes
        // the segment.
        const std::vector<int> types(at_end ? 100 : 4000, 2);
        write_file(segment_path(1), "an earlier run's segment\r\n");
        files.faults.write_room = at_end ? 1000 : 100000;
        EXPECT_EQ(run_on(types, 1), -1);
        EXPECT_TRUE(ends_with(log, crlf(line("Creating segment no. 1. (C)") +
                                        line("Error during extracting file content. Only some files could be "
                                             "generated."))));
        EXPECT_EQ(exported(), names(1));
        // The old text is intact, so new rows must not go straight into the file of this name;
        // they may take its place only once they are complete.
        EXPECT_EQ(read_file(segment_path(1)), "an earlier run's segment\r\n");
    }
}

// A tap that counts the lines it hears, from one pass or from ranges.
struct LineCount final : ExtractionTap {
    // Atomic, so that ranges heard on different threads can add to it without a lock.
    std::atomic<std::int64_t> seen{0};
    void begin_ranges(const std::vector<std::int64_t>&) override {}
    void begin_range(std::size_t, File&) override {}
    void range_line(std::size_t, std::string_view, const DataLine*, std::int64_t) override { ++seen; }
    void end_range(std::size_t, bool) override {}
    void end_ranges(File&) override {}
    void restart() override { seen = 0; }
    void line(std::string_view, const DataLine*, std::int64_t) override { ++seen; }
};

TEST_F(ExtractSegments, RowsAreTheSameWhicheverWayALineIsRead) {
    // One segment read through the comma masks, split in full (more than 25
    // fields, or too long for the masks), with a field 16 that needs its
    // number picked out, and with a row longer than a segment file's buffer;
    // with a line tap and without one.
    const std::vector<std::string> lines = {
        Line().stamp(1).type(2).text(),
        Line().stamp(2).type(2).set(25, std::string(600, 'x')).text(),
        Line().stamp(3).type(2).content() + ",26th,27th\r\n",
        Line().stamp(4).type(2).set(7, " -1.25").set(16, " +2 ").text(),
        Line().stamp(5).type(2).set(1, "1" + std::string((std::size_t{1} << 20) + 100, '2')).text(),
        Line().stamp(6).type(2).set(9, "").set(13, "").text(),
    };
    std::string text = "Time,Stamp,Command\r\n";
    std::string expected = header;
    for (const std::string& l : lines) {
        text += l;
        // The expected rows come from make_export_row, which has tests of its own, so the
        // extraction's different ways of reading a line are all held against that one function.
        std::string row_text;
        int type = 0;
        ASSERT_EQ(make_export_row(l, row_text, type), 0);
        EXPECT_EQ(type, 2);
        expected += row_text;
    }
    write_file(data_path, text);
    // The first field of the fifth line is longer than 1 MiB, so the limit is set to 4 MiB to let
    // the line through.
    context.max_line = std::size_t{4} << 20;
    for (const bool tapped : {false, true}) {
        SCOPED_TRACE(tapped);
        LineCount count;
        tap = tapped ? &count : nullptr;
        ASSERT_EQ(run(1), 0);
        tap = nullptr;
        EXPECT_EQ(exported(), names(1));
        EXPECT_EQ(read_file(segment_path(1)), crlf(expected));
        // Six data lines and the title line make 7: a tap hears lines that are not data as well.
        EXPECT_EQ(count.seen, tapped ? 7 : 0);
    }
}

TEST_F(ExtractSegments, StopsReadingWhereTheWindowEndsOnceTheSequenceIsKnown) {
    const std::string programme = std::string(testing::standard_sequence) + "C";
    std::string extra;
    for (int i = 0; i < 15; ++i) extra += "CD";
    struct Case {
        const char* what;
        std::string letters;
        int position;
        int files;
        std::int64_t sequence_at;
        std::int64_t segments;
        // The share of the file read when the extraction stops, in tenths:
        // 10 for a file read through.
        int tenths;
    };
    // The programme has 27 segments, so twice is 54. From position 1 the window ends at segment
    // 27, about half of the file, and from 2 at 28, both below 6 tenths. From 30 only 54 - 30 + 1
    // = 25 segments are left, and the window never fills. The 30 extra segments make 84; the
    // sequence starts at 31 and is complete at 56, two thirds of the file and below 7 tenths.
    const Case cases[] = {
        // The programme twice: the 27 segments from position 1 (or 2) end
        // where the second one begins (or just after).
        {"twice from 1", programme + programme, 1, 27, 1, 54, 6},
        {"twice from 2", programme + programme, 2, 27, 1, 54, 6},
        // The window is not filled: read through.
        {"twice from 30", programme + programme, 30, 25, 1, 54, 10},
        // The window ends before the sequence is found: counted on until it
        // is, at segment 56 of 84.
        {"extras first", extra + programme + programme, 1, 27, 31, 84, 7},
    };
    // Small reads keep the stopping point close to the segment that caused it; one large read
    // could take in the whole file.
    context.read_size = 4096;
    std::int64_t bytes_read = 0;
    context.progress_user = &bytes_read;
    // The last call leaves the position at which reading stopped. The lambda captures nothing and
    // reaches bytes_read through progress_user.
    context.progress = [](void* user, std::int64_t done, std::int64_t) { *static_cast<std::int64_t*>(user) = done; };
    LineCount count;
    ExtractionTap* tapped = nullptr;

    struct Run {
        ExtractResult result;
        std::vector<std::string> files;
        std::string log;
        std::int64_t bytes_read;
    };
    const auto extract = [&](int position) {
        fs::remove_all(root);
        auto writer = TextWriter::create(native_file_system(), log_path.c_str());
        Run r;
        r.result = run_extract_segments(writer.get(), data_path.c_str(), position, true,
                                        output_layout(data_path.c_str(), context), context, tapped);
        EXPECT_TRUE(writer->close());
        r.log = read_file(log_path);
        for (const std::string& name : exported()) r.files.push_back(read_file((fs::path(export_dir) / name).string()));
        r.bytes_read = bytes_read;
        return r;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(data_path, testing::ExperimentBuilder(20).segments(c.letters).text());
        const auto size = static_cast<std::int64_t>(fs::file_size(data_path));
        const Run stopping = extract(c.position);
        // A tap has to hear the whole file, so this run reads to the end even after the window is
        // full and the sequence is known.
        tapped = &count;
        const Run through = extract(c.position);
        tapped = nullptr;
        // The same files, log and result; only a tap makes it read on.
        EXPECT_TRUE(stopping.result.ok());
        EXPECT_EQ(stopping.result.segment_files, c.files);
        EXPECT_EQ(stopping.result.sequence_at, c.sequence_at);
        EXPECT_EQ(through.result.sequence_at, c.sequence_at);
        EXPECT_EQ(through.result.segments, c.segments);
        EXPECT_EQ(stopping.files, through.files);
        EXPECT_EQ(stopping.log, through.log);
        EXPECT_EQ(through.bytes_read, size);
        if (c.tenths == 10) {
            EXPECT_EQ(stopping.bytes_read, size);
        } else {
            // Less than the whole file proves an early stop, and the share bounds how far past the
            // deciding segment the reading may go.
            EXPECT_LT(stopping.bytes_read, size * c.tenths / 10);
        }
    }
}

}  // namespace
}  // namespace cellpost
