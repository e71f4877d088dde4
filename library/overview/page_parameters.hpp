// The cell's parameters as the overview page shows them: the steps of the
// file's R and D segments (each pulse's and each D step's values, from a
// read of the file of their own), drawn as Ro against the state of charge
// and as the OCV curve, and in a segment's detail view the relaxation of
// one of its steps beside the curve fitted to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "overview/overview_data.hpp"
#include "overview/segment_detail.hpp"
#include "parameters/cell_parameters.hpp"
#include "support/context.hpp"

namespace cellpost {

// Whether this build computes the cell's parameters (they need Eigen).
bool page_parameters_available();

class PageParameters {
public:
    // Steps a page keeps at most, in file order; further ones are counted.
    static constexpr std::size_t limit = 2000;

    // Reads the steps of `path`. False when the file could not be read or
    // the build has no parameters.
    bool gather(const char* path, const Context& context = default_context());

    const std::vector<StepParameters>& steps() const { return steps_; }
    // A flag's text (parameter_flag_text), in a build with or without the
    // parameters.
    static const char* flag_text(ParameterFlag flag);
    std::int64_t not_kept() const { return not_kept_; }

    // The step whose relaxation the detail view of `segment` draws: its
    // first fitted step without a flag, else its first fitted step; -1
    // when it has none (or none is kept).
    std::ptrdiff_t relaxation_step(const SegmentSummary& segment) const;

    // Asks each view of `details` whose segment has such a step to keep
    // that step's relaxation sample by sample when it gathers.
    void ask_relaxations(SegmentDetails& details, const OverviewCollector& data) const;

private:
    std::vector<StepParameters> steps_;
    std::int64_t not_kept_ = 0;
};

}  // namespace cellpost
