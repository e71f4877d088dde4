// Exponential relaxations fitted by Levenberg-Marquardt.
#pragma once

#include <cstddef>

namespace cellpost {

// A sum of `pairs` (1 or 2) exponentials and a constant, fitted to the
// samples (t[i], v[i]), t in seconds from the step:
// v = u + a1 e^(-t/tau1) [+ a2 e^(-t/tau2)].
struct ExponentialFit {
    bool converged = false;
    double u = 0, a1 = 0, tau1 = 0, a2 = 0, tau2 = 0;
    double rss = 0;  // sum of squared residuals
};

// A fit of two pairs may start from `one_pair`, a converged one-pair fit of
// the same samples.
ExponentialFit fit_exponentials(const double* t, const double* v, std::size_t n, int pairs,
                                const ExponentialFit* one_pair = nullptr);

// The Bayesian information criterion of a fit of k parameters with
// residual sum `rss` over n samples; the lower the better.
double information_criterion(double rss, std::size_t n, int k);

}  // namespace cellpost
