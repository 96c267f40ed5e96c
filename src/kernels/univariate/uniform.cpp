// The uniform work functions, compiled here for the univariate handler list.

#include "kernels/univariate/uniform.hpp"
#include "kernels/univariate/instances.hpp"

namespace corvane::univariate {

CORVANE_UNIVARIATE_WORK(, LogpUniform);
CORVANE_UNIVARIATE_WORK(, CdfUniform);
CORVANE_UNIVARIATE_WORK(, QUniform);

}  // namespace corvane::univariate
