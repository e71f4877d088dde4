/*
 * Collects the steps of a file's R and D segments and picks the one whose relaxation a detail view
 * draws. The gather call comes first, since it fills the list relaxation_step searches;
 * ask_relaxations then writes the chosen step's line window into each view. Without parameter
 * support the list stays empty and no view is asked.
 */
#include "overview/page_parameters.hpp"

#include <new>

// A build that names no setting (the Octave package's) has no parameters.
#ifndef CELLPOST_HAS_PARAMETERS
#define CELLPOST_HAS_PARAMETERS 0
#endif

namespace cellpost {

bool page_parameters_available() { return CELLPOST_HAS_PARAMETERS != 0; }

bool PageParameters::gather(const char* path, const Context& context) {
    steps_.clear();
    not_kept_ = 0;
#if CELLPOST_HAS_PARAMETERS
    ParameterListener listener;
    listener.user = this;
    listener.on_step = [](void* user, const StepParameters& step) {
        auto& self = *static_cast<PageParameters*>(user);
        if (self.steps_.size() < limit) {
            self.steps_.push_back(step);
        } else {
            // A file with 2003 steps keeps the first 2000 and leaves this count at 3.
            ++self.not_kept_;
        }
    };
    steps_.reserve(64);
    return compute_parameters(path, listener, context) == 0;
#else
    (void)path;
    (void)context;
    return false;
#endif
}

const char* PageParameters::flag_text(ParameterFlag flag) {
#if CELLPOST_HAS_PARAMETERS
    return parameter_flag_text(flag);
#else
    (void)flag;
    return "";
#endif
}

std::ptrdiff_t PageParameters::relaxation_step(const SegmentSummary& segment) const {
    if (segment.type != 'R' && segment.type != 'D') return -1;
    std::ptrdiff_t fitted = -1;
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        const StepParameters& step = steps_[i];
        if (step.segment != segment.index || step.fit.pairs == 0) continue;
        if (step.flag == ParameterFlag::none) return static_cast<std::ptrdiff_t>(i);
        // Remembers the first flagged fit but searches on: with step 4 flagged and step 6
        // unflagged, 6 is returned; with both flagged, 4.
        if (fitted < 0) fitted = static_cast<std::ptrdiff_t>(i);
    }
    return fitted;
}

void PageParameters::ask_relaxations(SegmentDetails& details, const OverviewCollector& data) const {
    for (const auto& view : details.views()) {
        const std::ptrdiff_t k = relaxation_step(data.segments()[view->segment]);
        if (k < 0) continue;
        const StepParameters& step = steps_[static_cast<std::size_t>(k)];
        view->window_first = step.fit.origin_line;
        view->window_last = step.last_line;
        // A position in steps_, so another gather makes it stale.
        view->step = k;
    }
}

}  // namespace cellpost
