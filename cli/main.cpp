// cellpost: checks, splits and repairs battery-cell measurement files from
// the command line.
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "batch.hpp"

#ifndef CELLPOST_VERSION
#define CELLPOST_VERSION "unknown"
#endif

namespace {

using cellpost::cli::Command;
using cellpost::cli::Invocation;

constexpr const char* exit_statuses =
    "Exit status: 0 every file done without findings, 1 some file had findings,\n"
    "2 some operation failed, 64 usage error.\n";

struct Flags {
    CLI::App* app;
    Invocation* invocation;

    Flags& lite() {
        app->add_flag("--lite", invocation->lite, "Lite diagnostics: log only the frame of the work and the errors");
        return *this;
    }
    Flags& common() {
        app->add_option("--log", invocation->log_path,
                        "Also write the log lines to LOG (created, or emptied when it exists)")
            ->option_text("LOG");
        app->add_flag("--json", invocation->json,
                      "Print one JSON object per file on stdout; log lines go to stderr. Bytes of a "
                      "file name that are not UTF-8 appear as \\u00XX, their Latin-1 reading");
        app->add_flag("-q,--quiet", invocation->quiet, "No log lines on the console (the log file still gets them)");
        return *this;
    }
    Flags& jobs() {
        app->add_option("-j,--jobs", invocation->jobs, "Process up to N files at the same time")
            ->option_text("N")
            ->check(CLI::Range(1, 1024));
        return *this;
    }
    Flags& files(bool many) {
        auto* option = app->add_option("FILE", invocation->files, many ? "Measurement files" : "Measurement file")
                           ->required();
        if (!many) option->expected(1);
        return *this;
    }
};

int run(int argc, char** argv) {
    CLI::App app{"Checks, splits and repairs battery-cell measurement files.", "cellpost"};
    app.set_version_flag("--version", "cellpost " CELLPOST_VERSION);
    app.require_subcommand(1);
    app.footer(exit_statuses);

    Invocation invocation;
    auto* audit = app.add_subcommand(
        "audit",
        "Check files: findings go to Log_files/<stem>_errors.log beside each file; prints the findings "
        "and where the standard segment sequence starts");
    Flags{audit, &invocation}.lite().common().jobs().files(true);
    audit->callback([&] { invocation.command = Command::audit; });

    auto* split = app.add_subcommand(
        "split",
        "Split a file from segment N on into one CSV per segment, in "
        "Data_exported/<stem>_data_exported beside the file");
    split->add_option("-p,--position", invocation.position,
                      "Segment at which the standard segment sequence starts (as audit reports it)")
        ->option_text("N")
        ->required();
    Flags{split, &invocation}.lite().common().files(false);
    split->callback([&] { invocation.command = Command::split; });

    auto* mend = app.add_subcommand(
        "mend",
        "Repair files in place: lines whose command type or parameters changed under one command number "
        "get those of the command's first line");
    Flags{mend, &invocation}.common().files(true);
    mend->callback([&] { invocation.command = Command::mend; });

    auto* run_command = app.add_subcommand(
        "run", "Check files and split every file without findings at the position the check found");
    Flags{run_command, &invocation}.lite().common().jobs().files(true);
    run_command->callback([&] { invocation.command = Command::run; });

    for (auto* sub : {audit, split, mend, run_command}) sub->footer(exit_statuses);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : cellpost::cli::exit_usage;
    }
    const int status = cellpost::cli::run_batch(invocation);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fputs("cellpost: could not write the results to standard output\n", stderr);
        return cellpost::cli::exit_failed;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cellpost: %s\n", e.what());
    } catch (...) {
        std::fputs("cellpost: unexpected failure\n", stderr);
    }
    return cellpost::cli::exit_failed;
}
