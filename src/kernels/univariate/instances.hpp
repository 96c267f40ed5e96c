#pragma once
// Each distribution header's .cpp compiles its distributions' two work functions (explicit
// instantiations); the family's handler list only takes their addresses. The family is the longest
// compile of the module, and in pieces every build copy compiles it in parallel.

#include "kernels/univariate/univariate.hpp"

// `linkage` is `extern` where the list takes the addresses, empty in the distribution's own file.
#define CORVANE_UNIVARIATE_WORK(linkage, D)                          \
  linkage template Status fwd_work<D>(FrameOperands&, ElementType); \
  linkage template Status vjp_work<D>(FrameOperands&, ElementType)
