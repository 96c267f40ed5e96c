// The Gaussian work functions, compiled here for the univariate handler list.

#include "kernels/univariate/gaussian.hpp"
#include "kernels/univariate/instances.hpp"

namespace corvane::univariate {

CORVANE_UNIVARIATE_WORK(, LogpGaussian);
CORVANE_UNIVARIATE_WORK(, CdfGaussian);
CORVANE_UNIVARIATE_WORK(, QGaussian);

}  // namespace corvane::univariate
