// cellpost-generate run as a program: its options reach the generator as
// given, and it follows the tool's conventions for --version and usage
// errors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_program.hpp"
#include "common/test_support.hpp"
#include "generator.hpp"

namespace cellpost {
namespace {

// Returns the whole file the generator makes for these options. next() adds to the string it is
// given and returns false at the end, so one string that is not cleared between the calls collects
// the complete text.
std::string generated(const generator::Options& options) {
    generator::Generator generator(options);
    std::string text;
    while (generator.next(text)) {
    }
    return text;
}

TEST(GenerateTool, OptionsGiveTheFileOfTheSameGeneratorOptions) {
    testing::ScratchDirectory dir;
    struct Case {
        std::vector<std::string> args;
        generator::Options options;
    };
    // Fields not set here keep their defaults, just as options left out of the command line must.
    generator::Options faulty;
    faulty.faults = true;
    faulty.seed = 7;
    faulty.extra_segments = 3;
    faulty.sample_interval_ms = 500;
    faulty.lines = 2000;
    generator::Options by_size;
    // The Ki suffix counts in 1024s, so 300Ki has to reach the generator as 307200 bytes.
    by_size.bytes = 300 * 1024;
    generator::Options by_seconds;
    by_seconds.seconds = 4000;
    const Case cases[] = {
        {{}, generator::Options()},
        {{"--faults", "--seed", "7", "--extra-segments", "3", "--sample-interval", "500", "--lines", "2000"}, faulty},
        // The first size given counts.
        {{"--size", "300Ki", "--seconds", "10"}, by_size},
        {{"--seconds", "4000", "--size", "3M"}, by_seconds},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("out.csv");
        std::string shown;
        for (const auto& a : args) shown += a + ' ';
        SCOPED_TRACE(shown);
        const testing::ProgramOutcome run = testing::run_program(CELLPOST_GENERATE, args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        // The cases share one directory, so each run has to replace the out.csv of the run before
        // it. Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole files.
        EXPECT_TRUE(testing::read_file(dir / "out.csv") == generated(c.options));
    }
}

TEST(GenerateTool, VersionAndUsageErrorsAsTheTool) {
    testing::ScratchDirectory dir;
    const testing::ProgramOutcome version = testing::run_program(CELLPOST_GENERATE, {"--version"}, dir.path());
    EXPECT_EQ(version.status, 0);
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // that the text begins with this prefix.
    EXPECT_EQ(testing::console_lines(version.out, "stdout").rfind("cellpost-generate ", 0), 0u) << version.out;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", "out.csv"},
        {"--lines", "abc", "out.csv"},
        {"--size", "12Q", "out.csv"},
        {"--sample-interval", "0", "out.csv"},
        {"--extra-segments", "1000001", "out.csv"},
        {"a.csv", "b.csv"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + ' ';
        SCOPED_TRACE(shown);
        const testing::ProgramOutcome run = testing::run_program(CELLPOST_GENERATE, args, dir.path());
        EXPECT_EQ(run.status, 64);
        const std::string err = testing::console_lines(run.err, "stderr");
        EXPECT_EQ(err.rfind("cellpost-generate: ", 0), 0u) << err;
        EXPECT_NE(err.find("Run 'cellpost-generate --help' for more information."), std::string::npos) << err;
        // Bad arguments have to be refused before the output is created. The directory is shared,
        // so a file left by one case would fail the later ones too.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));
    }
}

}  // namespace
}  // namespace cellpost
