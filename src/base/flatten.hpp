#pragma once
// CORVANE_FLATTEN, in an attribute list: inline every call into a hot loop, so that the compiler
// schedules and vectorizes the loop's whole body at once.
//
// The sanitized build (CORVANE_SANITIZED) leaves those calls out of line: instrumenting the flattened
// univariate loops takes its compiler several times as long. Inlining changes only how the work is
// scheduled, not what it computes nor what the sanitizers check.

#if defined(CORVANE_SANITIZED)
#define CORVANE_FLATTEN
#else
#define CORVANE_FLATTEN gnu::flatten
#endif
