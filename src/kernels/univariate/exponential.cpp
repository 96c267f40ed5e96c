// The exponential work functions, compiled here for the univariate handler list.

#include "kernels/univariate/exponential.hpp"
#include "kernels/univariate/instances.hpp"

namespace corvane::univariate {

CORVANE_UNIVARIATE_WORK(, LogpExponential);
CORVANE_UNIVARIATE_WORK(, CdfExponential);
CORVANE_UNIVARIATE_WORK(, QExponential);

}  // namespace corvane::univariate
