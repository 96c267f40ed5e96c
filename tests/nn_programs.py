"""Building network programs for tests: a header and records with their lengths filled in."""

NAN = float("nan")


def program(records=(), r0=2, w0=3, rc=0, wc=0, p=100):
    """The flat f64 program: header [1, N, R0, W0, Rc, Wc, P, 0], then [code, L, operands...]."""
    flat = [1.0, float(len(records)), r0, w0, rc, wc, p, 0.0]
    for code, *operands in records:
        flat += [code, 2 + len(operands), *operands]
    return flat


def attention_refs(kv_width, width):
    """Wq, bq, Wk, bk, Wv, bv, Wo, bo laid out one after another, biases absent."""
    e2, kv = width * width, kv_width * width
    return [0, -1, e2, -1, e2 + kv, -1, e2 + 2 * kv, -1]


INF = float("inf")


def _without(refs, k):
    refs = list(refs)
    refs[k] = -1
    return refs


# Every record that reads a weight block, one row per required reference given as absent (negative):
# (id, program, record index, message). A weight block has no absent form, so any negative reference there
# is refused by operation and field, never read from offset 0.
MISSING_WEIGHTS = [
    ("dense W", program([(1, 3, 4, -1, -1, 0)]), 0, "dense weight W missing"),
    ("dense W minus a half", program([(1, 3, 4, -0.5, 0, 0)]), 0, "dense weight W missing"),
    ("dense W in the third record", program([(6, 0), (6, 0), (1, 3, 4, -1, 0, 0)]), 2, "dense weight W missing"),
    ("lowrank W", program([(2, 3, 4, -1, -1, 0, 2, 0, 6, 1)]), 0, "low rank dense weight W missing"),
    ("lowrank A", program([(2, 3, 4, 0, -1, 0, 2, -1, 6, 1)]), 0, "low rank dense weight A missing"),
    ("lowrank B minus infinity", program([(2, 3, 4, 0, -1, 0, 2, 0, -INF, 1)]), 0, "low rank dense weight B missing"),
    ("monotone W", program([(3, 3, 4, -1, -1, 0, 1, 1, 1)]), 0, "monotone dense weight W missing"),
    ("lipschitz W", program([(5, 3, 4, -1, -1, 0, 1)]), 0, "Lipschitz dense weight W missing"),
    ("icnn Wz", program([(4, 3, 5, -1, 20, -1, 1)]), 0, "icnn weight Wz missing"),
    ("icnn Wx minus a half", program([(4, 3, 5, 0, -0.5, -1, 1)]), 0, "icnn needs input weights"),
    ("fourier B", program([(10, 3, 3, -1, 1)]), 0, "fourier weight B missing"),
    ("rff Omega", program([(14, 3, 5, -1, 15, 20)]), 0, "rff weight Omega missing"),
    ("rff phase", program([(14, 3, 5, 0, -1, 20)]), 0, "rff weight phase missing"),
    ("rff theta minus a half", program([(14, 3, 5, 0, 15, -0.5)]), 0, "rff weight theta missing"),
    ("standardize shift", program([(15, 3, -1, 3, 0)]), 0, "standardize needs shift and scale"),
    ("slice attention Wfx", program([(17, 3, 1, 1, 1, -1, -1, 0, -1, 0, -1, 0, 0, 0, 0, 0, -1)]), 0,
     "slice attention weight missing"),
    ("slice attention Wout", program([(17, 3, 1, 1, 1, 0, -1, 0, -1, 0, -1, 0, 0, 0, 0, -1, -1)]), 0,
     "slice attention weight missing"),
    ("self attention Wq", program([(18, 8, 2, *_without(attention_refs(8, 8), 0))], w0=8, p=256), 0,
     "attention weight missing"),
    ("cross attention Wk", program([(19, 8, 2, *_without(attention_refs(6, 8), 2))], r0=4, w0=8, rc=5, wc=6, p=224),
     0, "attention weight missing"),
    ("attention pool seed minus a half", program([(21, 8, 2, -0.5, *attention_refs(8, 8))], r0=4, w0=8, p=264), 0,
     "pooling seed missing"),
    ("attention pool Wq", program([(21, 8, 2, 256, *_without(attention_refs(8, 8), 0))], r0=4, w0=8, p=264), 0,
     "attention weight missing"),
    ("prefix attention Wv", program([(23, 8, 2, 2, *_without(attention_refs(8, 8), 4))], r0=4, w0=8, p=256), 0,
     "attention weight missing"),
    ("table T", program([(30, 2, 1, -1, 0)]), 0, "table weights missing"),
    ("time aggregation W minus infinity", program([(31, 2, -INF, -1)], r0=4), 0, "time aggregation weights missing"),
    ("spectral mixer w2", program([(34, 8, 8, 2, 3, 2, 1, 0, 0, -1, 0)], r0=64, w0=4, p=32), 0,
     "spectral mixer weight missing"),
]


# Zero and one blocks of the parameter sets that OPTIONAL_ABSENT's programs read (P = 400).
ZEROS_AT, ONES_AT = 300, 350


# Every optional reference, by record: (id, (zero block, one block) -> program). At (ZEROS_AT, ONES_AT) the
# references read neutral blocks (a bias or shift of zeros, a scale of ones, frequencies 0 whose cosine is
# 1); at (-1, -1) they are absent, which means the same. The low-rank A and B at rank 0 and the
# input-convex Wz at z width 0 name no block and may be absent too.
def _optional(records, **header):
    return lambda z, o: program(records(z, o), p=400, **header)


OPTIONAL_ABSENT = [
    ("dense b", _optional(lambda z, o: [(1, 3, 4, 0, z, 2)])),
    ("lowrank b", _optional(lambda z, o: [(2, 3, 4, 0, z, 1, 2, 12, 18, 0.5)])),
    ("lowrank A and B at rank 0", _optional(lambda z, o: [(2, 3, 4, 0, z, 1, 0, z, z, 0.5)])),
    ("monotone b", _optional(lambda z, o: [(3, 3, 4, 0, z, 1, 1, -1, 0)])),
    ("lipschitz b", _optional(lambda z, o: [(5, 3, 4, 0, z, 2, 2.5)])),
    ("icnn b", _optional(lambda z, o: [(4, 3, 5, 0, 20, z, 1)])),
    ("icnn Wz at z width 0", _optional(lambda z, o: [(4, 0, 5, z, 20, 40, 1)])),
    ("layer norm gamma and beta", _optional(lambda z, o: [(11, 3, o, z)])),
    ("group norm gamma and beta", _optional(lambda z, o: [(33, 3, o, z)])),
    ("time aggregation frequencies", _optional(lambda z, o: [(31, 2, 0, z)], r0=4)),
    ("slice attention biases",
     _optional(lambda z, o: [(17, 8, 2, 4, 3, 0, z, 64, z, 128, z, 140, 0, 16, 32, 150, z)], r0=10, w0=8)),
    ("self attention biases", _optional(lambda z, o: [(18, 8, 2, 0, z, 64, z, 128, z, 192, z)], r0=4, w0=8)),
    ("cross attention biases",
     _optional(lambda z, o: [(19, 8, 2, 0, z, 64, z, 112, z, 160, z)], r0=4, w0=8, rc=5, wc=6)),
    ("attention pool biases",
     _optional(lambda z, o: [(21, 8, 2, 256, 0, z, 64, z, 128, z, 192, z)], r0=4, w0=8)),
    ("prefix attention biases",
     _optional(lambda z, o: [(23, 8, 2, 2, 0, z, 64, z, 128, z, 192, z)], r0=4, w0=8)),
]
