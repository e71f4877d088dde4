#include "parameters/relaxation_fit.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <unsupported/Eigen/LevenbergMarquardt>

namespace cellpost {

namespace {

// Residuals and analytic Jacobian of the model; the time constants are
// fitted as their logarithms, which keeps them positive and the problem
// well scaled.
struct RelaxationFunctor : Eigen::DenseFunctor<double> {
    const double* t;
    const double* v;
    int pairs;

    RelaxationFunctor(const double* t_, const double* v_, std::size_t n, int pairs_)
        : Eigen::DenseFunctor<double>(1 + 2 * pairs_, static_cast<int>(n)), t(t_), v(v_), pairs(pairs_) {}

    // The exponentials of every sample at the time constants of `x`; the
    // solver asks for the Jacobian at the point whose residuals it has just
    // had, so they are computed once for both.
    void exponentials(const InputType& x) const {
        if (cached_x.size() == x.size() && cached_x == x) return;
        cached_x = x;
        cached_e.resize(values(), pairs);
        for (int p = 0; p < pairs; ++p) {
            const double rate = std::exp(-x[2 + 2 * p]);
            for (Eigen::Index i = 0; i < values(); ++i) cached_e(i, p) = std::exp(-t[i] * rate);
        }
    }

    int operator()(const InputType& x, ValueType& f) const {
        exponentials(x);
        for (Eigen::Index i = 0; i < values(); ++i) {
            double model = x[0];
            for (int p = 0; p < pairs; ++p) model += x[1 + 2 * p] * cached_e(i, p);
            f[i] = model - v[i];
        }
        return 0;
    }

    int df(const InputType& x, JacobianType& jac) const {
        exponentials(x);
        for (Eigen::Index i = 0; i < values(); ++i) {
            jac(i, 0) = 1.0;
            for (int p = 0; p < pairs; ++p) {
                const double rate = std::exp(-x[2 + 2 * p]);
                const double e = cached_e(i, p);
                jac(i, 1 + 2 * p) = e;
                // d/d(log tau) of a e^(-t/tau) = a e^(-t/tau) t / tau.
                jac(i, 2 + 2 * p) = x[1 + 2 * p] * e * t[i] * rate;
            }
        }
        return 0;
    }

    mutable Eigen::VectorXd cached_x;
    mutable Eigen::MatrixXd cached_e;
};

}  // namespace

double information_criterion(double rss, std::size_t n, int k) {
    const double m = static_cast<double>(n);
    return m * std::log(std::max(rss, 1e-300) / m) + k * std::log(m);
}

ExponentialFit fit_exponentials(const double* t, const double* v, std::size_t n, int pairs,
                                const ExponentialFit* one_pair) {
    ExponentialFit best;
    const int k = 1 + 2 * pairs;
    if (n < static_cast<std::size_t>(k) + 2) return best;
    const double span = std::max(t[n - 1] - t[0], 1e-3);
    const double u0 = v[n - 1];
    const double a0 = v[0] - u0;
    // The first start comes from the data: the time the voltage took to
    // cover all but 1/e of its change. Should that fit fail, starting time
    // constants across the window are tried, and the best fit wins.
    double tau0 = 0.2 * span;
    for (std::size_t i = 1; i < n; ++i) {
        if (std::fabs(v[i] - u0) <= std::fabs(a0) * 0.36787944117144233) {
            tau0 = std::max(t[i] - t[0], 1e-3 * span);
            break;
        }
    }
    const double one_pair_starts[] = {tau0, 0.05 * span, 0.6 * span};
    const double two_pair_starts[][2] = {{tau0 / 3, tau0 * 3}, {0.03 * span, 0.4 * span}, {0.1 * span, span}};
    // Two pairs grown from a one-pair fit start once, from its pair split
    // into a faster and a slower one; when they do not converge quickly the
    // second pair is not in the data.
    const bool grown = pairs == 2 && one_pair != nullptr && one_pair->converged;
    const int starts = grown ? 1 : 3;
    for (int s = 0; s < starts; ++s) {
        if (s > 0 && best.converged) break;
        Eigen::VectorXd x(k);
        x[0] = u0;
        if (grown) {
            x[0] = one_pair->u;
            x[1] = 0.7 * one_pair->a1;
            x[2] = std::log(0.7 * one_pair->tau1);
            x[3] = 0.3 * one_pair->a1;
            x[4] = std::log(5.0 * one_pair->tau1);
        } else if (pairs == 1) {
            x[1] = a0;
            x[2] = std::log(one_pair_starts[s]);
        } else {
            x[1] = 0.6 * a0;
            x[2] = std::log(two_pair_starts[s][0]);
            x[3] = 0.4 * a0;
            x[4] = std::log(two_pair_starts[s][1]);
        }
        RelaxationFunctor functor(t, v, n, pairs);
        Eigen::LevenbergMarquardt<RelaxationFunctor> solver(functor);
        solver.setMaxfev(grown ? 200 : 400);
        solver.setXtol(1e-12);
        solver.setFtol(1e-14);
        const Eigen::LevenbergMarquardtSpace::Status status = solver.minimize(x);
        if (status <= 0 || status == Eigen::LevenbergMarquardtSpace::TooManyFunctionEvaluation ||
            !x.allFinite()) {
            continue;
        }
        Eigen::VectorXd f(static_cast<Eigen::Index>(n));
        functor(x, f);
        const double rss = f.squaredNorm();
        if (best.converged && rss >= best.rss) continue;
        ExponentialFit fit;
        fit.converged = true;
        fit.rss = rss;
        fit.u = x[0];
        fit.a1 = x[1];
        fit.tau1 = std::exp(x[2]);
        if (pairs == 2) {
            fit.a2 = x[3];
            fit.tau2 = std::exp(x[4]);
            // The faster pair first.
            if (fit.tau2 < fit.tau1) {
                std::swap(fit.a1, fit.a2);
                std::swap(fit.tau1, fit.tau2);
            }
        }
        best = fit;
    }
    return best;
}

}  // namespace cellpost
