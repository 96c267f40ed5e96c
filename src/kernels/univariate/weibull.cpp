// The Weibull work functions, compiled here for the univariate handler list.

#include "kernels/univariate/weibull.hpp"
#include "kernels/univariate/instances.hpp"

namespace corvane::univariate {

CORVANE_UNIVARIATE_WORK(, LogpWeibull);
CORVANE_UNIVARIATE_WORK(, CdfWeibull);
CORVANE_UNIVARIATE_WORK(, QWeibull);

}  // namespace corvane::univariate
