// The wrapped Gaussian work functions, compiled here for the univariate handler list.

#include "kernels/univariate/wrapped_gaussian.hpp"
#include "kernels/univariate/instances.hpp"

namespace corvane::univariate {

CORVANE_UNIVARIATE_WORK(, LogpWrappedGaussian);

}  // namespace corvane::univariate
