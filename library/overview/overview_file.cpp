#include "overview/overview_file.hpp"

#include <memory>
#include <new>
#include <vector>

#include "check/findings.hpp"
#include "overview/overview_page.hpp"
#include "overview/page_parameters.hpp"
#include "overview/segment_table.hpp"
#include "support/file_system.hpp"
#include "support/logging.hpp"
#include "support/opened_file.hpp"
#include "measurement/ranged_pass.hpp"
#include "support/output_file.hpp"
#include "support/paths.hpp"

namespace cellpost {

std::string overview_path(const OutputLayout& layout, std::string_view output_directory, const Context& context) {
    std::string page;
    if (output_directory.empty()) {
        page = parent_prefix(layout.path, context);
        page += layout.stem;
    } else {
        page = output_directory;
        append_component(page, layout.stem, context);
    }
    page += "_overview.html";
    return page;
}

namespace {

// The check's listener when it reads its ranges on threads: each finding
// counted and kept by the collector, and those of lines logged in file
// order, to be placed once the collector reads their lines.
class FindingLog final : public CheckObserver {
public:
    // Findings of lines logged at most (3 MiB of them): a file with more
    // is gathered again in one pass.
    static constexpr std::size_t room = std::size_t{1} << 17;

    explicit FindingLog(OverviewCollector& data) : data_(data) {}

    void finding(const Finding& finding) override {
        const std::size_t kept = data_.log_finding(finding);
        if (finding.line <= 0) return;
        if (logged_.size() >= room) {
            full_ = true;
            return;
        }
        logged_.push_back(LoggedFinding{finding.line, marked_slot(finding.kind), kept});
    }

    const std::vector<LoggedFinding>& logged() const { return logged_; }
    bool full() const { return full_; }

private:
    OverviewCollector& data_;
    std::vector<LoggedFinding> logged_;
    bool full_ = false;
};

int gathered(OverviewResult& result, OverviewCollector& data) {
    result.check_result = result.check.status();
    result.sequence_position = result.check.sequence_position;
    data.finish(result.sequence_position);
    switch (result.check.failure) {
        case CheckFailure::report_not_created:
        case CheckFailure::cannot_open:
        case CheckFailure::no_content:
            return -1;
        default:
            return 0;
    }
}

}  // namespace

int gather_overview(TextWriter* log, const char* path, const OutputLayout& layout, OverviewCollector& data,
                    OverviewResult& result, const Context& context) {
    // On more than one thread the check reads its ranges with the findings
    // logged, and the collector reads the file again in ranges of its own.
    // A check that stopped short, a file of too many findings or one that
    // cannot be read in ranges is gathered in one pass that feeds the
    // collector from the check's own reading.
    // Both read the one file opened here, of the size measured here.
    const std::int64_t size = path != nullptr ? file_size(path, context) : 0;
    if (size > 0 && pass_ranges(size, context) > 1) {
        FindingLog findings(data);
        OpenedFile opened = open_measured(path, size, context);
        result.check = run_check_file(log, path, opened, layout, context, &findings);
        if (result.check.failure == CheckFailure::none && !findings.full() &&
            gather_series_in_ranges(*opened.file, size, data, findings.logged(), context)) {
            return gathered(result, data);
        }
        data = OverviewCollector();
        log = nullptr;
    }
    result.check = run_check_file(log, path, layout, context, &data);
    return gathered(result, data);
}

int overview_file(TextWriter* log, const char* path, std::string_view output_directory, OverviewResult& result,
                  const Context& context) {
    OverviewOptions options;
    options.output_directory = output_directory;
    options.report_there = false;
    return write_overview(log, path, options, result, context);
}

int write_overview(TextWriter* log, const char* path, const OverviewOptions& options, OverviewResult& result,
                  const Context& context) {
    result.page.clear();
    if (path == nullptr) path = "";
    const std::string_view output_directory = options.output_directory;
    try {
        const OutputLayout layout = options.report_there && !output_directory.empty()
                                        ? output_layout_in(path, std::string(output_directory), context)
                                        : output_layout(path, context);
        // The check report goes into the directory too: make it first.
        if (options.report_there && !output_directory.empty()) {
            context.fs().make_directory(std::string(output_directory).c_str());
        }
        auto data = std::make_unique<OverviewCollector>();
        if (gather_overview(log, path, layout, *data, result, context) != 0) return -1;
        PageParameters parameters;
        const bool with_parameters = options.parameters && page_parameters_available();
        if (options.parameters && !with_parameters) {
            log_line(context, log, "Note: this build has no parameters (made without Eigen); the overview of '%s' "
                     "shows none.\n", path);
        }
        if (with_parameters && !parameters.gather(path, context)) {
            log_line(context, log, "Error: Could not read the parameters of '%s'.\n", path);
            return -1;
        }
        SegmentDetails details;
        if (options.detail != nullptr) {
            details.select(*data, *options.detail);
            if (with_parameters) parameters.ask_relaxations(details, *data);
            if (!details.gather(path, *data, context)) {
                log_line(context, log, "Error: Could not read the segments of '%s' again for their details.\n", path);
                return -1;
            }
        }
        OverviewFacts facts;
        facts.name = layout.base_name;
        facts.path = path;
        facts.file_size = file_size(path, context);
        facts.check_result = result.check_result;
        facts.sequence_position = result.sequence_position;
        facts.details = &details;
        if (with_parameters) facts.parameters = &parameters;
        const std::string page = overview_page(*data, facts);
        const std::string target = overview_path(layout, output_directory, context);
        if (!output_directory.empty()) context.fs().make_directory(std::string(output_directory).c_str());
        if (!write_output(context, target, page, OutputBytes::raw)) {
            log_line(context, log, "Error: Could not write the overview '%s'.\n", target.c_str());
            return -1;
        }
        result.page = target;
        return 0;
    } catch (const std::bad_alloc&) {
        log_line(context, log, "Error: Not enough memory for the overview of '%s'.\n", path);
        return -1;
    }
}

}  // namespace cellpost
