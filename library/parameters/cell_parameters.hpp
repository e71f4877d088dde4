// The cell's parameters from its segments.
//
// One read of a measurement file gives, for every pulse of every R segment,
// the rested voltage before it and the resistance across its step, and an
// RC pair fitted to the relaxation after it; for every D segment, the
// open-circuit voltage point at the end of the rest before it, the
// resistance at its step and an RC model with one or two pairs fitted to
// the relaxation after it. Segments are found by the extraction's rule and
// numbered as the segment table numbers them.
//
// What cannot be measured soundly is flagged with its cause and the lines
// concerned, and the value is left out (NaN) rather than guessed.
//
// Memory is fixed: a relaxation is fitted from at most
// max_relaxation_samples samples after its step, and each result is handed
// to the listener as soon as it is known.
#pragma once

#include <cstdint>
#include <string>

#include "support/context.hpp"
#include "support/failure_cause.hpp"

namespace cellpost {

inline constexpr int max_relaxation_samples = 2048;

// Why a value was left out or is doubtful.
enum class ParameterFlag : std::uint8_t {
    none,
    pulse_too_short,          // too few samples on the pulse or after it for a fit
    relaxation_cut,           // the next command came before the relaxation settled
    relaxation_cut_by_pulse,  // the next pulse came before it settled
    current_noise,            // the current's noise at rest is not small against the step
    gap,                      // a gap in the time stamps inside the window
    not_relaxed,              // the rest before a D step had not settled
    fit_failed,               // the fit did not converge
};

// The flag's text, e.g. "relaxation cut by the next command".
const char* parameter_flag_text(ParameterFlag flag);

// A fitted relaxation: V(t) = u + a1 e^(-t/tau1) [+ a2 e^(-t/tau2)], t from
// the step. Resistances are the amplitudes over the current step.
struct RelaxationFit {
    int pairs = 0;  // 0: no fit
    double r0_ohm = 0, r1_ohm = 0, tau1_s = 0, r2_ohm = 0, tau2_s = 0;
    double rmse_v = 0;  // root mean square of the residuals
    int samples = 0;
    // The fitted curve itself, V(t) = u_v + a1_v e^(-t/tau1_s)
    // [+ a2_v e^(-t/tau2_s)], t in seconds from the time stamp of
    // origin_line, the last sample on the step.
    double u_v = 0, a1_v = 0, a2_v = 0;
    std::int64_t origin_line = 0;
};

// One pulse of an R segment (kind 'R'), or the step of a D segment ('D').
struct StepParameters {
    char kind = 'R';
    int segment = 0;               // the segment table's number
    int pulse = 0;                 // 1-based within the segment; 1 for a D step
    std::int64_t first_line = 0;   // first sample on the step
    std::int64_t last_line = 0;    // last sample of the relaxation used
    double current_a = 0;          // mean current on the step
    double duration_s = 0;         // time on the step
    double sample_interval_s = 0;  // the interval across which ro_ohm is taken
    double uo_v = 0;               // rested voltage at the last sample before the step
    double charge_mah = 0;         // charge column at that sample
    double soc = 0;                // charge_mah over the full capacity; NaN while it is unknown
    double ro_ohm = 0;             // dV/dI from that sample to the first on the step
    RelaxationFit fit;
    ParameterFlag flag = ParameterFlag::none;
    std::int64_t flag_first_line = 0;  // the lines the flag concerns
    std::int64_t flag_last_line = 0;
};

// The mean and spread (sample standard deviation) of one value over the
// steps of a segment that give it.
struct Spread {
    int count = 0;
    double mean = 0;
    double spread = 0;
};

// A segment's steps together.
struct SegmentParameters {
    char kind = 'R';
    int segment = 0;
    int steps = 0;
    int flagged = 0;
    Spread uo_v, ro_ohm, r0_ohm, r1_ohm, tau1_s;
};

// Hears each step's parameters as they are known, in file order, and each
// segment's after its last step.
struct ParameterListener {
    void (*on_step)(void* user, const StepParameters& step) = nullptr;
    void (*on_segment)(void* user, const SegmentParameters& segment) = nullptr;
    void* user = nullptr;
};

// Reads `path` and hands each step's parameters to `listener`. 0 when the
// file was read to its end, -1 when it could not be (cause in `cause`).
int compute_parameters(const char* path, const ParameterListener& listener, const Context& context,
                       FailureCause* cause = nullptr);

// The steps as CSV (a header line, then one line per step) and as JSON
// lines; the columns are named in parameter_columns.
void append_parameters_csv_header(std::string& out, std::string_view line_end = "\n");
void append_parameters_csv(std::string& out, const StepParameters& step, std::string_view line_end = "\n");
void append_parameters_json(std::string& out, const StepParameters& step);

// The file-level summary, one row per step in file order: its charge and
// state of charge, its OCV point (`ocv_v`, the rested voltage before a D
// step; empty for an R pulse) and its `ro_ohm`. Together they are the
// OCV-SOC table and Ro against SOC.
void append_summary_csv_header(std::string& out, std::string_view line_end = "\n");
void append_summary_csv(std::string& out, const StepParameters& step, std::string_view line_end = "\n");
void append_summary_json(std::string& out, const StepParameters& step);

// One row per segment: its steps, how many are flagged, and the mean and
// spread of uo_v, ro_ohm, r0_ohm, r1_ohm and tau1_s over its steps.
void append_segment_parameters_csv_header(std::string& out, std::string_view line_end = "\n");
void append_segment_parameters_csv(std::string& out, const SegmentParameters& segment,
                                   std::string_view line_end = "\n");
void append_segment_parameters_json(std::string& out, const SegmentParameters& segment);

}  // namespace cellpost
