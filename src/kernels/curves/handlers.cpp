// Handlers of the response-curve and table family.

#include <array>

#include "kernels/families.hpp"
#include "kernels/curves/decay.hpp"
#include "kernels/curves/periodic.hpp"
#include "kernels/curves/poly_table.hpp"
#include "kernels/curves/pwl.hpp"
#include "kernels/curves/table2d.hpp"
#include "kernels/operands.hpp"

namespace corvane::curves {
namespace {

// Adapts framed operands to the typed curve kernels and publishes the adapters as a table of named
// rows. Each handler turns the runtime element type into a compile-time T, views its operands by
// position as spans of T and hands back the kernel's Status unchanged. Length checks are left to
// the kernels, so the position numbers here are the whole contract with whoever fills the frame.
Status pwl_fwd_work(FrameOperands& ops, ElementType type) {
  // The lambda's unnamed argument matters only for its type, which selects the T shared by all
  // operands of the call.
  return with_element_type(type, [&]<class T>(T) {
    return pwl_fwd<T>(input_span<T>(ops, 0),   // x
                      input_span<T>(ops, 1),   // knots
                      input_span<T>(ops, 2),   // values
                      output_span<T>(ops, 0)); // y
  });
}

// The cotangent g follows the three forward inputs. With knots [0, 2], values [1, 5], x = 0.5 and
// g = 1, the fraction is 0.25 and the slope 2, giving dx = 2, dvalues = [0.75, 0.25] and dknots =
// [-1.5, -0.5].
Status pwl_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return pwl_vjp<T>(input_span<T>(ops, 0),    // x
                      input_span<T>(ops, 1),    // knots
                      input_span<T>(ops, 2),    // values
                      input_span<T>(ops, 3),    // g
                      output_span<T>(ops, 0),   // dx
                      output_span<T>(ops, 1),   // dknots
                      output_span<T>(ops, 2));  // dvalues
  });
}

// The kind selector is read as T like the numeric operands, so it must be stored in the call's
// element type.
Status decay_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return decay_fwd<T>(input_span<T>(ops, 0),    // t
                        input_span<T>(ops, 1),    // p
                        input_span<T>(ops, 2),    // kind
                        output_span<T>(ops, 0));  // y
  });
}

// Here g takes position 2 and kind moves to 3, unlike the forward order; kind has no gradient
// output.
Status decay_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return decay_vjp<T>(input_span<T>(ops, 0),    // t
                        input_span<T>(ops, 1),    // p
                        input_span<T>(ops, 2),    // g
                        input_span<T>(ops, 3),    // kind
                        output_span<T>(ops, 0),   // dt
                        output_span<T>(ops, 1));  // dp
  });
}

Status logistic_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return logistic_fwd<T>(input_span<T>(ops, 0),    // t
                           input_span<T>(ops, 1),    // t0
                           input_span<T>(ops, 2),    // k
                           input_span<T>(ops, 3),    // L
                           output_span<T>(ops, 0));  // y
  });
}

// Outputs 0 to 3 line up with inputs 0 to 3, one gradient per forward input.
Status logistic_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return logistic_vjp<T>(input_span<T>(ops, 0),    // t
                           input_span<T>(ops, 1),    // t0
                           input_span<T>(ops, 2),    // k
                           input_span<T>(ops, 3),    // L
                           input_span<T>(ops, 4),    // g
                           output_span<T>(ops, 0),   // dt
                           output_span<T>(ops, 1),   // dt0
                           output_span<T>(ops, 2),   // dk
                           output_span<T>(ops, 3));  // dL
  });
}

// Period and offset may hold one shared value or one per t, while amplitudes and phases must have
// equal lengths, one entry per harmonic.
Status periodic_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return periodic_fwd<T>(input_span<T>(ops, 0),    // t
                           input_span<T>(ops, 1),    // period
                           input_span<T>(ops, 2),    // amplitudes
                           input_span<T>(ops, 3),    // phases
                           input_span<T>(ops, 4),    // offset
                           output_span<T>(ops, 0));  // y
  });
}

// Position 4 holds g, where the forward call has offset. Outputs skip the period, so they don't
// line up with the inputs: output 1 belongs to input 2.
Status periodic_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return periodic_vjp<T>(input_span<T>(ops, 0),    // t
                           input_span<T>(ops, 1),    // period
                           input_span<T>(ops, 2),    // amplitudes
                           input_span<T>(ops, 3),    // phases
                           input_span<T>(ops, 4),    // g
                           output_span<T>(ops, 0),   // dt
                           output_span<T>(ops, 1),   // damplitudes
                           output_span<T>(ops, 2),   // dphases
                           output_span<T>(ops, 3));  // doffset
  });
}

// Keep xs before ys: the shape check tests only the product of their lengths, so swapped axes
// would pass and read wrong cells. The table is stored row by row along y; with 3 xs, cell (1, 1)
// has corners 4, 5, 7 and 8.
Status table2d_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return table2d_fwd<T>(input_span<T>(ops, 0),    // x
                          input_span<T>(ops, 1),    // y
                          input_span<T>(ops, 2),    // xs
                          input_span<T>(ops, 3),    // ys
                          input_span<T>(ops, 4),    // table
                          output_span<T>(ops, 0));  // z
  });
}

// The axes xs and ys get no gradient. A point outside the grid has zero slope along that axis, yet
// still sends its g to the border entries of dtable.
Status table2d_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return table2d_vjp<T>(input_span<T>(ops, 0),    // x
                          input_span<T>(ops, 1),    // y
                          input_span<T>(ops, 2),    // xs
                          input_span<T>(ops, 3),    // ys
                          input_span<T>(ops, 4),    // table
                          input_span<T>(ops, 5),    // g
                          output_span<T>(ops, 0),   // dx
                          output_span<T>(ops, 1),   // dy
                          output_span<T>(ops, 2));  // dtable
  });
}

// Config holds three values of type T: input transform, local flag, output transform. Breaks [0,
// 1, 2] with coeffs [0, 1, 3, 4] make two bins of two coefficients; local and untransformed, x =
// 1.5 lands in bin 1 at u = 0.5 and gives 3 + 4 * 0.5 = 5.
Status poly_table_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return poly_table_fwd<T>(input_span<T>(ops, 0),    // x
                             input_span<T>(ops, 1),    // breaks
                             input_span<T>(ops, 2),    // coeffs
                             input_span<T>(ops, 3),    // config
                             output_span<T>(ops, 0));  // y
  });
}

// For that same point with g = 1, dx = 4, dbreaks = [0, -4, 0] and dcoeffs = [0, 0, 1, 0.5]. A
// point credits only its bin's lower break, so the last dbreaks entry stays 0, and without the
// local flag all of them do.
Status poly_table_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return poly_table_vjp<T>(input_span<T>(ops, 0),    // x
                             input_span<T>(ops, 1),    // breaks
                             input_span<T>(ops, 2),    // coeffs
                             input_span<T>(ops, 3),    // config
                             input_span<T>(ops, 4),    // g
                             output_span<T>(ops, 0),   // dx
                             output_span<T>(ops, 1),   // dbreaks
                             output_span<T>(ops, 2));  // dcoeffs
  });
}

// The array size is deduced from the rows. The handlers have internal linkage, so a new one can be
// reached through curves_work only once it has a row here.
constexpr std::array kRows{
    WorkRow{"corvane_pwl_fwd", &pwl_fwd_work},
    WorkRow{"corvane_pwl_vjp", &pwl_vjp_work},
    WorkRow{"corvane_decay_fwd", &decay_fwd_work},
    WorkRow{"corvane_decay_vjp", &decay_vjp_work},
    WorkRow{"corvane_logistic_fwd", &logistic_fwd_work},
    WorkRow{"corvane_logistic_vjp", &logistic_vjp_work},
    WorkRow{"corvane_periodic_fwd", &periodic_fwd_work},
    WorkRow{"corvane_periodic_vjp", &periodic_vjp_work},
    WorkRow{"corvane_table2d_fwd", &table2d_fwd_work},
    WorkRow{"corvane_table2d_vjp", &table2d_vjp_work},
    WorkRow{"corvane_poly_table_fwd", &poly_table_fwd_work},
    WorkRow{"corvane_poly_table_vjp", &poly_table_vjp_work},
};

}  // namespace
}  // namespace corvane::curves

namespace corvane {

// The span views kRows, which has static storage, so callers may keep it without copying.
std::span<const WorkRow> curves_work() { return curves::kRows; }

}  // namespace corvane
