"""The module's elementary routines written out one rounded operation at a time, in numpy.

Every function takes a float64 (or, for the f32 family, float32) array or scalar and evaluates the same
operations, in the same order, on the same constants as the kernels: results must agree bit for bit.
A wrong coefficient copied here still agrees, so tests/test_elementary.py also bounds each routine's
error against mpmath.
"""

import numpy as np

F = np.float32

# ---- f64 family ----------------------------------------------------------------------------------
# exp: k = round(x / ln 2) by the 1.5 * 2^52 shift, Cody-Waite reduction by ln 2 split in two, a
# degree-13 Taylor polynomial (c13 .. c2 below, then 1, 1), and 2^k applied in two halves so that a
# subnormal result is rounded once.
ROUND_F64 = 6755399441055744.0
EXP_COEFFS = [1.6059043836821613e-10, 2.08767569878681e-09, 2.505210838544172e-08, 2.755731922398589e-07,
              2.7557319223985893e-06, 2.48015873015873e-05, 0.0001984126984126984, 0.001388888888888889,
              0.008333333333333333, 0.041666666666666664, 0.16666666666666666, 0.5]  # c13 .. c2
# expm1 on (-0.5, 0.5): the Taylor series continued to degree 17 (c17 .. c14) ahead of exp's terms.
EXPM1_HIGH = [2.8114572543455206e-15, 4.779477332387385e-14, 7.647163731819816e-13, 1.1470745597729725e-11]


def _f64(x):
    return np.asarray(x, np.float64)


def _pow2_f64(n):
    n = np.where(np.abs(n) < 4096, n, 0).astype(np.int64)  # out of range: the result is replaced anyway
    return ((n << 52) + 0x3FF0000000000000).view(np.float64)


def exp_f64(x):
    x = _f64(x)
    with np.errstate(all="ignore"):
        k = (x * 1.4426950408889634 + ROUND_F64) - ROUND_F64
        r = k * -0.6931471803691238 + x
        r = k * -1.9082149292705877e-10 + r
        p = np.full_like(x, EXP_COEFFS[0])
        for c in EXP_COEFFS[1:] + [1.0, 1.0]:
            p = p * r + c
        half = (k * 0.5 + ROUND_F64) - ROUND_F64
        y = _pow2_f64(k - half) * (_pow2_f64(half) * p)
    y = np.where(x <= -745.2, 0.0, y)
    y = np.where(x > 709.8, np.inf, y)
    return np.where(np.isnan(x), x, y)


def expm1_f64(x):
    x = _f64(x)
    with np.errstate(all="ignore"):
        q = np.full_like(x, EXPM1_HIGH[0])
        for c in EXPM1_HIGH[1:] + EXP_COEFFS + [1.0]:
            q = q * x + c
        return np.where((x > -0.5) & (x < 0.5), q * x, exp_f64(x) - 1.0)


def sigmoid_f64(x):
    x = _f64(x)
    with np.errstate(all="ignore"):
        e = exp_f64(np.where(x < -x, x, -x))
        q = 1.0 / (e + 1.0)
        return np.where(x >= 0.0, q, e * q)


def tanh_f64(x):
    x = _f64(x)
    with np.errstate(all="ignore"):
        e = expm1_f64(2.0 * np.where(x < 0.0, -x, x))
        t = e / (2.0 + e)
        t = np.where(x < 0.0, -t, t)
    return np.where(x < -20.0, -1.0, np.where(x > 20.0, 1.0, t))


# ---- f32 family ----------------------------------------------------------------------------------
# exp: the same reduction in f32 (ln 2 split as 0.693359375 - 2.1219444e-4), a degree-7 polynomial
# written as 1 + r + r^2 p(r), 2^k by the exponent bits; the argument is clamped to [-87.3, 88.3].
EXP_F32 = [0.00019875691, 0.0013981999, 0.008333452, 0.041665796, 0.16666666, 0.5]
# Odd rational approximations p(x^2) x / q(x^2) on a clamped range: (bound, numerator, denominator).
TANH_F32 = (7.905311, [-2.7607686e-16, 2.000188e-13, -8.604672e-11, 5.122297e-08, 1.4857224e-05, 0.00063726195,
                       0.0048935246], [1.1982584e-06, 0.0001185347, 0.0022684345, 0.004893525])
ERF_F32 = (4.0, [-2.7261424e-10, 2.7706815e-08, -2.101024e-06, -5.6925062e-05, -0.00073499064, -0.0029546,
                 -0.016096033], [-1.4566072e-05, -0.00021337406, -0.001682827, -0.007373329, -0.01426474])


def _f32(x):
    return np.asarray(x, F)


def exp_f32(x):
    c = np.minimum(np.maximum(_f32(x), F(-87.3)), F(88.3))
    k = (c * F(1.442695) + F(12582912)) - F(12582912)
    r = k * F(-0.693359375) + c
    r = k * F(0.00021219444) + r
    p = np.full_like(c, F(EXP_F32[0]))
    for a in EXP_F32[1:]:
        p = p * r + F(a)
    y = ((p * r) * r + r) + F(1)
    n = np.where(np.isnan(k), 0, k).astype(np.int32)
    return ((n << 23) + 0x3F800000).astype(np.uint32).view(F) * y


def rational_f32(x, table):
    bound, num, den = table
    c = np.minimum(np.maximum(_f32(x), F(-bound)), F(bound))
    s = c * c
    p = np.full_like(c, F(num[0]))
    for a in num[1:]:
        p = p * s + F(a)
    p = p * c
    q = np.full_like(c, F(den[0]))
    for b in den[1:]:
        q = q * s + F(b)
    return p / q


def tanh_f32(x):
    return rational_f32(x, TANH_F32)


def erf_f32(x):
    return rational_f32(x, ERF_F32)


def sigmoid_f32(x):
    return F(1) / (exp_f32(-_f32(x)) + F(1))


def gelu_f32(x):
    x = _f32(x)
    return (erf_f32(x * F(0.70710677)) + F(1)) * (F(0.5) * x)


def silu_derivative_f32(x):
    x = _f32(x)
    s = sigmoid_f32(x)
    return ((F(1) - s) * (x * s)) + s


def gelu_derivative_f32(x):
    x = _f32(x)
    phi = (erf_f32(x * F(0.70710677)) + F(1)) * F(0.5)
    t = (x * F(-0.5)) * x
    return ((exp_f32(t) * x) * F(0.3989423)) + phi
