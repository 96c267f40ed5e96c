// The Gumbel work functions, compiled here for the univariate handler list.

#include "kernels/univariate/gumbel.hpp"
#include "kernels/univariate/instances.hpp"

namespace corvane::univariate {

CORVANE_UNIVARIATE_WORK(, LogpGumbel);
CORVANE_UNIVARIATE_WORK(, CdfGumbel);
CORVANE_UNIVARIATE_WORK(, QGumbel);

}  // namespace corvane::univariate
