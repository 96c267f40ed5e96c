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
