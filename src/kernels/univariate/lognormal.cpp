// The log-normal work functions, compiled here for the univariate handler list.

#include "kernels/univariate/lognormal.hpp"
#include "kernels/univariate/instances.hpp"

namespace corvane::univariate {

CORVANE_UNIVARIATE_WORK(, LogpLognormal);
CORVANE_UNIVARIATE_WORK(, CdfLognormal);
CORVANE_UNIVARIATE_WORK(, QLognormal);

}  // namespace corvane::univariate
