// cellpost: checks, splits and repairs battery-cell measurement files from
// the command line.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#endif

#include "batch.hpp"
#include "completion.hpp"
#include "help_text.hpp"
#include "overview/segment_detail.hpp"
#include "process.hpp"

#ifndef CELLPOST_VERSION
// Builds a CLI11 parser from a table of subcommands, parses the command line into one Invocation
// and hands that to run_batch, whose result becomes the exit status. Each table entry adds its
// options through Flags, which binds them to fields of the shared Invocation, and a callback
// records which command was chosen. Help, version and completion are answered without reaching
// run_batch; usage errors go to subcommand_error or parse_error, which look for a near name with
// closest. main wraps run: it opens the standard descriptors first, swaps in UTF-8 arguments on
// Windows and turns an escaping exception into exit_failed.
#define CELLPOST_VERSION "unknown"
#endif

namespace {

using cellpost::cli::Command;
using cellpost::cli::Invocation;

// Footer of the tool's own help and of each command in the table. The statuses are spelled out as
// text, so a change to exit_failed, exit_usage or what run_batch returns has to be repeated here.
constexpr const char* exit_statuses =
    "Results go to standard output, one line (or JSON object) per file; log lines to standard error.\n"
    "Exit status: 0 every file done without findings, 1 some file had findings (or, with mend --dry-run, "
    "lines to mend), 2 some operation failed, 64 usage error.\n";

// A whole number from `low` to `high`; anything else is named as what it
// is: not a number, or a number out of range.
CLI::Validator count_from(int low, int high) {
    // Built once and copied into the lambda with both limits, because the validator is called
    // during parsing, long after count_from has returned.
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [range, low, high](const std::string& value) -> std::string {
            int number = 0;
            const char* end = value.data() + value.size();
            const auto [stop, error] = std::from_chars(value.data(), end, number);
            // Overflow has to get past this test to be reported as a range error. For
            // "99999999999" from_chars consumes all the digits, so stop equals end and the error
            // is result_out_of_range; "12x" stops early and "abc" gives invalid_argument, so both
            // are called not a number.
            if (value.empty() || stop != end || error == std::errc::invalid_argument) {
                return "'" + value + "' is not a number; give a whole number from " + range;
            }
            // The error code is tested as well as the limits because from_chars leaves number at 0
            // on overflow. With limits 1 to 1024, "2000" parses and fails on high, while "0" fails
            // on low.
            if (error == std::errc::result_out_of_range || number < low || number > high) {
                return value + " is out of range; give a whole number from " + range;
            }
            // CLI11 takes an empty string from a validator as acceptance and any other text as the
            // error message.
            return {};
        },
        "N");
}

// The options a subcommand may take, added to it one by one.
struct Flags {
    // Both pointers are borrowed. The options keep referring to fields of the Invocation until
    // parsing is over, so it must outlive app.parse; the Flags object itself may go as soon as the
    // options are added.
    CLI::App* app;
    Invocation* invocation;
    // Set by jobs() and read by threads() to word its description, so a chain that uses both must
    // call jobs() first.
    bool has_jobs = false;

    // The description is a parameter because the flag means something different per command: audit
    // merely accepts it, while split and run log less. Like the other adders, it returns *this so
    // that an entry can chain its options.
    Flags& lite(const char* description) {
        app->add_flag("--lite", invocation->lite, description);
        return *this;
    }
    // Options of the commands that report one result per file. It cannot be combined with
    // table_formats() on one subcommand: both add --json, and CLI11 throws when an option name is
    // added twice.
    Flags& common() {
        app->add_option("--log", invocation->log_path,
                        "Also write the log lines to LOG (created, or emptied when it exists)")
            ->option_text("LOG");
        app->add_flag("--json", invocation->json,
                      "Print one JSON object per file on stdout instead of a result line. Bytes of a "
                      "file name that are not UTF-8 appear as \\u00XX, their Latin-1 reading");
        app->add_flag("-q,--quiet", invocation->quiet,
                      "No log lines on the console (the log file still gets them); results are still printed");
        return *this;
    }
    // Fills the same field as the -o,--output-dir that overview adds for itself, so a subcommand
    // takes one or the other, not both.
    Flags& output_dir() {
        app->add_option("--output-dir", invocation->output_dir,
                        "Put Log_files/ and Data_exported/ under DIR (made when missing) instead of beside each "
                        "file; names stay the same")
            ->option_text("DIR");
        return *this;
    }
    Flags& jobs() {
        app->add_option("-j,--jobs", invocation->jobs, "Process up to N files at the same time")
            ->option_text("N")
            ->check(count_from(1, 1024));
        has_jobs = true;
        return *this;
    }
    // --csv and --json, which choose the format of a table printed on
    // standard output.
    Flags& table_formats(const char* csv_text, const char* json_text) {
        // The callback captures a copy of the invocation pointer rather than this: it runs during
        // parsing, when the Flags object, a local of the loop in run, no longer exists.
        auto* csv = app->add_flag_callback(
            "--csv", [inv = invocation] { inv->table_format = cellpost::cli::TableFormat::csv; }, csv_text);
        auto* json = app->add_flag_callback(
            "--json", [inv = invocation] { inv->table_format = cellpost::cli::TableFormat::json; }, json_text);
        // Giving both is a usage error, so the outcome never depends on which flag came last.
        // Naming the pair once is enough, as CLI11 records an exclusion on both options.
        csv->excludes(json);
        return *this;
    }
    // --summary and --per-segment, which choose the parameters table.
    Flags& parameter_tables() {
        // Same scheme as table_formats: each flag stores one enum value through the copied
        // pointer, and the pair excludes each other. With neither flag, parameter_table keeps the
        // value that Invocation starts with.
        auto* summary = app->add_flag_callback(
            "--summary", [inv = invocation] { inv->parameter_table = cellpost::ParameterTable::summary; },
            "Print the file-level summary instead: for each step in file order its charge (charge_mah), state of "
            "charge (soc, once a C segment has charged the cell full), OCV point (ocv_v, D steps) and ro_ohm: the "
            "OCV-SOC table and Ro against SOC");
        auto* segments = app->add_flag_callback(
            "--per-segment", [inv = invocation] { inv->parameter_table = cellpost::ParameterTable::segments; },
            "Print one row per R or D segment instead: its steps, how many are flagged, and the mean and spread "
            "(sample standard deviation) of uo_v, ro_ohm, r0_ohm, r1_ohm and tau1_s over its steps");
        summary->excludes(segments);
        return *this;
    }
    Flags& threads(const char* what = "Check each file with up to N threads") {
        // Assembled at run time because the note on shared cores depends on has_jobs. For audit
        // the text ends with "(default: the cores, at most 8); the threads of --jobs and these
        // share the same cores"; for split, which has no --jobs, it ends at the bracket.
        std::string description = std::string(what) + " (default: the cores, at most 8)";
        if (has_jobs) description += "; the threads of --jobs and these share the same cores";
        app->add_option("--threads", invocation->threads, description)->option_text("N")->check(count_from(1, 64));
        return *this;
    }
    Flags& files(bool many) {
        auto* option = app->add_option("FILE", invocation->files, many ? "Measurement files" : "Measurement file")
                           ->required();
        // Limits the positional to one value, so that a second file name for split, segments or
        // parameters is a usage error instead of being processed.
        if (!many) option->expected(1);
        return *this;
    }
};

// One subcommand of the tool: its name, what it does and prints, and its
// options. A new subcommand is one more entry of `subcommands`.
struct Subcommand {
    const char* name;
    // Copied into Invocation::command when this subcommand is the one parsed; run_batch receives
    // the choice that way.
    Command command;
    const char* description;
    // A plain function pointer, so the lambdas in the table must not capture anything; whatever
    // they need comes in through the Flags argument.
    void (*add_options)(Flags&);
};

constexpr const char* lite_for_the_check =
    "Accepted so that audit and run take the same flags; the check logs the same either way";
constexpr const char* lite_for_the_split =
    "Lite diagnostics: log only the frame of the work and the errors, not every segment file";

// A segment number (as audit reports it) or "auto".
std::string position_error(const std::string& value) {
    // Must accept exactly what set_position can read, since that function does not look at the
    // parse result. The whole text has to be consumed: "12" passes, "12a" stops at the letter and
    // is refused, and so is the empty string.
    if (value == "auto") return {};
    int number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error == std::errc() && end == value.data() + value.size()) return {};
    return "must be a segment number (as audit reports it) or auto, not '" + value + "'";
}

// Relies on position_error having run before it, as CLI11 validates a value before calling the
// option's function. "auto" leaves position as it was; a number turns off the auto_position that
// run sets beforehand, so "14" gives auto_position false and position 14.
void set_position(Invocation* invocation, const std::string& value) {
    invocation->auto_position = value == "auto";
    if (!invocation->auto_position) std::from_chars(value.data(), value.data() + value.size(), invocation->position);
}

// The order here is the order in which the subcommands are added, and so the order in the help and
// in the list that subcommand_error prints. completion is not in the table: run adds it last and
// handles it apart, as it processes no measurement files.
const Subcommand subcommands[] = {
    {"audit", Command::audit,
     "Check files. Each file's findings go to its report Log_files/<stem>_errors.log beside it (or under "
     "--output-dir); prints, per file, the number of findings and where the standard segment sequence starts, "
     "or why the check failed",
     [](Flags& f) {
         // Added directly on the app instead of through a Flags method because audit alone takes
         // it.
         f.app->add_option("--findings", f.invocation->findings_path,
                           "Also write every finding as a JSON line to FILE ('-' for stdout, before the file's "
                           "result line): file, line, kind, message and the details the check knows")
             ->option_text("FILE");
         f.lite(lite_for_the_check).common().output_dir().jobs().threads().files(true);
     }},
    {"split", Command::split,
     "Split a file into one CSV per segment (at most 27) in Data_exported/<stem>_data_exported beside it (or "
     "under --output-dir), from where the check finds the standard segment sequence or from segment N. Segment "
     "files of an earlier run numbered above the last one written are removed. Prints where the files are, and "
     "where the standard sequence starts when it is not where the split began; a split that writes no segment "
     "file fails",
     [](Flags& f) {
         // A local copy of the pointer, for the lambda below to capture by value; capturing f
         // would leave a dangling reference, since the function runs while the command line is
         // parsed.
         Invocation* invocation = f.invocation;
         f.app
             ->add_option_function<std::string>(
                 "-p,--position", [invocation](const std::string& value) { set_position(invocation, value); },
                 "Split from segment N, or from where the check finds the standard segment sequence (auto, the "
                 "default)")
             ->option_text("N|auto")
             ->check(CLI::Validator(position_error, "N|auto"));
         f.lite(lite_for_the_split)
             .common()
             .output_dir()
             .threads("Split with up to N threads; the segment table is gathered in the same pass")
             .files(false);
     }},
    {"mend", Command::mend,
     "Repair files in place: lines whose command type or parameters changed under one command number get those "
     "of the command's first line; a file with nothing to mend is left as it was. Prints, per file, how many "
     "lines were mended",
     [](Flags& f) {
         f.app->add_flag("--dry-run", f.invocation->dry_run,
                         "Print each line that would be mended (FILE:LINE: what changes) and write nothing; "
                         "exit status 1 when some line would be mended");
         f.common().files(true);
     }},
    {"run", Command::run,
     "Check files and split every file without findings at the position the check found; prints, per file, "
     "the findings or where the segment files are, or why it failed",
     [](Flags& f) { f.lite(lite_for_the_split).common().output_dir().jobs().threads().files(true); }},
    {"overview", Command::overview,
     "Check files (as audit does, report included) and write <stem>_overview.html for each beside it: voltage, "
     "current and temperature against time with the segments and findings marked, the segment table, the "
     "findings and the check's summary, in one self-contained page that opens offline; prints where each page is",
     [](Flags& f) {
         // Has its own wording and a short name, since the pages go straight into DIR here; the
         // value still lands in the output_dir field that the other commands use.
         f.app->add_option("-o,--output-dir", f.invocation->output_dir,
                           "Write the pages, and Log_files/ with the check reports, into DIR (made when missing) "
                           "instead of beside each file")
             ->option_text("DIR");
         f.app->add_option("--detail", f.invocation->detail,
                           "Add a detail view of each segment in LIST: C, R, D (every segment of the type), "
                           "numbered (every one with a segment file number), segment file numbers N and ranges "
                           "N-M, separated by commas (R or 2,14-16); reads the file a second time, up to the "
                           "last of them")
             ->option_text("LIST")
             ->check([](const std::string& value) {
                 // Parses the list just to find errors at the command line, before any file is
                 // opened. The resulting request is dropped; the text itself stays in
                 // invocation->detail.
                 cellpost::DetailRequest request;
                 std::string error;
                 return cellpost::parse_detail_request(value, request, error) == 0 ? std::string() : error;
             });
         // Independent of --detail: each can be given alone, and together they add the fitted
         // curves to the detail views.
         f.app->add_flag("--parameters", f.invocation->parameters,
                         "Show the cell's parameters: Ro against the state of charge and the OCV curve, a point "
                         "per R pulse and D step with its values on hover, and in each detail view of an R or D "
                         "segment the relaxation of one step beside the curve fitted to it; reads the file once "
                         "more");
         f.common().jobs().files(true);
     }},
    {"segments", Command::segments,
     "Print the segment table of a file: for each segment as the split counts and cuts it, its number as the "
     "split at the standard sequence would give it (- outside the export window), type, lines, times, time "
     "stamps, duration, rows, charge and the ranges of voltage, current and temperature. Reads the file only",
     [](Flags& f) {
         f.table_formats("Print it as CSV", "Print one JSON object per segment and line")
             .threads("Read the file with up to N threads")
             .files(false);
     }},
    {"parameters", Command::parameters,
     "Print the cell's parameters from its segments: for each pulse of an R segment and the step of each D "
     "segment, the rested voltage before it (uo_v) and the charge there, the resistance across the step at the "
     "sample interval (ro_ohm), and an RC model fitted to the relaxation after it (r0_ohm, r1_ohm, tau1_s and, "
     "for a D step whose relaxation shows two, r2_ohm, tau2_s), with the lines they came from; a value that "
     "cannot be measured soundly is flagged with its cause and lines. Reads the file only",
     [](Flags& f) {
         f.table_formats("Print them as CSV (the default)", "Print one JSON object per row and line")
             .parameter_tables()
             .threads("Read the file with up to N threads")
             .files(false);
     }},
};

std::vector<std::string> subcommand_names(const CLI::App& app) {
    std::vector<std::string> names;
    // Passing a filter makes CLI11 go through all defined subcommands. Without one,
    // get_subcommands returns those found on the command line, which is what parse_error wants but
    // would be empty here before parsing.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        names.push_back(sub->get_name());
    }
    return names;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
    // column 0 are pure insertions and deletions, so an empty string is as far away as the other
    // one is long.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Swapped neighbours count as one edit instead of two substitutions. For "aduit" and
            // "audit" at i = 3, j = 3 the pairs "du" and "ud" cross, so d[3][3] becomes d[1][1] +
            // 1 = 1, and that stays the total.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The name closest to `given` among `names`, when one is close enough to
// have been meant; null otherwise.
// A name that differs in case alone comes first ("-J" means "-j").
const std::string* closest(const std::vector<std::string>& names, std::string_view given) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes outside ASCII have where char is signed.
    const auto lower = [](std::string_view text) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string given_lower = lower(given);
    // Points into names, so the caller's vector must stay alive while the result is used.
    const std::string* best = nullptr;
    // Starting at 3 with a strict comparison admits distances of 0 to 2: "splt" finds "split" at
    // 1, while a word three edits from everything finds nothing. On a tie the earlier name is
    // kept.
    std::size_t best_distance = 3;
    for (const auto& name : names) {
        const std::size_t distance = edit_distance(given_lower, lower(name));
        if (distance < best_distance) {
            best = &name;
            best_distance = distance;
        }
    }
    return best;
}

// The usage error for a missing or unknown subcommand: what is wrong, the
// subcommands there are, and the one that was probably meant.
int subcommand_error(const CLI::App& app, const char* given) {
    // Taken from the parser rather than from the table, so that completion is listed and suggested
    // too.
    const std::vector<std::string> names = subcommand_names(app);
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
    // Null means that no word was given at all, so there is nothing to compare and no suggestion.
    if (given == nullptr) {
        std::fprintf(stderr, "cellpost: a subcommand is required: %s.\n", list.c_str());
    } else {
        std::fprintf(stderr, "cellpost: unknown subcommand '%s'; the subcommands are %s.\n", given, list.c_str());
        const std::string* best = closest(names, given);
        if (best != nullptr) std::fprintf(stderr, "Did you mean 'cellpost %s'?\n", best->c_str());
    }
    std::fputs("Run 'cellpost --help' for more information.\n", stderr);
    return cellpost::cli::exit_usage;
}

// The first word of the command line that CLI11 did not expect, from its
// message (which lists them last one first).
std::string unexpected_option(const CLI::ParseError& e) {
    const std::string message = e.what();
    const std::size_t colon = message.find(": ");
    // Without the separator the message is not in the expected form; the empty result makes
    // parse_error print CLI11's text as it is.
    if (colon == std::string::npos) return {};
    std::string found;
    std::size_t at = colon + 2;
    while (at < message.size()) {
        std::size_t end = message.find(' ', at);
        if (end == std::string::npos) end = message.size();
        // Each match overwrites the one before, so the last in the message, the first one typed,
        // is what remains. Words without a dash and a lone "-" are passed over; if there is
        // nothing else, as with a surplus file name, the result is empty.
        if (message[at] == '-' && end > at + 1) found = message.substr(at, end - at);
        at = end + 1;
    }
    // Drops an attached value so that the name alone is compared: "--jbs=4" becomes "--jbs".
    // Without '=' find gives npos and the whole word is kept.
    return found.substr(0, found.find('='));
}

// Every name of every option of `app`, as typed: "-j", "--jobs".
std::vector<std::string> option_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        // CLI11 stores names without their dashes. They are put back because closest compares them
        // with the word as typed; a positional such as FILE has neither kind of name and adds
        // nothing.
        for (const auto& name : option->get_snames()) names.push_back("-" + name);
        for (const auto& name : option->get_lnames()) names.push_back("--" + name);
    }
    return names;
}

// Any other usage error: what is wrong, the option that was probably meant
// for an unknown one, and where the help is; all behind the tool's name,
// as the subcommand errors are.
int parse_error(const CLI::App& app, const CLI::ParseError& e) {
    const auto selected = app.get_subcommands();
    // Suggestions and the help hint come from the subcommand that was reached, since its options
    // differ from those of the tool itself. For "cellpost audit --jbs 4" the search covers audit's
    // options and finds "--jobs".
    const CLI::App& where = selected.empty() ? app : *selected.front();
    const std::string command = selected.empty() ? "cellpost" : "cellpost " + where.get_name();
    // ExtrasError is the kind CLI11 throws for leftover words. Other errors, such as a failed
    // validator or a missing FILE, already say what is wrong and are printed unchanged.
    const std::string unknown = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr ? unexpected_option(e) : std::string();
    if (unknown.empty()) {
        std::fprintf(stderr, "cellpost: %s\n", e.what());
    } else {
        std::fprintf(stderr, "cellpost: unknown option '%s' for '%s'.\n", unknown.c_str(), command.c_str());
        const std::vector<std::string> names = option_names(where);
        const std::string* best = closest(names, unknown);
        if (best != nullptr) std::fprintf(stderr, "Did you mean '%s %s'?\n", command.c_str(), best->c_str());
    }
    std::fprintf(stderr, "Run '%s --help' for more information.\n", command.c_str());
    return cellpost::cli::exit_usage;
}

// CLI11's help without what only its parser needs: no "Excludes:" beside
// a flag.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* option) const override {
        // Lets CLI11 build the text and cuts it at the exclusion note; without that note find
        // gives npos and the text stays whole.
        std::string opts = CLI::Formatter::make_option_opts(option);
        return opts.substr(0, opts.find(" Excludes:"));
    }
};

int run(int argc, char** argv) {
    CLI::App app{"Checks, splits and repairs battery-cell measurement files.", "cellpost"};
    // Set before the subcommands are added, because a CLI11 subcommand takes over its parent's
    // formatter when it is created.
    app.formatter(std::make_shared<HelpFormatter>());
    // The two strings are joined by the preprocessor's literal concatenation, so CELLPOST_VERSION
    // must be defined as a quoted string.
    app.set_version_flag("-V,--version", "cellpost " CELLPOST_VERSION);
    app.require_subcommand(1);
    app.footer(exit_statuses);

    Invocation invocation;
    // split finds its position unless --position names one.
    invocation.auto_position = true;
    for (const Subcommand& entry : subcommands) {
        CLI::App* sub = app.add_subcommand(entry.name, entry.description);
        Flags flags{sub, &invocation};
        entry.add_options(flags);
        sub->footer(exit_statuses);
        // Runs when this subcommand has been parsed, so one command ends up in the Invocation.
        // completion has no such callback; run asks completion->parsed() instead.
        sub->callback([&invocation, command = entry.command] { invocation.command = command; });
    }

    std::string shell;
    CLI::App* completion = app.add_subcommand(
        "completion",
        "Print the completion script for SHELL. bash: source <(cellpost completion bash); zsh: save it as _cellpost "
        "in a directory of $fpath; fish: save it as ~/.config/fish/completions/cellpost.fish");
    completion->add_option("SHELL", shell, "The shell: bash, zsh or fish")
        ->option_text(cellpost::cli::completion_shells)
        ->required()
        ->check(CLI::IsMember({"bash", "zsh", "fish"}));

    // Only --help and --version come before the subcommand, so a first word
    // that is not an option must name one.
    if (argc < 2) return subcommand_error(app, nullptr);
    // An empty first argument also enters here, as its first character is the terminator, and is
    // reported as an unknown subcommand. A misspelt option such as "--hlep" skips this and is left
    // to app.parse and parse_error.
    if (argv[1][0] != '-') {
        const auto names = subcommand_names(app);
        if (std::find(names.begin(), names.end(), argv[1]) == names.end()) return subcommand_error(app, argv[1]);
    }

    // CLI11 reports help and version requests as exceptions derived from ParseError, so their
    // handlers must stand before the general one; otherwise "--help" would be reported as a usage
    // error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // app.help() passes the request on to a parsed subcommand, so "cellpost split --help"
        // shows the help of split.
        std::fputs(cellpost::cli::wrap_help(app.help(), cellpost::cli::help_width()).c_str(), stdout);
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::fputs(cellpost::cli::wrap_help(app.help("", CLI::AppFormatMode::All), cellpost::cli::help_width()).c_str(),
                   stdout);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return parse_error(app, e);
    }
    // Must come before run_batch: with completion chosen, no command and no files were put into
    // the Invocation.
    if (completion->parsed()) {
        std::fputs(cellpost::cli::completion_script(app, shell).c_str(), stdout);
        // Output to stdout is buffered, so a full disk or closed pipe may show only when it is
        // flushed; ferror also catches a write that failed earlier.
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            std::fputs("cellpost: could not write the completion script to standard output\n", stderr);
            return cellpost::cli::exit_failed;
        }
        return 0;
    }
    // Called before run_batch so that it is in place when the first output files are written. A
    // --jobs value from the command line is already checked to be 1 to 1024, so the cast cannot
    // wrap it.
    cellpost::cli::remove_pending_files_on_signals(static_cast<std::size_t>(invocation.jobs));
    const int status = cellpost::cli::run_batch(invocation);
    // Lost results count as a failure whatever the batch itself returned, so a script does not
    // take status 0 for a complete listing.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fputs("cellpost: could not write the results to standard output\n", stderr);
        return cellpost::cli::exit_failed;
    }
    return status;
}

}  // namespace

#if defined(_WIN32)
// File names are UTF-8 inside the tool on every platform. Windows passes
// the command line in UTF-16; the narrow argv of the C runtime would hold it
// in the ANSI code page, which cannot spell every name.
class Utf8Arguments {
public:
    Utf8Arguments() {
        int count = 0;
        wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
        // Leaves arguments_ empty, which valid() reports, and main then falls back to the argv it
        // was given.
        if (wide == nullptr) return;
        for (int i = 0; i < count; ++i) {
            // A first call with no buffer asks for the size. The length -1 means up to and
            // including the terminator, so n counts it: "-j" gives 3, and a name with one accented
            // letter such as "é.csv" gives 6 + 1 = 7 bytes.
            const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
            // On a failed conversion the string is one byte long, so that pop_back below stays
            // valid and leaves an empty argument; the arguments after it keep their positions.
            std::string argument(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
            if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, argument.data(), n, nullptr, nullptr);
            argument.pop_back();
            arguments_.push_back(std::move(argument));
        }
        ::LocalFree(wide);
        // Done in a second pass, once arguments_ has stopped growing: a reallocation moves the
        // strings, and short ones keep their characters inside the object, so pointers taken
        // earlier would dangle.
        for (std::string& argument : arguments_) pointers_.push_back(argument.data());
        // The C convention that argv[argc] is null; it is not counted by argc(), which goes by
        // arguments_.
        pointers_.push_back(nullptr);
    }
    bool valid() const { return !arguments_.empty(); }
    int argc() const { return static_cast<int>(arguments_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
};

// A console shows the UTF-8 text as such while the tool runs; the console's
// own code page comes back when it ends. Redirected output is UTF-8 bytes.
class Utf8Console {
public:
    // GetConsoleOutputCP gives 0 when it fails, as without a console. The code page is then
    // neither changed here nor restored in the destructor.
    Utf8Console() : saved_(::GetConsoleOutputCP()) {
        if (saved_ != 0) ::SetConsoleOutputCP(CP_UTF8);
    }
    ~Utf8Console() {
        if (saved_ != 0) ::SetConsoleOutputCP(saved_);
    }
    // A copy would restore the code page when it is destroyed, while the original is still in use.
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

private:
    UINT saved_;
};
#endif

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard descriptor would be
    // taken by the first report or segment file, and console lines would
    // land in it.
    cellpost::cli::open_standard_descriptors();
    try {
#if defined(_WIN32)
        // Declared before run is called and destroyed after it returns, or when an exception
        // leaves the block, so the code page is restored on either path.
        Utf8Console console;
        Utf8Arguments arguments;
        // run uses the converted strings in place, so arguments has to live until it returns.
        if (arguments.valid()) return run(arguments.argc(), arguments.argv());
#endif
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cellpost: %s\n", e.what());
    } catch (...) {
        std::fputs("cellpost: unexpected failure\n", stderr);
    }
    // Reached from the handlers alone, since both calls of run return directly: an exception ends
    // with the same status as a failed operation.
    return cellpost::cli::exit_failed;
}
