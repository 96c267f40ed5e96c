// The von Mises work functions, compiled here for the univariate handler list.

#include "kernels/univariate/vonmises.hpp"
#include "kernels/univariate/instances.hpp"

namespace corvane::univariate {

CORVANE_UNIVARIATE_WORK(, LogpVonmises);

}  // namespace corvane::univariate
