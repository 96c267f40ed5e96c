/*
 * Checks a program, given as a flat array of doubles, and plans the memory it needs before it
 * runs. plan_program reads the header, then walks the records in order; for each it builds a
 * Record view and apply_rule picks the rule that checks the fields and returns the output shape,
 * scratch need and slot source. That shape is the input shape of the next record, so the walk
 * cannot be reordered, and PlannerState carries slot contents from a store to later readers.
 * Stages are laid end to end, and their offsets, the record starts and the slot sources go into an
 * optional index table that IndexTable reads back. ProgramExtent walks the same record framing
 * over a growing prefix to tell whether more entries are needed.
 */
#include "kernels/nn/exec/program.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/checked.hpp"
#include "base/error.hpp"

namespace corvane::nn {
namespace {

// Just below 2^53 (about 9.007e15), so a whole double up to this limit is exact and converts to
// u64 without loss.
constexpr double kMaxField = 9e15;

// Every count below is at most 2^64 - 1. Scratch and stage sizes are checked products and sums
// (checked_mul, checked_add), so that a program whose sizes do not fit is refused rather than planned
// with wrapped numbers; a checked product compared with a count never equals it when it overflows.
// Region sizes saturate (size_product): P is at most 9e15, so a saturated size never passes a region
// test.

struct Slot {
  // False until a store fills the slot; the rules that read slots refuse an empty one.
  bool full = false;
  // The storing record's index, which is also the number of its input stage: record i reads stage
  // i and writes stage i + 1. A store copies one to the other, so both hold the same values.
  u64 stage = 0;
  u64 rows = 0;
  u64 width = 0;
};

// Facts shared by all rules during one walk. The header values stay fixed after the header is
// read, while slots change with each store, so a rule sees the stores of earlier records and not
// of later ones.
struct PlannerState {
  u64 r0 = 0, w0 = 0, rc = 0, wc = 0, params = 0;
  bool context = false;
  std::array<Slot, 8> slots{};
};

// What a rule returns besides its error: the output shape, the scratch need and the slot source.
struct RuleOut {
  // Rows and width become R and E of the next record, and their product is the space the stage
  // takes.
  u64 rows = 0;
  u64 width = 0;
  // Need of this record alone; the planner keeps the largest need rather than the sum.
  u64 scratch = 0;
  // Stage a slot reader takes its second operand from. Left at kNoSlot, the table keeps the value
  // it was filled with beforehand.
  u64 slot_source = kNoSlot;
};

// One record under inspection. Every accessor reads a position below L, which the rules test first.
class Record {
 public:
  // Keeps a reference to the planner state, so the state must outlive the record. A store made
  // through the planner's own reference is visible here at once.
  Record(std::span<const double> program, u64 start, u64 length, u64 index, u64 rows, u64 width,
         const PlannerState& state)
      : p_(program), start_(start), length(length), index(index), R(rows), E(width), st(state) {}

  // Position k counts from the start of the record: 0 is the code, 1 the length, and the fields
  // begin at 2. There is no bounds check here, so a rule tests the length before it reads.
  double entry(u64 k) const { return p_[start_ + k]; }
  // A NaN reference counts as absent, because the comparison is false for it.
  bool present(u64 k) const { return entry(k) >= 0.0; }

  // Reads an integer field; on failure records the field message and returns false.
  bool field(u64 k, u64& out) {
    // Writing the test as !(v >= 0.0) also catches NaN, and the upper limit catches infinity, so
    // the cast below is well defined.
    double v = entry(k);
    if (!(v >= 0.0) || v > kMaxField || v != std::floor(v)) return fail(kFieldMessage);
    out = static_cast<u64>(v);
    return true;
  }

  // A reference below 0 is absent and passes; anything else must be whole and o + n <= P.
  bool region(u64 k, u64 n) {
    // The offset is compared with P before the cast, and n with the space left instead of adding o
    // + n, so nothing can wrap. With P = 10 and o = 8, n = 2 passes and n = 3 fails; an empty
    // block at o = P passes.
    double v = entry(k);
    if (v < 0.0) return true;
    if (!(v == std::floor(v)) || v > static_cast<double>(st.params)) return fail(kRegionMessage);
    u64 o = static_cast<u64>(v);
    if (n > st.params - o) return fail(kRegionMessage);
    return true;
  }

  // Keeps the first message if called again, and returns false so that a rule can fail and return
  // in one statement.
  bool fail(const char* message) {
    if (!error) error = message;
    return false;
  }

  std::span<const double> program() const { return p_; }
  u64 start() const { return start_; }

  std::span<const double> p_;
  u64 start_;
  u64 length;
  u64 index;
  u64 R, E;
  const PlannerState& st;
  const char* error = nullptr;
};

// Same test as Record::field, but at an absolute position and without a message. The caller must
// make sure that pos lies inside the program.
bool read_header_field(std::span<const double> program, u64 pos, u64& out) {
  double v = program[pos];
  if (!(v >= 0.0) || v > kMaxField || v != std::floor(v)) return false;
  out = static_cast<u64>(v);
  return true;
}

// ---- operation rules ----------------------------------------------------------------------------
// Each returns false with rec.error set, or true with `out` filled. Fields are read in the order the
// format lists them, and each check comes where the format puts it, so the first failure is the one
// reported.

// Weight blocks have no absent form: a negative reference there would be read from offset 0, so the
// planner refuses it by operation and field. Biases, norm scales and shifts and the time-aggregation
// frequencies stay optional.
const char* dense_weight_missing(int code) {
  // Chooses the message by operation; the caller has already found the reference to be negative.
  switch (code) {
    case op_dense_lowrank: return "low rank dense weight W missing";
    case op_dense_monotone: return "monotone dense weight W missing";
    case op_dense_lipschitz: return "Lipschitz dense weight W missing";
    default: return "dense weight W missing";
  }
}

// One rule for four dense variants that share fields 2 to 6: input width, output width, weight,
// optional bias and activation. Variant fields start at 7. The rows pass through and the width
// becomes n_out.
bool dense_family(Record& rec, int code, RuleOut& out) {
  // Entries after code and length. For the monotone form this is a minimum, since its mask adds
  // one entry per input column. The subtraction below cannot wrap because the planner refuses
  // lengths under 2.
  const u64 fixed = code == op_dense_lowrank ? 9 : code == op_dense_lipschitz ? 6 : 5;
  if (rec.length - 2 < fixed) return rec.fail("dense record too short");
  u64 in, n_out;
  if (!rec.field(2, in) || !rec.field(3, n_out)) return false;
  if (in != rec.E || n_out == 0) return rec.fail("dense input width mismatch");
  if (!rec.region(4, size_product(n_out, in))) return false;
  if (!rec.present(4)) return rec.fail(dense_weight_missing(code));
  if (!rec.region(5, n_out)) return false;
  u64 act;
  if (!rec.field(6, act)) return false;
  if (act > 9) return rec.fail("unknown activation");
  // Base need of two output rows; the variants below replace it with a larger one where they need
  // more.
  std::optional<u64> s = checked_mul(2, n_out);
  if (code == op_dense_lowrank) {
    u64 r;
    if (!rec.field(7, r)) return false;
    // A rank of 0 has no low-rank term: A and B name no block and may be absent.
    if (!rec.region(8, size_product(r, in))) return false;
    if (r != 0 && !rec.present(8)) return rec.fail("low rank dense weight A missing");
    if (!rec.region(9, size_product(r, n_out))) return false;
    if (r != 0 && !rec.present(9)) return rec.fail("low rank dense weight B missing");
    // Adds two vectors of the rank to the two output rows: n_out = 16 and r = 4 need 40 elements.
    s = checked_add(checked_mul(2, n_out), checked_mul(2, r));
  } else if (code == op_dense_monotone) {
    // The mask fills entries 7 to 6 + in, so in = 3 needs a length of 10. Testing this first keeps
    // the loop inside the record.
    if (rec.length != checked_add(in, 7)) return rec.fail("monotone mask length mismatch");
    for (u64 k = 7; k < 7 + in; ++k) {
      double m = rec.entry(k);
      if (!(m == 1.0 || m == -1.0 || m == 0.0))
        return rec.fail("mask entries are minus one, zero or one");
    }
  } else if (code == op_dense_lipschitz) {
    // Written as a negated comparison so that a NaN cap is refused as well.
    if (!(rec.entry(7) > 0.0)) return rec.fail("Lipschitz cap must be positive");
    s = checked_add(checked_mul(n_out, in), checked_mul(2, n_out));
  }
  // The exact length is tested last, so a bad field in an overlong record is reported before its
  // length. The monotone form has had its own exact test.
  if (code != op_dense_monotone && rec.length - 2 != fixed)
    return rec.fail("dense record length mismatch");
  // From four rows on, a plain dense record also needs room for one input row and up to 64 output
  // rows. With R = 100, in = 3 and n_out = 16 that is 3 + 64 * 16 = 1027, which exceeds the base
  // 32.
  if (code == op_dense && rec.R >= 4) {
    const u64 rows = std::min<u64>(rec.R, 64);
    const auto need = checked_add(in, checked_mul(rows, n_out));
    // An overflow in either amount leaves s empty, so the test below refuses the program instead
    // of using the other amount.
    s = s && need ? std::optional<u64>(std::max(*s, *need)) : std::nullopt;
  }
  if (!s) return rec.fail(kOverflowMessage);
  out = {rec.R, n_out, *s, kNoSlot};
  return true;
}

// Combines the current stage with the program input: Wz is n_out by z, and the input weights are
// n_out by w0. Both are taken row by row, hence the test that R equals the input row count.
bool icnn(Record& rec, RuleOut& out) {
  if (rec.length != 8) return rec.fail("icnn record length mismatch");
  u64 z, n_out;
  if (!rec.field(2, z) || !rec.field(3, n_out)) return false;
  // z is either the full current width or 0, which drops the current stage from the result.
  if (z != 0 && z != rec.E) return rec.fail("icnn input width mismatch");
  if (rec.R != rec.st.r0) return rec.fail("icnn rows must match the input rows");
  if (!rec.region(4, size_product(n_out, z))) return false;
  // A z width of 0 has no Wz term, so Wz may then be absent.
  if (z != 0 && !rec.present(4)) return rec.fail("icnn weight Wz missing");
  // Sized by the program input's width and not by the current stage, so this block is required
  // even when z is 0.
  if (!rec.region(5, size_product(n_out, rec.st.w0))) return false;
  if (!rec.present(5)) return rec.fail("icnn needs input weights");
  if (!rec.region(6, n_out)) return false;
  u64 act;
  if (!rec.field(7, act)) return false;
  if (act > 9) return rec.fail("unknown activation");
  const auto s = checked_mul(2, n_out);
  if (!s) return rec.fail(kOverflowMessage);
  out = {rec.st.r0, n_out, *s, kNoSlot};
  return true;
}

// Shape stays the same and no scratch is needed; the ten activation codes run from 0 to 9.
bool activation(Record& rec, RuleOut& out) {
  if (rec.length != 3) return rec.fail("bad activation record");
  u64 act;
  if (!rec.field(2, act)) return false;
  if (act > 9) return rec.fail("bad activation record");
  out = {rec.R, rec.E, 0, kNoSlot};
  return true;
}

// Both operations pass the current shape on. A store also changes the planner state, which is why
// this rule receives a writable reference.
bool slot_store_add(Record& rec, int code, PlannerState& st, RuleOut& out) {
  if (rec.length != 3) return rec.fail("slot record length mismatch");
  u64 k;
  if (!rec.field(2, k)) return false;
  if (k > 7) return rec.fail("slot index out of range");
  out = {rec.R, rec.E, 0, kNoSlot};
  if (code == op_slot_store) {
    // Replaces whatever the slot held, so a later reader gets the most recent store. Stage and
    // shape are kept together so that readers can check the shape without the table.
    st.slots[k] = Slot{true, rec.index, rec.R, rec.E};
    return true;
  }
  // Add works element by element on two stages, so rows and width must both agree; an equal
  // element count is not enough.
  const Slot& slot = st.slots[k];
  if (!slot.full) return rec.fail("add reads an empty slot");
  if (slot.rows != rec.R || slot.width != rec.E) return rec.fail("residual shape mismatch");
  // Recorded in the table so that the add can find the stored stage's offset without following the
  // slots again.
  out.slot_source = slot.stage;
  return true;
}

// Row r of the program input is appended to row r of the current stage, so the row counts must be
// equal and the width grows by w0.
bool concat_input(Record& rec, RuleOut& out) {
  if (rec.R != rec.st.r0 || rec.length != 2) return rec.fail("concat needs input rows");
  const auto w = checked_add(rec.E, rec.st.w0);
  if (!w) return rec.fail(kOverflowMessage);
  out = {rec.R, *w, 0, kNoSlot};
  return true;
}

bool fourier(Record& rec, RuleOut& out) {
  if (rec.length != 6) return rec.fail("fourier record length mismatch");
  u64 in, k;
  if (!rec.field(2, in) || !rec.field(3, k)) return false;
  if (in != rec.E || k == 0) return rec.fail("fourier width mismatch");
  if (!rec.region(4, size_product(k, in))) return false;
  if (!rec.present(4)) return rec.fail("fourier weight B missing");
  u64 keep;
  if (!rec.field(5, keep)) return false;
  // Two outputs per frequency row, plus the input columns when keep is not zero. With E = 3 and k
  // = 8 the width is 19 with keep and 16 without.
  const auto w = checked_add(keep != 0 ? rec.E : 0, checked_mul(2, k));
  if (!w) return rec.fail(kOverflowMessage);
  out = {rec.R, *w, k, kNoSlot};
  return true;
}

// The references at 3 and 4 are optional, so they get the region test but no presence test.
// Scratch is two rows of the current width.
bool layer_norm(Record& rec, RuleOut& out) {
  if (rec.length != 5) return rec.fail("layer norm width mismatch");
  u64 w;
  if (!rec.field(2, w)) return false;
  if (w != rec.E) return rec.fail("layer norm width mismatch");
  if (!rec.region(3, rec.E) || !rec.region(4, rec.E)) return false;
  const auto s = checked_mul(2, rec.E);
  if (!s) return rec.fail(kOverflowMessage);
  out = {rec.R, rec.E, *s, kNoSlot};
  return true;
}

bool bounds(Record& rec, RuleOut& out) {
  // The length test must come first: it short-circuits, so entries 2 and 3 are read only when they
  // exist. A NaN bound makes the comparison false and is refused.
  if (!(rec.length == 4 && rec.entry(3) > rec.entry(2))) return rec.fail("bounds must increase");
  out = {rec.R, rec.E, 0, kNoSlot};
  return true;
}

bool softmax(Record& rec, RuleOut& out) {
  // As with the bounds, the length guards the read and a NaN temperature fails the comparison.
  if (!(rec.length == 3 && rec.entry(2) > 0.0))
    return rec.fail("softmax temperature must be positive");
  const auto s = checked_mul(2, rec.E);
  if (!s) return rec.fail(kOverflowMessage);
  out = {rec.R, rec.E, *s, kNoSlot};
  return true;
}

// Needs three blocks: Omega of m by in, a phase vector of m and a single theta. Each is
// range-checked before its presence is tested, so a bad offset is reported ahead of a missing
// block further on.
bool rff(Record& rec, RuleOut& out) {
  if (rec.length != 7) return rec.fail("rff record length mismatch");
  u64 in, m;
  if (!rec.field(2, in) || !rec.field(3, m)) return false;
  if (in != rec.E || m == 0) return rec.fail("rff width mismatch");
  if (!rec.region(4, size_product(m, in))) return false;
  if (!rec.present(4)) return rec.fail("rff weight Omega missing");
  if (!rec.region(5, m)) return false;
  if (!rec.present(5)) return rec.fail("rff weight phase missing");
  if (!rec.region(6, 1)) return false;
  if (!rec.present(6)) return rec.fail("rff weight theta missing");
  const auto s = checked_mul(2, m);
  if (!s) return rec.fail(kOverflowMessage);
  out = {rec.R, m, *s, kNoSlot};
  return true;
}

bool standardize(Record& rec, RuleOut& out) {
  if (rec.length != 6) return rec.fail("standardize width mismatch");
  u64 w;
  if (!rec.field(2, w)) return false;
  if (w != rec.E) return rec.fail("standardize width mismatch");
  if (!rec.region(3, rec.E) || !rec.region(4, rec.E)) return false;
  // Neither block is optional here, unlike the scale and shift of a norm.
  if (!rec.present(3) || !rec.present(4)) return rec.fail("standardize needs shift and scale");
  out = {rec.R, rec.E, 0, kNoSlot};
  return true;
}

bool quantile(Record& rec, RuleOut& out) {
  if (rec.length != 3) return rec.fail("quantile width mismatch");
  u64 w;
  if (!rec.field(2, w)) return false;
  if (w != rec.E) return rec.fail("quantile width mismatch");
  out = {rec.R, rec.E, 0, kNoSlot};
  return true;
}

// Fields 2 to 5 give width, heads, head size and slice count; fields 6 to 17 are twelve block
// references.
bool slice_attention(Record& rec, RuleOut& out) {
  if (rec.length != 18) return rec.fail("slice attention record length mismatch");
  u64 e, h, d, m;
  if (!rec.field(2, e) || !rec.field(3, h) || !rec.field(4, d) || !rec.field(5, m)) return false;
  if (e != rec.E || h == 0 || d == 0 || m == 0) return rec.fail("slice attention shape mismatch");
  const u64 E = rec.E;
  // In the order of the references at 6 to 17, so sizes[k] belongs to entry 6 + k. Changing one
  // order without the other would check blocks against the wrong sizes.
  const std::array<u64, 12> sizes{size_product(h, d, E), size_product(h, d), size_product(h, d, E), size_product(h, d),
                                  size_product(d, m),    m,             h,
                                  size_product(d, d),    size_product(d, d), size_product(d, d),
                                  size_product(h, d, E), E};
  for (u64 k = 0; k < sizes.size(); ++k)
    if (!rec.region(6 + k, sizes[k])) return false;
  // The entries not listed, 7, 9, 11 and 17, may be absent.
  for (u64 k : {6, 8, 10, 12, 13, 14, 15, 16})
    if (!rec.present(k)) return rec.fail("slice attention weight missing");
  // 11 H D M + 2 (H M (M + 1) + (3 H D + H M) R)
  const auto hd = checked_mul(h, d), hm = checked_mul(h, m);
  // With H = 2, D = 4, M = 3 and R = 10 this is 11 * 24 + 2 * (6 * 4 + (24 + 6) * 10) = 264 + 648
  // = 912.
  const auto s = checked_add(checked_mul(11, checked_mul(hd, m)),
                             checked_mul(2, checked_add(checked_mul(hm, checked_add(m, 1)),
                                                        checked_mul(checked_add(checked_mul(3, hd), hm), rec.R))));
  if (!s) return rec.fail(kOverflowMessage);
  out = {rec.R, rec.E, *s, kNoSlot};
  return true;
}

// One rule for four forms of attention that share eight block references. They differ in where
// keys and values come from, in the output rows and in scratch.
bool attention(Record& rec, int code, RuleOut& out) {
  // Pooling and prefix attention carry one extra field at position 4, which moves the block
  // references up by one.
  const u64 x = (code == op_attention_pool || code == op_prefix_attention) ? 1 : 0;
  if (rec.length != 12 + x) return rec.fail("attention record length mismatch");
  u64 e, h;
  if (!rec.field(2, e) || !rec.field(3, h)) return false;
  const u64 E = rec.E, R = rec.R;
  // Testing h == 0 before the remainder avoids a division by zero. E = 8 splits into 1, 2, 4 or 8
  // heads.
  if (e != E || h == 0 || E % h != 0) return rec.fail("attention width must split into heads");
  u64 kv = E, k = 0;
  if (code == op_cross_attention) {
    if (!rec.st.context) return rec.fail("cross attention needs a context");
    // Keys and values are read from the context, so their weights take its width as input while
    // the output keeps E.
    kv = rec.st.wc;
  } else if (code == op_attention_pool) {
    if (!rec.region(4, E)) return false;
    if (!rec.present(4)) return rec.fail("pooling seed missing");
  } else if (code == op_prefix_attention) {
    if (!rec.field(4, k)) return false;
    if (k == 0 || k > R) return rec.fail("prefix keys must be between one and the row count");
  }
  const u64 f = 4 + x;
  // Four pairs, each a weight followed by a vector of E. The weights at f, f + 2, f + 4 and f + 6
  // are required and the vectors may be absent.
  const std::array<u64, 8> sizes{size_product(E, E), E, size_product(kv, E), E, size_product(kv, E), E,
                                 size_product(E, E), E};
  for (u64 j = 0; j < sizes.size(); ++j)
    if (!rec.region(f + j, sizes[j])) return false;
  if (!rec.present(f) || !rec.present(f + 2) || !rec.present(f + 4) || !rec.present(f + 6))
    return rec.fail("attention weight missing");
  u64 rows = R;
  std::optional<u64> s;
  switch (code) {
    case op_self_attention:  // 10 R E + 2 E + 2 R
      // For R = 10 and E = 8 this gives 800 + 16 + 20 = 836.
      s = checked_add(checked_add(checked_mul(10, checked_mul(R, E)), checked_mul(2, E)), checked_mul(2, R));
      break;
    case op_cross_attention:  // 2 (Rc + E + 2 E (R + Rc))
      // For R = 10, Rc = 5 and E = 8 this gives 2 * (13 + 240) = 506.
      s = checked_mul(2, checked_add(checked_add(rec.st.rc, E),
                                     checked_mul(2, checked_mul(E, checked_add(R, rec.st.rc)))));
      break;
    case op_attention_pool:  // 2 (R + E + 2 (R + 1) E)
      // The result is a single row whatever R is, so later records see a stage of 1 by E.
      rows = 1;
      s = checked_mul(2, checked_add(checked_add(R, E), checked_mul(2, checked_mul(checked_add(R, 1), E))));
      break;
    default:  // prefix: 2 R E + 2 (k + E + 2 E (k + R))
      // For R = 10, E = 8 and k = 4 this gives 160 + 2 * (12 + 224) = 632.
      s = checked_add(checked_mul(2, checked_mul(R, E)),
                      checked_mul(2, checked_add(checked_add(k, E),
                                                 checked_mul(2, checked_mul(E, checked_add(k, R))))));
      break;
  }
  if (!s) return rec.fail(kOverflowMessage);
  out = {rows, E, *s, kNoSlot};
  return true;
}

bool mean_pool(Record& rec, RuleOut& out) {
  if (rec.length != 2) return rec.fail("pool record length mismatch");
  // Averaging runs down the rows, which leaves one value per column.
  out = {1, rec.E, 0, kNoSlot};
  return true;
}

// The copy keeps the element order and changes only how it is divided into rows: 6 by 4 may become
// 8 by 3, since both hold 24 elements.
bool reshape(Record& rec, RuleOut& out) {
  if (rec.length != 4) return rec.fail("reshape record length mismatch");
  u64 r, c;
  if (!rec.field(2, r) || !rec.field(3, c)) return false;
  // R E fits: it is the size of the current stage, which the planner has already laid out.
  if (r == 0 || checked_mul(r, c) != rec.R * rec.E) return rec.fail("reshape changes the size");
  out = {r, c, 0, kNoSlot};
  return true;
}

// Register operands name earlier instructions: whole, >= 0 and below the reading instruction.
bool is_register(double v, u64 j) {
  // Instruction 0 can read no register, since nothing lies below 0. This keeps the list evaluable
  // in one forward pass.
  return v >= 0.0 && v == std::floor(v) && v < static_cast<double>(j);
}

// A non-negative index truncated toward zero (saturating), compared against a bound.
bool index_below(double v, u64 bound) {
  if (!(v >= 0.0)) return false;
  // This test must precede the cast, which is undefined for a double outside the range of u64.
  if (v >= 18446744073709551616.0) return false;  // 2^64 and above can be below no bound
  return static_cast<u64>(v) < bound;
}

// Returns the message of the first bad instruction, or null when all pass. The caller must have
// matched the record length first, because the instructions are read through a raw pointer.
const char* check_physics_instructions(std::span<const double> program, u64 first, u64 in, u64 n,
                                       u64 params) {
  for (u64 j = 0; j < n; ++j) {
    // Six doubles per instruction: the code, then up to five operands.
    const double* ins = program.data() + first + 6 * j;
    // Negative and NaN codes, and codes from 2^32 - 1 on, are unknown.
    const std::uint32_t code = read_code(ins[0]);
    // Codes, columns and parameter indices are whole numbers: truncated, a fraction would run as its
    // neighbour below (code 2.5 as code 2, parameter 2.5 as parameter 2).
    if (code <= 24 && !is_whole(ins[0])) return "physics instruction code must be a whole number";
    switch (code) {
      case 0:
        break;
      case 1:
        // Range comes before wholeness. With three columns, 2.5 truncates to 2 and gets the
        // whole-number message, while 3.5 gets the range message.
        if (!index_below(ins[1], in)) return "physics input column out of range";
        if (!is_whole(ins[1])) return "physics input column must be a whole number";
        break;
      case 2:
        if (!index_below(ins[1], params)) return "physics parameter outside the parameter vector";
        if (!is_whole(ins[1])) return "physics parameter index must be a whole number";
        break;
      case 3: case 4: case 5: case 6: case 22: case 23:
        if (!is_register(ins[1], j) || !is_register(ins[2], j))
          return "physics instruction reads a later register";
        break;
      case 24:
        // Reads four registers, taken from operands 1, 2, 3 and 5.
        if (!is_register(ins[1], j) || !is_register(ins[2], j) || !is_register(ins[3], j) ||
            !is_register(ins[5], j))
          return "physics instruction reads a later register";
        break;
      default:
        // Codes 7 to 21 take one register. Codes above 24, including those read_code maps there,
        // fall through to the unknown message.
        if (code >= 7 && code <= 21) {
          if (!is_register(ins[1], j)) return "physics instruction reads a later register";
          break;
        }
        return "unknown physics instruction";
    }
  }
  return nullptr;
}

// Checks a small register program held inside the record: three counts, n instructions of six
// entries, then m output registers. The rows pass through and the width becomes m.
bool physics(Record& rec, RuleOut& out) {
  if (rec.length - 2 < 3) return rec.fail("physics record too short");
  u64 in, m, n;
  if (!rec.field(2, in) || !rec.field(3, m) || !rec.field(4, n)) return false;
  if (in != rec.E || m == 0 || n == 0) return rec.fail("physics input width mismatch");
  const auto six_n = checked_mul(6, n);
  // With n = 4 and m = 2 the record must be 5 + 24 + 2 = 31 entries long. This has to hold before
  // the instructions and the output list are read.
  if (rec.length != checked_add(checked_add(six_n, m), 5))
    return rec.fail("physics record length mismatch");
  if (const char* msg = check_physics_instructions(rec.program(), rec.start() + 5, rec.E, n,
                                                   rec.st.params))
    return rec.fail(msg);
  for (u64 j = 0; j < m; ++j) {
    u64 o;
    // Output registers follow the instructions, at 29 and 30 in the example of 31 entries. Several
    // outputs may name the same register.
    if (!rec.field(5 + *six_n + j, o)) return false;
    if (o >= n) return rec.fail("physics output register out of range");
  }
  // One input row plus two values per instruction.
  const auto s = checked_add(rec.E, checked_mul(2, n));
  if (!s) return rec.fail(kOverflowMessage);
  out = {rec.R, m, *s, kNoSlot};
  return true;
}

// Rules for the three operations that take a stored stage as their second operand. The output
// starts as the current shape, and a load then replaces it.
bool slot_reader(Record& rec, int code, RuleOut& out) {
  const u64 fixed = code == op_apply_stats ? 2 : 1;
  if (rec.length - 2 != fixed) return rec.fail("slot record length mismatch");
  u64 k;
  if (!rec.field(2, k)) return false;
  // k > 7 is tested first so that the slot array is not indexed past its end.
  if (k > 7 || !rec.st.slots[k].full) return rec.fail("operation reads an empty slot");
  const Slot& slot = rec.st.slots[k];
  out = {rec.R, rec.E, 0, slot.stage};
  if (code == op_slot_load) {
    // A load drops the current stage and continues with the stored shape, which need not match R
    // and E.
    out.rows = slot.rows;
    out.width = slot.width;
  } else if (code == op_scale_shift) {
    // The row holds E scales followed by E shifts, so E = 4 needs a slot of 1 by 8.
    if (slot.rows != 1 || checked_mul(2, rec.E) != slot.width)
      return rec.fail("scale and shift slot must hold one row of twice the width");
  } else {
    u64 mode;
    if (!rec.field(3, mode)) return false;
    if (mode > 1) return rec.fail("statistics mode is zero or one");
    // The row holds c means and then c deviations, and column j uses pair j % c. A slot of width 8
    // has c = 4, so E = 12 passes and columns 0, 4 and 8 share a pair. Testing width < 2 first
    // keeps the last divisor from being 0.
    if (slot.rows != 1 || slot.width < 2 || slot.width % 2 != 0 || rec.E % (slot.width / 2) != 0)
      return rec.fail("statistics slot must hold one row of means and deviations");
  }
  return true;
}

bool channel_stats(Record& rec, RuleOut& out) {
  if (rec.length != 2) return rec.fail("statistics record length mismatch");
  // The sample variance divides by R - 1, which would be 0 for a single row.
  if (rec.R < 2) return rec.fail("channel statistics need more than one row");
  const auto w = checked_mul(2, rec.E);
  if (!w) return rec.fail(kOverflowMessage);
  // One row of means followed by deviations, the layout that slot_reader requires for applying
  // statistics once it is stored in a slot.
  out = {1, *w, 0, kNoSlot};
  return true;
}

bool grid_coords(Record& rec, RuleOut& out) {
  if (rec.length != 5) return rec.fail("grid record length mismatch");
  u64 gx, gy, gz;
  if (!rec.field(2, gx) || !rec.field(3, gy) || !rec.field(4, gz)) return false;
  // A product equal to a non-zero R also proves that no dimension is 0, which the kernel relies on
  // when it divides by gy.
  if (rec.R == 0 || checked_mul(gx, gy, gz) != rec.R) return rec.fail("grid does not match the rows");
  const auto w = checked_add(rec.E, 3);
  if (!w) return rec.fail(kOverflowMessage);
  out = {rec.R, *w, 0, kNoSlot};
  return true;
}

// Gathers each p by p patch of the h by w plane into one row, separately for each of the d layers.
// With h = 4, w = 6, d = 2 and p = 2, 48 rows of width E become 12 rows of width 4 E.
bool patchify(Record& rec, RuleOut& out) {
  if (rec.length != 6) return rec.fail("patchify record length mismatch");
  u64 h, w, d, p;
  if (!rec.field(2, h) || !rec.field(3, w) || !rec.field(4, d) || !rec.field(5, p)) return false;
  if (checked_mul(h, w, d) != rec.R || p == 0) return rec.fail("patchify grid does not match the rows");
  if (h % p != 0 || w % p != 0) return rec.fail("grid size must be a multiple of the patch");
  const auto p2 = checked_mul(p, p);
  const auto width = checked_mul(rec.E, p2);
  if (!width) return rec.fail(kOverflowMessage);
  // The division is exact because h and w are both multiples of p. An overflowing p * p has
  // already emptied width, so p2 holds a value here.
  out = {rec.R / *p2, *width, 0, kNoSlot};
  return true;
}

// Splits the rows into g groups of n, with one weight row of width E per group. The shape is
// unchanged.
bool table(Record& rec, RuleOut& out) {
  if (rec.length != 6) return rec.fail("table record length mismatch");
  u64 g, n;
  if (!rec.field(2, g) || !rec.field(3, n)) return false;
  if (g == 0 || checked_mul(g, n) != rec.R) return rec.fail("table groups do not match the rows");
  // Presence is tested before the region here, so a negative reference is reported as missing.
  if (!rec.present(4)) return rec.fail("table weights missing");
  if (!rec.region(4, size_product(g, rec.E))) return false;
  u64 layout;
  if (!rec.field(5, layout)) return false;
  if (layout > 1) return rec.fail("table layout is zero or one");
  out = {rec.R, rec.E, 0, kNoSlot};
  return true;
}

// Folds t time steps into one row: R = 12 with t = 3 leaves 4 rows. The weights hold an E by E
// block per step, and the frequencies at 4 are optional.
bool time_aggregation(Record& rec, RuleOut& out) {
  if (rec.length != 5) return rec.fail("time aggregation record length mismatch");
  u64 t;
  if (!rec.field(2, t)) return false;
  if (t == 0 || rec.R % t != 0) return rec.fail("rows must be a multiple of the time steps");
  if (!rec.present(3)) return rec.fail("time aggregation weights missing");
  if (!rec.region(3, size_product(rec.E, rec.E, t)) || !rec.region(4, rec.E)) return false;
  out = {rec.R / t, rec.E, rec.E, kNoSlot};
  return true;
}

bool group_norm(Record& rec, RuleOut& out) {
  if (rec.length != 5) return rec.fail("group norm record length mismatch");
  u64 g;
  if (!rec.field(2, g)) return false;
  if (g == 0 || rec.E % g != 0) return rec.fail("channels must split into the groups");
  if (!rec.region(3, rec.E) || !rec.region(4, rec.E)) return false;
  // Two values per group, not per channel.
  const auto s = checked_mul(2, g);
  if (!s) return rec.fail(kOverflowMessage);
  out = {rec.R, rec.E, *s, kNoSlot};
  return true;
}

// Checks a grid of gx by gy rows whose channels split into equal blocks. All four weight blocks
// are required, and the shape is unchanged.
bool spectral_mixer(Record& rec, RuleOut& out) {
  if (rec.length != 12) return rec.fail("spectral mixer record length mismatch");
  u64 gx, gy, blocks, modes, factor, act;
  if (!rec.field(2, gx) || !rec.field(3, gy) || !rec.field(4, blocks) || !rec.field(5, modes) ||
      !rec.field(6, factor) || !rec.field(7, act))
    return false;
  if (gx == 0 || checked_mul(gx, gy) != rec.R)
    return rec.fail("spectral mixer grid does not match the rows");
  if (blocks == 0 || rec.E % blocks != 0) return rec.fail("channels must split into the blocks");
  const u64 bs = rec.E / blocks;
  if (modes == 0 || factor == 0) return rec.fail("modes and factor must be positive");
  if (act > 9) return rec.fail("unknown activation");
  // With E = 8, blocks = 2 and factor = 1, bs is 4 and hidden is 2 * 2 * 4 * 1 = 16, so the blocks
  // hold 64, 16, 64 and 16 entries.
  const u64 hidden = size_product(2, blocks, bs, factor);
  const std::array<u64, 4> sizes{size_product(hidden, bs), hidden, size_product(hidden, bs),
                                 size_product(2, blocks, bs)};
  for (u64 j = 0; j < sizes.size(); ++j) {
    if (!rec.present(8 + j)) return rec.fail("spectral mixer weight missing");
    if (!rec.region(8 + j, sizes[j])) return false;
  }
  auto s = spectral_mixer_scratch_size(gx, gy, rec.E, blocks, modes, factor);
  if (!s) return rec.fail(kOverflowMessage);
  out = {rec.R, rec.E, *s, kNoSlot};
  return true;
}

// Spreads each row of an a by b patch grid over p * p output rows. With a = 2, b = 3, p = 2 and E
// = 20, 6 rows of width 20 become 24 rows of width 5.
bool unpatchify(Record& rec, RuleOut& out) {
  if (rec.length != 5) return rec.fail("unpatchify record length mismatch");
  u64 a, b, p;
  if (!rec.field(2, a) || !rec.field(3, b) || !rec.field(4, p)) return false;
  if (checked_mul(a, b) != rec.R || p == 0) return rec.fail("unpatchify shape mismatch");
  const auto p2_checked = checked_mul(p, p);
  if (!p2_checked) {
    // p^2 beyond 64 bits divides only a width of 0, and then the rows cannot be counted.
    return rec.fail(rec.E != 0 ? "unpatchify shape mismatch" : kOverflowMessage);
  }
  const u64 p2 = *p2_checked;
  // p is at least 1 here, so the remainder has a non-zero divisor, and the width must divide
  // evenly among the p * p cells.
  if (rec.E % p2 != 0) return rec.fail("unpatchify shape mismatch");
  const auto rows = checked_mul(rec.R, p2);
  if (!rows) return rec.fail(kOverflowMessage);
  out = {*rows, rec.E / p2, 0, kNoSlot};
  return true;
}

// Maps an operation code to its rule. A new operation needs a case here, or it ends as unknown
// even when its code is within kOperationCount.
bool apply_rule(Record& rec, int code, PlannerState& st, RuleOut& out) {
  switch (code) {
    case op_dense:
    case op_dense_lowrank:
    case op_dense_monotone:
    case op_dense_lipschitz:
      return dense_family(rec, code, out);
    case op_icnn: return icnn(rec, out);
    case op_activation: return activation(rec, out);
    case op_slot_store:
    case op_slot_add:
      return slot_store_add(rec, code, st, out);
    case op_concat_input: return concat_input(rec, out);
    case op_fourier: return fourier(rec, out);
    case op_layer_norm: return layer_norm(rec, out);
    case op_bounds: return bounds(rec, out);
    case op_softmax: return softmax(rec, out);
    case op_rff: return rff(rec, out);
    case op_standardize: return standardize(rec, out);
    case op_quantile: return quantile(rec, out);
    case op_slice_attention: return slice_attention(rec, out);
    case op_self_attention:
    case op_cross_attention:
    case op_attention_pool:
    case op_prefix_attention:
      return attention(rec, code, out);
    case op_mean_pool: return mean_pool(rec, out);
    case op_reshape: return reshape(rec, out);
    case op_physics: return physics(rec, out);
    case op_slot_load:
    case op_apply_stats:
    case op_scale_shift:
      return slot_reader(rec, code, out);
    case op_channel_stats: return channel_stats(rec, out);
    case op_grid_coords: return grid_coords(rec, out);
    case op_patchify: return patchify(rec, out);
    case op_table: return table(rec, out);
    case op_time_aggregation: return time_aggregation(rec, out);
    case op_group_norm: return group_norm(rec, out);
    case op_spectral_mixer: return spectral_mixer(rec, out);
    case op_unpatchify: return unpatchify(rec, out);
    default: return rec.fail("unknown operation code");
  }
}

// Writes the offset, rows and width of stage s as three neighbouring entries; without a table it
// does nothing. The caller has already checked the table's size.
void set_stage_entry(std::optional<std::span<u64>>& table, u64 s, u64 offset, u64 rows, u64 width) {
  if (!table) return;
  (*table)[3 * s] = offset;
  (*table)[3 * s + 1] = rows;
  (*table)[3 * s + 2] = width;
}

// Builds a result with the error set. Header errors carry record 0, and trailing entries carry the
// record count.
PlanResult failure(const char* message, u64 record) {
  PlanResult r;
  r.error = ProgramError{message, record};
  return r;
}

}  // namespace

// Returns nothing on overflow. blocks must not be 0, since width is divided by it. With gx = gy =
// 16, width = 8, blocks = 2, modes = 4 and factor = 1, m1 and m2 are both 4 and the result is 32 *
// (40 + 64) + 16 = 3344.
std::optional<u64> spectral_mixer_scratch_size(u64 gx, u64 gy, u64 width, u64 blocks, u64 modes,
                                               u64 factor) {
  // m2 E ((2 factor + 8) m1 + 4 gx) + 4 factor (E / blocks)
  const u64 m1 = std::min(gx, modes);
  // Clamped so that a mode count larger than the grid does not enlarge the scratch area.
  const u64 m2 = std::min(gy / 2 + 1, modes);
  const auto inner = checked_add(checked_mul(checked_add(checked_mul(2, factor), 8), m1), checked_mul(4, gx));
  return checked_add(checked_mul(checked_mul(m2, width), inner), checked_mul(checked_mul(4, factor), width / blocks));
}

// Sizes the table from the record count and then plans into it. If planning fails midway, the
// table holds entries for the records handled so far, so check the result before using it.
PlanResult plan_with_table(std::span<const double> program, std::vector<u64>& table) {
  u64 n = 0;
  // A record takes at least two entries, so a larger count cannot be satisfied. Testing this
  // before the allocation keeps a short program with a huge count from requesting a huge table;
  // the plain call below then reports the error.
  if (program.size() >= 8 && read_header_field(program, 1, n) && n <= (program.size() - 8) / 2) {
    table.assign(5 * n + 3, 0);
    return plan_program(program, std::span<u64>(table));
  }
  table.clear();
  return plan_program(program);
}

// Answers whether a program still being read needs more entries. The walk resumes where the last
// call stopped, so pass the same program with entries appended, not a different one.
bool ProgramExtent::wants_more(std::span<const double> program) {
  const u64 len = program.size();
  if (len < 8) return true;
  if (len > kMaxProgramEntries) return false;  // refused whatever follows
  if (!header_read_) {
    header_read_ = true;
    // A wrong version or record count fails the header whatever follows.
    if (!(program[0] == 1.0) || !read_header_field(program, 1, records_)) return false;
  }
  while (walked_ < records_) {
    if (len - position_ < 2) return true;
    u64 code, length;
    // Returning false for a malformed record stops the reading; plan_program then reports the
    // error.
    if (!read_header_field(program, position_, code) || !read_header_field(program, position_ + 1, length) ||
        length < 2)
      return false;
    // position_ moves on only once the whole record has arrived, so the next call can examine an
    // incomplete one again.
    if (len - position_ < length) return true;
    position_ += length;
    ++walked_;
  }
  // Asks for one entry beyond the last record, so that trailing data is read and plan_program can
  // refuse it.
  return len - position_ < 1;
}

// Range check shared by the accessors below, so an index beyond the table faults instead of
// reading outside it.
u64 IndexTable::entry(u64 k) const {
  if (k >= entries.size())
    fault(format_message("index table entry {} out of range for {}", k, entries.size()));
  return entries[k];
}
u64 IndexTable::stage_offset(u64 s) const { return entry(3 * s); }
u64 IndexTable::stage_rows(u64 s) const { return entry(3 * s + 1); }
u64 IndexTable::stage_width(u64 s) const { return entry(3 * s + 2); }
// There is one more stage than there are records, so the starts begin after 3 * records + 3
// entries. With two records the stages fill 0 to 8, the starts 9 and 10 and the sources 11 and 12,
// 13 entries in all.
u64 IndexTable::record_start(u64 i) const { return entry(3 * records + 3 + i); }
// Holds kNoSlot for a record that reads no slot.
u64 IndexTable::slot_source(u64 i) const { return entry(4 * records + 3 + i); }

// Returns either a full plan or the first error with its record index. The table is optional and
// does not affect the checks, except that one which is too short is refused.
PlanResult plan_program(std::span<const double> program, std::optional<std::span<u64>> table) {
  const u64 len = program.size();
  if (len < 8) return failure("program shorter than its header", 0);
  if (len > kMaxProgramEntries) return failure(kLengthMessage, 0);
  if (!(program[0] == 1.0)) return failure("unknown program version", 0);
  u64 header[6];
  for (u64 k = 0; k < 6; ++k)
    if (!read_header_field(program, 1 + k, header[k])) return failure(kFieldMessage, 0);
  PlannerState st;
  const u64 n = header[0];
  st.r0 = header[1];
  st.w0 = header[2];
  st.rc = header[3];
  st.wc = header[4];
  st.params = header[5];
  if (st.r0 == 0 || st.w0 == 0) return failure("input shape must be positive", 0);
  const auto input_size = checked_mul(st.r0, st.w0);
  // The context takes no space in the stage layout, but its size must still be countable.
  if (!input_size || !checked_mul(st.rc, st.wc)) return failure(kOverflowMessage, 0);
  u64 offset = *input_size;
  const u64 table_length = 5 * n + 3;  // n <= 9e15, so this fits
  // The sources are filled first because the loop writes one only for records that read a slot. A
  // table longer than needed is accepted and its tail left alone.
  if (table) {
    if (table->size() < table_length) return failure("index table too short", 0);
    std::fill(table->begin() + static_cast<std::ptrdiff_t>(4 * n + 3),
              table->begin() + static_cast<std::ptrdiff_t>(table_length), kNoSlot);
  }
  set_stage_entry(table, 0, 0, st.r0, st.w0);
  // A context with no rows or no columns counts as none, and cross attention then fails.
  st.context = st.rc != 0 && st.wc != 0;
  u64 rows = st.r0, width = st.w0, scratch = 0, pos = 8;
  for (u64 i = 0; i < n; ++i) {
    // pos never passes len, because a record's length is checked against what remains before pos
    // advances; the subtraction therefore cannot wrap.
    if (len - pos < 2) return failure("record header past the end", i);
    double c = program[pos], l = program[pos + 1];
    auto whole = [](double v) { return v >= 0.0 && v <= kMaxField && v == std::floor(v); };
    if (!whole(c) || !whole(l)) return failure(kFieldMessage, i);
    const u64 code = static_cast<u64>(c), length = static_cast<u64>(l);
    // The lower limit keeps length - 2 in the rules from wrapping and makes the walk advance; the
    // upper one keeps field reads inside the program.
    if (length < 2 || length > len - pos) return failure("record length out of range", i);
    if (table) (*table)[3 * n + 3 + i] = pos;
    if (code < 1 || code > kOperationCount) return failure("unknown operation code", i);
    Record rec(program, pos, length, i, rows, width, st);
    RuleOut out;
    if (!apply_rule(rec, static_cast<int>(code), st, out)) return failure(rec.error, i);
    if (table && out.slot_source != kNoSlot) (*table)[4 * n + 3 + i] = out.slot_source;
    // The new stage starts where the previous one ended. An input of 10 by 3 fills 0 to 29, so a
    // dense record of width 16 gets offset 30 and ends at 190.
    const auto end = checked_add(offset, checked_mul(out.rows, out.width));
    if (!end) return failure(kOverflowMessage, i);
    set_stage_entry(table, i + 1, offset, out.rows, out.width);
    rows = out.rows;
    width = out.width;
    // The largest single need is kept, which assumes that records do not hold scratch at the same
    // time.
    scratch = std::max(scratch, out.scratch);
    offset = *end;
    pos += length;
  }
  // The records must use up the program exactly; the reported index is n, one past the last
  // record.
  if (pos != len) return failure("trailing entries after the last record", n);
  PlanResult r;
  // Filled by position, so the order must follow the members of ProgramPlan. Here rows and width
  // describe the last stage, and offset has become the total size of all stages.
  r.plan = ProgramPlan{n,    st.r0, st.w0,  st.rc,   st.wc,        st.params,
                       rows, width, offset, scratch, table_length};
  return r;
}

}  // namespace corvane::nn
