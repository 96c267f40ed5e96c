// The gamma and beta work functions, compiled here for the univariate handler list.

#include "kernels/univariate/gamma_beta.hpp"
#include "kernels/univariate/instances.hpp"

namespace corvane::univariate {

CORVANE_UNIVARIATE_WORK(, LogpGamma);
CORVANE_UNIVARIATE_WORK(, LogpBeta);

}  // namespace corvane::univariate
