// Handlers of the univariate density family.

#include <array>

#include "kernels/families.hpp"
#include "kernels/univariate/exponential.hpp"
#include "kernels/univariate/gamma_beta.hpp"
#include "kernels/univariate/gaussian.hpp"
#include "kernels/univariate/gumbel.hpp"
#include "kernels/univariate/instances.hpp"
#include "kernels/univariate/lognormal.hpp"
#include "kernels/univariate/special.hpp"
#include "kernels/univariate/uniform.hpp"
#include "kernels/univariate/vonmises.hpp"
#include "kernels/univariate/weibull.hpp"
#include "kernels/univariate/wrapped_gaussian.hpp"

namespace corvane::univariate {

// Compiled in each distribution's own file.
CORVANE_UNIVARIATE_WORK(extern, LogpGaussian);
// With extern, taking the addresses in kRows does not instantiate the templates here. The linker
// then needs the matching line with an empty linkage in a distribution's .cpp. The macro leaves
// off its last semicolon, so each use supplies it.
CORVANE_UNIVARIATE_WORK(extern, CdfGaussian);
CORVANE_UNIVARIATE_WORK(extern, QGaussian);
CORVANE_UNIVARIATE_WORK(extern, LogpWeibull);
CORVANE_UNIVARIATE_WORK(extern, CdfWeibull);
CORVANE_UNIVARIATE_WORK(extern, QWeibull);
CORVANE_UNIVARIATE_WORK(extern, LogpLognormal);
CORVANE_UNIVARIATE_WORK(extern, CdfLognormal);
CORVANE_UNIVARIATE_WORK(extern, QLognormal);
CORVANE_UNIVARIATE_WORK(extern, LogpGumbel);
CORVANE_UNIVARIATE_WORK(extern, CdfGumbel);
CORVANE_UNIVARIATE_WORK(extern, QGumbel);
CORVANE_UNIVARIATE_WORK(extern, LogpExponential);
CORVANE_UNIVARIATE_WORK(extern, CdfExponential);
CORVANE_UNIVARIATE_WORK(extern, QExponential);
// Gamma and beta come with a log-density only, so they have no cdf or q rows below.
CORVANE_UNIVARIATE_WORK(extern, LogpGamma);
CORVANE_UNIVARIATE_WORK(extern, LogpBeta);
CORVANE_UNIVARIATE_WORK(extern, LogpUniform);
CORVANE_UNIVARIATE_WORK(extern, CdfUniform);
CORVANE_UNIVARIATE_WORK(extern, QUniform);
CORVANE_UNIVARIATE_WORK(extern, LogpVonmises);
CORVANE_UNIVARIATE_WORK(extern, LogpWrappedGaussian);

namespace {

// Gives a distribution's two rows: the name is joined from op and dist, the functions are picked
// by D. For example (q, gumbel, QGumbel) pairs "corvane_q_gumbel_fwd" with fwd_work<QGumbel>.
// Nothing ties the name to D, so a mismatched D still compiles; keep the three arguments in step.
#define CORVANE_UNIVARIATE(op, dist, D)                                      \
  WorkRow{"corvane_" #op "_" #dist "_fwd", &fwd_work<D>}, \
      WorkRow{"corvane_" #op "_" #dist "_vjp", &vjp_work<D>}

// The length is deduced from the list: 22 distributions give 44 rows, and the two special ones
// make 46. A new distribution needs its row here and an instantiation in its .cpp, plus an extern
// line above so that its loops are not compiled here as well.
constexpr std::array kRows{
    CORVANE_UNIVARIATE(logp, gaussian, LogpGaussian),
    CORVANE_UNIVARIATE(logp, weibull, LogpWeibull),
    CORVANE_UNIVARIATE(logp, lognormal, LogpLognormal),
    CORVANE_UNIVARIATE(logp, gumbel, LogpGumbel),
    CORVANE_UNIVARIATE(logp, exponential, LogpExponential),
    CORVANE_UNIVARIATE(logp, gamma, LogpGamma),
    CORVANE_UNIVARIATE(logp, beta, LogpBeta),
    CORVANE_UNIVARIATE(logp, uniform, LogpUniform),
    CORVANE_UNIVARIATE(logp, vonmises, LogpVonmises),
    CORVANE_UNIVARIATE(logp, wrapped_gaussian, LogpWrappedGaussian),
    CORVANE_UNIVARIATE(q, gaussian, QGaussian),
    CORVANE_UNIVARIATE(q, weibull, QWeibull),
    CORVANE_UNIVARIATE(q, gumbel, QGumbel),
    CORVANE_UNIVARIATE(q, uniform, QUniform),
    CORVANE_UNIVARIATE(q, lognormal, QLognormal),
    CORVANE_UNIVARIATE(q, exponential, QExponential),
    CORVANE_UNIVARIATE(cdf, gaussian, CdfGaussian),
    CORVANE_UNIVARIATE(cdf, weibull, CdfWeibull),
    CORVANE_UNIVARIATE(cdf, gumbel, CdfGumbel),
    CORVANE_UNIVARIATE(cdf, uniform, CdfUniform),
    CORVANE_UNIVARIATE(cdf, lognormal, CdfLognormal),
    CORVANE_UNIVARIATE(cdf, exponential, CdfExponential),
    WorkRow{"corvane_special_fwd", &special_fwd_work},
    WorkRow{"corvane_special_vjp", &special_vjp_work},
};

#undef CORVANE_UNIVARIATE

}  // namespace
}  // namespace corvane::univariate

namespace corvane {

// The span views an array with static storage that is initialized at compile time, so it stays
// valid for the whole run and can be read during static initialization.
std::span<const WorkRow> univariate_work() { return univariate::kRows; }

}  // namespace corvane
