"""nn_plan: the planner's layout for valid programs and its exact rejection for invalid ones."""

import array
import itertools
import operator
import random
import signal
import time

import numpy as np
import pytest

from helpers import IteratedWords
from nn_programs import MISSING_WEIGHTS, NAN, OPTIONAL_ABSENT, ONES_AT, ZEROS_AT, attention_refs, program

pytestmark = pytest.mark.sanitized  # run again against the sanitized extension

INF = float("inf")

# (id, program, expected (Rf, Wf, R0, W0, Rc, Wc, P, A, S))
VALID = [
    ("header only", [1, 0, 2, 3, 0, 0, 5, 0], (2, 3, 2, 3, 0, 0, 5, 6, 0)),
    ("context counts kept", (1.0, 0, 2, 3, 4, 5, 0, 0), (2, 3, 2, 3, 4, 5, 0, 6, 0)),
    ("reserved entry is free", [1, 0, 1, 1, 0, 0, 0, NAN], (1, 1, 1, 1, 0, 0, 0, 1, 0)),
    ("dense", program([(1, 3, 4, 0, 12, 2)]), (2, 4, 2, 3, 0, 0, 100, 14, 8)),
    ("dense many rows", program([(1, 8, 16, 0, 128, 0)], r0=100, w0=8, p=144),
     (100, 16, 100, 8, 0, 0, 144, 2400, 1032)),
    ("dense three rows", program([(1, 8, 16, 0, 128, 0)], r0=3, w0=8, p=144),
     (3, 16, 3, 8, 0, 0, 144, 72, 32)),
    ("dense lowrank", program([(2, 3, 4, 0, -1, 1, 2, 12, 18, 0.5)]), (2, 4, 2, 3, 0, 0, 100, 14, 12)),
    ("lowrank rank zero", program([(2, 3, 4, 0, -1, 1, 0, 100, 100, NAN)]), (2, 4, 2, 3, 0, 0, 100, 14, 8)),
    ("dense monotone", program([(3, 3, 4, 0, -1, 0, 1, -1, -0.0)]), (2, 4, 2, 3, 0, 0, 100, 14, 8)),
    ("dense lipschitz", program([(5, 3, 4, 0, -1, 0, 2.5)]), (2, 4, 2, 3, 0, 0, 100, 14, 20)),
    ("icnn", program([(4, 3, 5, 0, 20, -1, 1)]), (2, 5, 2, 3, 0, 0, 100, 16, 10)),
    ("icnn without z and outputs", program([(4, 0, 0, -1, 0, -1, 0)]), (2, 0, 2, 3, 0, 0, 100, 6, 0)),
    ("activation", program([(6, 2)]), (2, 3, 2, 3, 0, 0, 100, 12, 0)),
    ("residual", program([(7, 0), (1, 3, 3, 0, -1, 0), (8, 0)]), (2, 3, 2, 3, 0, 0, 100, 24, 6)),
    ("concat input", program([(9,)]), (2, 6, 2, 3, 0, 0, 100, 18, 0)),
    ("fourier dropping the input", program([(10, 3, 3, 0, 0)]), (2, 6, 2, 3, 0, 0, 100, 18, 3)),
    ("fourier keeping the input", program([(10, 3, 3, 0, 1)]), (2, 9, 2, 3, 0, 0, 100, 24, 3)),
    ("layer norm", program([(11, 3, 0, 3)]), (2, 3, 2, 3, 0, 0, 100, 12, 6)),
    ("bounds", program([(12, -1, 1)]), (2, 3, 2, 3, 0, 0, 100, 12, 0)),
    ("softmax", program([(13, 0.5)]), (2, 3, 2, 3, 0, 0, 100, 12, 6)),
    ("rff", program([(14, 3, 5, 0, 15, 20)]), (2, 5, 2, 3, 0, 0, 100, 16, 10)),
    ("standardize", program([(15, 3, 0, 3, NAN)]), (2, 3, 2, 3, 0, 0, 100, 12, 0)),
    ("quantile", program([(16, 3)]), (2, 3, 2, 3, 0, 0, 100, 12, 0)),
    ("slice attention",
     program([(17, 8, 2, 4, 3, 0, -1, 0, -1, 0, -1, 0, 0, 0, 0, 0, -1)], r0=10, w0=8, p=64),
     (10, 8, 10, 8, 0, 0, 64, 160, 912)),
    ("self attention", program([(18, 8, 2, *attention_refs(8, 8))], r0=10, w0=8, p=256),
     (10, 8, 10, 8, 0, 0, 256, 160, 836)),
    ("cross attention", program([(19, 8, 2, *attention_refs(6, 8))], r0=4, w0=8, rc=5, wc=6, p=224),
     (4, 8, 4, 8, 5, 6, 224, 64, 314)),
    ("mean pool", program([(20,)]), (1, 3, 2, 3, 0, 0, 100, 9, 0)),
    ("attention pool", program([(21, 8, 2, 256, *attention_refs(8, 8))], r0=4, w0=8, p=264),
     (1, 8, 4, 8, 0, 0, 264, 40, 184)),
    ("reshape there and back", program([(22, 1, 6), (22, 2, 3)]), (2, 3, 2, 3, 0, 0, 100, 18, 0)),
    ("prefix attention", program([(23, 8, 2, 2, *attention_refs(8, 8))], r0=4, w0=8, p=256),
     (4, 8, 4, 8, 0, 0, 256, 64, 276)),
    ("physics", program([(24, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0)]), (2, 1, 2, 3, 0, 0, 100, 8, 5)),
    ("physics every operand kind",
     program([(24, 3, 2, 4, 0, 2.5, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 99, 0, 0, 0, 0,
               24, 0, 1, 2, 7.5, 0, 3, 1)]),
     (2, 2, 2, 3, 0, 0, 100, 10, 11)),
    ("slot load", program([(7, 0), (20,), (25, 0)]), (2, 3, 2, 3, 0, 0, 100, 21, 0)),
    ("statistics", program([(7, 0), (26,), (7, 1), (25, 0), (27, 1, 0)]), (2, 3, 2, 3, 0, 0, 100, 36, 0)),
    ("grid coordinates", program([(28, 2, 2, 2)], r0=8), (8, 6, 8, 3, 0, 0, 100, 72, 0)),
    ("patches there and back", program([(29, 4, 4, 1, 2), (35, 2, 2, 2)], r0=16),
     (16, 3, 16, 3, 0, 0, 100, 144, 0)),
    ("table", program([(30, 2, 1, 0, 1)]), (2, 3, 2, 3, 0, 0, 100, 12, 0)),
    ("time aggregation", program([(31, 2, 0, -1)], r0=4), (2, 3, 4, 3, 0, 0, 100, 18, 3)),
    ("scale and shift", program([(26,), (7, 2), (22, 2, 3), (32, 2)]), (2, 3, 2, 3, 0, 0, 100, 30, 0)),
    ("group norm", program([(33, 3, 0, 3)]), (2, 3, 2, 3, 0, 0, 100, 12, 6)),
    ("spectral mixer", program([(34, 8, 8, 2, 3, 2, 1, 0, 0, 0, 0)], r0=64, w0=4, p=32),
     (64, 4, 64, 4, 0, 0, 32, 512, 832)),
    ("negative zero fields and reference", program([(1, 3, 1, -0.0, 2, -0.0)], p=3),
     (2, 1, 2, 3, 0, 0, 3, 8, 2)),
]


@pytest.mark.parametrize("prog, expected", [pytest.param(p, e, id=i) for i, p, e in VALID])
def test_valid_programs(core, prog, expected):
    assert core.nn_plan(prog) == expected


def header(n=0, r0=2, w0=3, rc=0, wc=0, p=100, version=1.0):
    return [version, n, r0, w0, rc, wc, p, 0.0]


# (id, program, record index, message)
INVALID = [
    ("empty", [], 0, "program shorter than its header"),
    ("seven entries", [1, 0, 2, 3, 0, 0, 0], 0, "program shorter than its header"),
    ("version 2", header(version=2), 0, "unknown program version"),
    ("version one ulp off", header(version=1.0000000000000002), 0, "unknown program version"),
    ("version NaN", header(version=NAN), 0, "unknown program version"),
    ("N fractional", header(n=2.5), 0, "field must be a non negative integer"),
    ("N negative", header(n=-1), 0, "field must be a non negative integer"),
    ("N NaN", header(n=NAN), 0, "field must be a non negative integer"),
    ("N above 9e15", header(n=1e16), 0, "field must be a non negative integer"),
    ("P infinite", header(p=INF), 0, "field must be a non negative integer"),
    ("R0 zero", header(r0=0), 0, "input shape must be positive"),
    ("W0 zero", header(w0=0), 0, "input shape must be positive"),
    ("trailing after header", header() + [7], 0, "trailing entries after the last record"),
    ("trailing after records", program([(6, 0)]) + [0], 1, "trailing entries after the last record"),
    ("record header missing", header(n=1), 0, "record header past the end"),
    ("record header half there", header(n=1) + [6], 0, "record header past the end"),
    ("second record missing", header(n=2) + [6, 3, 0], 1, "record header past the end"),
    ("record past the end", header(n=1) + [6, 3], 0, "record length out of range"),
    ("record length one", header(n=1) + [6, 1, 0], 0, "record length out of range"),
    ("record length NaN", header(n=1) + [6, NAN, 0], 0, "field must be a non negative integer"),
    ("operation code fractional", header(n=1) + [6.5, 3, 0], 0, "field must be a non negative integer"),
    ("operation code zero", program([(0,)]), 0, "unknown operation code"),
    ("operation code 36", program([(36,)]), 0, "unknown operation code"),
    # dense family
    ("dense too short", program([(1, 3, 4, 0, -1)]), 0, "dense record too short"),
    ("dense width", program([(1, 2, 4, 0, -1, 0)]), 0, "dense input width mismatch"),
    ("dense no outputs", program([(1, 3, 0, 0, -1, 0)]), 0, "dense input width mismatch"),
    ("dense fault in third record", program([(6, 0), (6, 0), (1, 2, 4, 0, -1, 0)]), 2,
     "dense input width mismatch"),
    ("dense weights past P", program([(1, 3, 4, 89, -1, 0)]), 0,
     "parameter region outside the parameter vector"),
    ("dense weights fractional", program([(1, 3, 4, 2.5, -1, 0)]), 0,
     "parameter region outside the parameter vector"),
    ("dense weights NaN", program([(1, 3, 4, NAN, -1, 0)]), 0, "parameter region outside the parameter vector"),
    ("dense weights infinite", program([(1, 3, 4, INF, -1, 0)]), 0,
     "parameter region outside the parameter vector"),
    ("dense bias past P", program([(1, 3, 4, 0, 97, 0)]), 0, "parameter region outside the parameter vector"),
    ("dense activation 10", program([(1, 3, 4, 0, -1, 10)]), 0, "unknown activation"),
    ("dense one entry long", program([(1, 3, 4, 0, -1, 0, 0)]), 0, "dense record length mismatch"),
    ("dense long and bad activation", program([(1, 3, 4, 0, -1, 10, 0)]), 0, "unknown activation"),
    ("lowrank A past P", program([(2, 3, 4, 0, -1, 0, 2, 95, 0, 1)]), 0,
     "parameter region outside the parameter vector"),
    ("lowrank length", program([(2, 3, 4, 0, -1, 0, 2, 0, 0, 1, 0)]), 0, "dense record length mismatch"),
    ("monotone mask short", program([(3, 3, 4, 0, -1, 0, 1, 1)]), 0, "monotone mask length mismatch"),
    ("monotone mask value", program([(3, 3, 4, 0, -1, 0, 1, 0.5, 1)]), 0,
     "mask entries are minus one, zero or one"),
    ("monotone mask NaN", program([(3, 3, 4, 0, -1, 0, 1, NAN, 1)]), 0,
     "mask entries are minus one, zero or one"),
    ("lipschitz cap zero", program([(5, 3, 4, 0, -1, 0, 0)]), 0, "Lipschitz cap must be positive"),
    ("lipschitz cap NaN", program([(5, 3, 4, 0, -1, 0, NAN)]), 0, "Lipschitz cap must be positive"),
    # icnn
    ("icnn length", program([(4, 3, 5, 0, 20, -1)]), 0, "icnn record length mismatch"),
    ("icnn z", program([(4, 2, 5, 0, 20, -1, 1)]), 0, "icnn input width mismatch"),
    ("icnn rows", program([(20,), (4, 3, 5, 0, 20, -1, 1)]), 1, "icnn rows must match the input rows"),
    ("icnn no input weights", program([(4, 3, 5, 0, -1, -1, 1)]), 0, "icnn needs input weights"),
    ("icnn input weights NaN", program([(4, 3, 5, 0, NAN, -1, 1)]), 0,
     "parameter region outside the parameter vector"),
    ("icnn activation", program([(4, 3, 5, 0, 20, -1, 11)]), 0, "unknown activation"),
    # activation, slots, concat
    ("activation 10", program([(6, 10)]), 0, "bad activation record"),
    ("activation length", program([(6, 1, 1)]), 0, "bad activation record"),
    ("activation NaN", program([(6, NAN)]), 0, "field must be a non negative integer"),
    ("slot store length", program([(7, 0, 0)]), 0, "slot record length mismatch"),
    ("slot store 8", program([(7, 8)]), 0, "slot index out of range"),
    ("slot add empty", program([(8, 0)]), 0, "add reads an empty slot"),
    ("slot add shape", program([(7, 0), (20,), (8, 0)]), 2, "residual shape mismatch"),
    ("slot add 8", program([(8, 8)]), 0, "slot index out of range"),
    ("concat length", program([(9, 0)]), 0, "concat needs input rows"),
    ("concat rows", program([(20,), (9,)]), 1, "concat needs input rows"),
    # feature maps and normalisations
    ("fourier length", program([(10, 3, 3, 0)]), 0, "fourier record length mismatch"),
    ("fourier no frequencies", program([(10, 3, 0, 0, 0)]), 0, "fourier width mismatch"),
    ("fourier keep fractional", program([(10, 3, 3, 0, 0.5)]), 0, "field must be a non negative integer"),
    ("layer norm length", program([(11, 3, 0)]), 0, "layer norm width mismatch"),
    ("layer norm width", program([(11, 2, 0, 3)]), 0, "layer norm width mismatch"),
    ("layer norm beta past P", program([(11, 3, 0, 98)]), 0, "parameter region outside the parameter vector"),
    ("bounds equal", program([(12, 1, 1)]), 0, "bounds must increase"),
    ("bounds NaN", program([(12, NAN, 1)]), 0, "bounds must increase"),
    ("bounds length", program([(12, 0, 1, 2)]), 0, "bounds must increase"),
    ("softmax zero", program([(13, 0)]), 0, "softmax temperature must be positive"),
    ("softmax NaN", program([(13, NAN)]), 0, "softmax temperature must be positive"),
    ("rff length", program([(14, 3, 5, 0, 15)]), 0, "rff record length mismatch"),
    ("rff width", program([(14, 2, 5, 0, 15, 20)]), 0, "rff width mismatch"),
    ("rff theta past P", program([(14, 3, 5, 0, 15, 100)]), 0, "parameter region outside the parameter vector"),
    ("standardize length", program([(15, 3, 0, 3)]), 0, "standardize width mismatch"),
    ("standardize width", program([(15, 4, 0, 3, 0)]), 0, "standardize width mismatch"),
    ("standardize scale missing", program([(15, 3, 0, -1, 0)]), 0, "standardize needs shift and scale"),
    ("quantile width", program([(16, 2)]), 0, "quantile width mismatch"),
    ("quantile length", program([(16, 3, 0)]), 0, "quantile width mismatch"),
    # attention
    ("slice attention length", program([(17, 3, 1, 1, 1)]), 0, "slice attention record length mismatch"),
    ("slice attention width",
     program([(17, 4, 1, 1, 1, 0, -1, 0, -1, 0, -1, 0, 0, 0, 0, 0, -1)]), 0,
     "slice attention shape mismatch"),
    ("slice attention no slices",
     program([(17, 3, 1, 1, 0, 0, -1, 0, -1, 0, -1, 0, 0, 0, 0, 0, -1)]), 0,
     "slice attention shape mismatch"),
    ("slice attention weight missing",
     program([(17, 3, 1, 1, 1, 0, -1, 0, -1, 0, -1, 0, -1, 0, 0, 0, -1)]), 0,
     "slice attention weight missing"),
    ("attention length", program([(18, 8, 2, *attention_refs(8, 8), 0)], w0=8, p=256), 0,
     "attention record length mismatch"),
    ("attention heads do not split", program([(18, 8, 3, *attention_refs(8, 8))], w0=8, p=256), 0,
     "attention width must split into heads"),
    ("attention zero heads", program([(18, 8, 0, *attention_refs(8, 8))], w0=8, p=256), 0,
     "attention width must split into heads"),
    ("cross attention without context", program([(19, 8, 2, *attention_refs(6, 8))], w0=8, rc=5, p=224),
     0, "cross attention needs a context"),
    ("attention pool seed missing", program([(21, 8, 2, -1, *attention_refs(8, 8))], w0=8, p=264), 0,
     "pooling seed missing"),
    ("prefix of no keys", program([(23, 8, 2, 0, *attention_refs(8, 8))], w0=8, p=256), 0,
     "prefix keys must be between one and the row count"),
    ("prefix beyond the rows", program([(23, 8, 2, 3, *attention_refs(8, 8))], w0=8, p=256), 0,
     "prefix keys must be between one and the row count"),
    ("attention Wo missing", program([(18, 8, 2, 0, -1, 64, -1, 128, -1, -1, -1)], w0=8, p=256), 0,
     "attention weight missing"),
    ("attention Wo past P", program([(18, 8, 2, 0, -1, 64, -1, 128, -1, 193, -1)], w0=8, p=256), 0,
     "parameter region outside the parameter vector"),
    # pooling and reshape
    ("mean pool length", program([(20, 0)]), 0, "pool record length mismatch"),
    ("reshape length", program([(22, 6)]), 0, "reshape record length mismatch"),
    ("reshape size", program([(22, 2, 2)]), 0, "reshape changes the size"),
    ("reshape zero rows", program([(22, 0, 6)]), 0, "reshape changes the size"),
    ("reshape overflowing product", program([(22, 4e15, 5e15)]), 0,
     "reshape changes the size"),
    # physics
    ("physics too short", program([(24, 3, 1)]), 0, "physics record too short"),
    ("physics width", program([(24, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0)]), 0, "physics input width mismatch"),
    ("physics no instructions", program([(24, 3, 1, 0, 0)]), 0, "physics input width mismatch"),
    ("physics length", program([(24, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0)]), 0, "physics record length mismatch"),
    ("physics code 25", program([(24, 3, 1, 1, 25, 0, 0, 0, 0, 0, 0)]), 0, "unknown physics instruction"),
    ("physics code 2^32", program([(24, 3, 1, 1, 4294967296, 0, 0, 0, 0, 0, 0)]), 0,
     "unknown physics instruction"),
    ("physics code negative", program([(24, 3, 1, 1, -1, 0, 0, 0, 0, 0, 0)]), 0, "unknown physics instruction"),
    ("physics code NaN", program([(24, 3, 1, 1, NAN, 0, 0, 0, 0, 0, 0)]), 0, "unknown physics instruction"),
    ("physics column", program([(24, 3, 1, 1, 1, 3, 0, 0, 0, 0, 0)]), 0, "physics input column out of range"),
    ("physics column negative", program([(24, 3, 1, 1, 1, -0.5, 0, 0, 0, 0, 0)]), 0,
     "physics input column out of range"),
    ("physics parameter", program([(24, 3, 1, 1, 2, 100, 0, 0, 0, 0, 0)]), 0,
     "physics parameter outside the parameter vector"),
    # a fractional code, column or parameter index is refused, never truncated to its neighbour below
    ("physics code fractional", program([(24, 3, 1, 1, 2.5, 0, 0, 0, 0, 0, 0)]), 0,
     "physics instruction code must be a whole number"),
    ("physics code fractional below one", program([(24, 3, 1, 1, 0.5, 0, 0, 0, 0, 0, 0)]), 0,
     "physics instruction code must be a whole number"),
    ("physics code fractional in the second instruction",
     program([(24, 3, 1, 2, 0, 1, 0, 0, 0, 0, 7.5, 0, 0, 0, 0, 0, 1)]), 0,
     "physics instruction code must be a whole number"),
    ("physics code fractional past the last", program([(24, 3, 1, 1, 24.5, 0, 0, 0, 0, 0, 0)]), 0,
     "physics instruction code must be a whole number"),
    ("physics code fractional and unknown", program([(24, 3, 1, 1, 25.5, 0, 0, 0, 0, 0, 0)]), 0,
     "unknown physics instruction"),
    ("physics column fractional", program([(24, 3, 1, 1, 1, 1.5, 0, 0, 0, 0, 0)]), 0,
     "physics input column must be a whole number"),
    ("physics parameter fractional", program([(24, 3, 1, 1, 2, 2.5, 0, 0, 0, 0, 0)]), 0,
     "physics parameter index must be a whole number"),
    ("physics parameter 99.5 of 100", program([(24, 3, 1, 1, 2, 99.5, 0, 0, 0, 0, 0)]), 0,
     "physics parameter index must be a whole number"),
    ("physics first reads a register", program([(24, 3, 1, 1, 3, 0, 0, 0, 0, 0, 0)]), 0,
     "physics instruction reads a later register"),
    ("physics register fractional",
     program([(24, 3, 1, 2, 0, 1, 0, 0, 0, 0, 7, 0.5, 0, 0, 0, 0, 1)]), 0,
     "physics instruction reads a later register"),
    ("physics select fifth operand",
     program([(24, 3, 1, 2, 0, 1, 0, 0, 0, 0, 24, 0, 0, 0, 0, 1, 1)]), 0,
     "physics instruction reads a later register"),
    ("physics output register", program([(24, 3, 1, 1, 0, 1, 0, 0, 0, 0, 1)]), 0,
     "physics output register out of range"),
    ("physics output fractional", program([(24, 3, 1, 1, 0, 1, 0, 0, 0, 0, 0.5)]), 0,
     "field must be a non negative integer"),
    # slot readers and statistics
    ("slot load length", program([(7, 0), (25, 0, 0)]), 1, "slot record length mismatch"),
    ("slot load empty", program([(25, 0)]), 0, "operation reads an empty slot"),
    ("slot load 8", program([(25, 8)]), 0, "operation reads an empty slot"),
    ("apply stats length", program([(7, 0), (27, 0)]), 1, "slot record length mismatch"),
    ("apply stats mode", program([(26,), (7, 0), (22, 2, 3), (27, 0, 2)]), 3, "statistics mode is zero or one"),
    ("apply stats slot shape", program([(7, 0), (27, 0, 0)]), 1,
     "statistics slot must hold one row of means and deviations"),
    ("scale shift slot shape", program([(7, 0), (32, 0)]), 1,
     "scale and shift slot must hold one row of twice the width"),
    ("channel stats length", program([(26, 0)]), 0, "statistics record length mismatch"),
    ("channel stats one row", program([(20,), (26,)]), 1, "channel statistics need more than one row"),
    # grids, patches, tables
    ("grid length", program([(28, 2, 1)]), 0, "grid record length mismatch"),
    ("grid rows", program([(28, 2, 2, 1)]), 0, "grid does not match the rows"),
    ("patchify length", program([(29, 4, 4, 1)], r0=16), 0, "patchify record length mismatch"),
    ("patchify grid", program([(29, 4, 4, 2, 2)], r0=16), 0, "patchify grid does not match the rows"),
    ("patchify zero patch", program([(29, 4, 4, 1, 0)], r0=16), 0, "patchify grid does not match the rows"),
    ("patchify patch", program([(29, 4, 4, 1, 3)], r0=16), 0, "grid size must be a multiple of the patch"),
    ("table length", program([(30, 2, 1, 0)]), 0, "table record length mismatch"),
    ("table groups", program([(30, 2, 2, 0, 0)]), 0, "table groups do not match the rows"),
    ("table weights NaN", program([(30, 2, 1, NAN, 0)]), 0, "table weights missing"),
    ("table weights past P", program([(30, 2, 1, 95, 0)]), 0, "parameter region outside the parameter vector"),
    ("table layout", program([(30, 2, 1, 0, 2)]), 0, "table layout is zero or one"),
    ("time aggregation length", program([(31, 2, 0)], r0=4), 0, "time aggregation record length mismatch"),
    ("time aggregation steps", program([(31, 3, 0, -1)], r0=4), 0, "rows must be a multiple of the time steps"),
    ("time aggregation weights missing", program([(31, 2, -1, -1)], r0=4), 0, "time aggregation weights missing"),
    ("time aggregation weights past P", program([(31, 2, 83, -1)], r0=4), 0,
     "parameter region outside the parameter vector"),
    ("group norm length", program([(33, 3, 0)]), 0, "group norm record length mismatch"),
    ("group norm groups", program([(33, 2, 0, 3)]), 0, "channels must split into the groups"),
    # spectral mixer and unpatchify
    ("spectral length", program([(34, 8, 8, 2, 3, 2, 1, 0, 0, 0)], r0=64, w0=4, p=32), 0,
     "spectral mixer record length mismatch"),
    ("spectral grid", program([(34, 8, 4, 2, 3, 2, 1, 0, 0, 0, 0)], r0=64, w0=4, p=32), 0,
     "spectral mixer grid does not match the rows"),
    ("spectral blocks", program([(34, 8, 8, 3, 3, 2, 1, 0, 0, 0, 0)], r0=64, w0=4, p=32), 0,
     "channels must split into the blocks"),
    ("spectral modes", program([(34, 8, 8, 2, 0, 2, 1, 0, 0, 0, 0)], r0=64, w0=4, p=32), 0,
     "modes and factor must be positive"),
    ("spectral activation", program([(34, 8, 8, 2, 3, 2, 10, 0, 0, 0, 0)], r0=64, w0=4, p=32), 0,
     "unknown activation"),
    ("spectral weight missing", program([(34, 8, 8, 2, 3, 2, 1, 0, 0, -1, 0)], r0=64, w0=4, p=32), 0,
     "spectral mixer weight missing"),
    ("spectral weight past P", program([(34, 8, 8, 2, 3, 2, 1, 0, 17, 0, 0)], r0=64, w0=4, p=32), 0,
     "parameter region outside the parameter vector"),
    ("unpatchify length", program([(35, 2, 1)]), 0, "unpatchify record length mismatch"),
    ("unpatchify rows", program([(35, 2, 2, 1)]), 0, "unpatchify shape mismatch"),
    ("unpatchify width", program([(35, 2, 1, 2)]), 0, "unpatchify shape mismatch"),
    # sizes that do not fit in 64 bits are refused, not wrapped
    ("input size overflow", header(r0=9e15, w0=9e15), 0, "program sizes overflow 64-bit arithmetic"),
    ("context size overflow", header(rc=9e15, wc=9e15), 0, "program sizes overflow 64-bit arithmetic"),
    ("stage size overflow", program([(1, 1, 9e15, 0, -1, 0)], r0=9e15, w0=1, p=9e15), 0,
     "program sizes overflow 64-bit arithmetic"),
    ("activation size overflow", program([(9,), (9,)], r0=3e9, w0=3e9), 0,
     "program sizes overflow 64-bit arithmetic"),
    # 10 R E of self attention: E E fits P, R E the stage area, 10 R E nothing.
    ("scratch overflow", program([(18, 4e7, 1, 0, -1, 1.6e15, -1, 3.2e15, -1, 4.8e15, -1)], r0=4e11, w0=4e7,
                                 p=6.4e15), 0,
     "program sizes overflow 64-bit arithmetic"),
    ("region size overflow", program([(1, 9e15, 9e15, 0, -1, 0)], r0=1, w0=9e15, p=9e15), 0,
     "parameter region outside the parameter vector"),
    # a required weight given as absent, one row per record and field
    *[(f"missing {name}", prog, index, message) for name, prog, index, message in MISSING_WEIGHTS],
]


@pytest.mark.parametrize("prog, index, message", [pytest.param(p, i, m, id=n) for n, p, i, m in INVALID])
def test_invalid_programs(core, prog, index, message):
    with pytest.raises(ValueError) as e:
        core.nn_plan(prog)
    assert str(e.value) == f"network program operation {index}: {message}"


MESSAGES = {m for _, _, _, m in INVALID}


@pytest.mark.parametrize("build", [pytest.param(b, id=i) for i, b in OPTIONAL_ABSENT])
def test_optional_references_may_be_absent(core, build):
    assert core.nn_plan(build(-1, -1)) == core.nn_plan(build(ZEROS_AT, ONES_AT))


@pytest.mark.parametrize(
    "convert",
    [list, tuple, lambda p: np.array(p, np.float64), lambda p: np.array(p, np.float32),
     lambda p: array.array("d", p), lambda p: [np.float32(v) for v in p]],
    ids=["list", "tuple", "f64 array", "f32 array", "array.array", "numpy scalars"],
)
def test_sequences_of_numbers(core, convert):
    prog = program([(1, 3, 4, 0, 12, 2)])
    assert core.nn_plan(convert(prog)) == (2, 4, 2, 3, 0, 0, 100, 14, 8)
    assert core.nn_plan(program=convert(prog)) == (2, 4, 2, 3, 0, 0, 100, 14, 8)


def test_integer_items_and_strided_arrays(core):
    assert core.nn_plan([1, 0, 1, 1, 0, 0, 0, 0]) == (1, 1, 1, 1, 0, 0, 0, 1, 0)
    strided = np.array([1, 9, 0, 9, 1, 9, 1, 9, 0, 9, 0, 9, 0, 9, 0, 9], np.float64)[::2]
    assert core.nn_plan(strided) == (1, 1, 1, 1, 0, 0, 0, 1, 0)
    assert core.nn_plan(np.array([1, 0, 1, 1, 0, 0, 0, 0], np.int64)) == (1, 1, 1, 1, 0, 0, 0, 1, 0)


class Exploding:
    def __float__(self):
        raise ZeroDivisionError("no float here")


@pytest.mark.parametrize(
    "args, kwargs, match",
    [
        (("12345678",), {}, "argument 'program'"),
        ((5,), {}, "argument 'program'"),
        ((None,), {}, "argument 'program'"),
        (({1: 2},), {}, "argument 'program'"),
        (([1, 0, 1, 1, "0", 0, 0, 0],), {}, "argument 'program'"),
        (([1, 0, 1, 1, None, 0, 0, 0],), {}, "argument 'program'"),
        (((x for x in [1.0]),), {}, "argument 'program'"),
        ((), {}, "missing 1 required positional argument: 'program'"),
        (([], []), {}, "takes 1 positional arguments but 2 were given"),
        ((), {"prog": []}, "unexpected keyword argument 'prog'"),
        (([],), {"program": []}, "multiple values for argument 'program'"),
    ],
)
def test_type_errors(core, args, kwargs, match):
    with pytest.raises(TypeError, match=match):
        core.nn_plan(*args, **kwargs)


@pytest.mark.parametrize(
    "words, endless, index, message, most_taken",
    [
        ([1, 1, 1, 1, 0, 0, 0, 0, 6, 3, 2], 0.0, 1, "trailing entries after the last record", 12),
        ([1, 0, 1, 1, 0, 0, 0, 0], 7.0, 0, "trailing entries after the last record", 9),
        ([2, 0, 1, 1, 0, 0, 0, 0], 0.0, 0, "unknown program version", 8),
        ([1, 0.5, 1, 1, 0, 0, 0, 0], 0.0, 0, "field must be a non negative integer", 8),
        ([1, 2, 1, 1, 0, 0, 0, 0, 6, 3, 2, 6, 1], 0.0, 1, "record length out of range", 13),
        # A record that claims more entries than arrive: everything is read, nothing more is asked.
        ([1, 1, 1, 1, 0, 0, 0, 0, 6, 9e15, 2], None, 0, "record length out of range", 11),
        # The plan of what arrived decides, even when a later record would be wrong.
        ([1, 2, 1, 1, 0, 0, 0, 0, 99, 3, 2, 6, 3], 0.0, 0, "unknown operation code", 15),
    ],
)
def test_reads_by_iteration_and_only_what_the_planner_needs(core, words, endless, index, message, most_taken):
    prog = IteratedWords(words, endless)
    with pytest.raises(ValueError) as e:
        core.nn_plan(prog)
    assert str(e.value) == f"network program operation {index}: {message}"
    assert prog.taken <= most_taken
    assert core.nn_plan(IteratedWords([1, 1, 1, 1, 0, 0, 0, 0, 6, 3, 2])) == (1, 1, 1, 1, 0, 0, 0, 2, 0)


class CountedEndless(list):
    """An endless sequence whose items come from C iterators (no Python code runs between them), counting
    what is taken."""

    def __init__(self, head, fill):
        super().__init__()
        self.counter = itertools.count()
        self.items = itertools.chain(head, itertools.repeat(fill))

    def __iter__(self):
        return map(operator.itemgetter(1), zip(self.counter, self.items))

    def taken(self):
        return next(self.counter)


def test_an_endless_program_stops_at_the_largest_one_the_planner_accepts(core):
    prog = CountedEndless([1.0, 1e15], 1e15)  # 1e15 records of 1e15 entries each, never ending
    with pytest.raises(ValueError) as e:
        core.nn_plan(prog)
    assert str(e.value) == "network program operation 0: program longer than the limit of 16777216 entries"
    assert prog.taken() <= 2**24 + 2


class Interrupted(Exception):
    pass


def test_reading_an_endless_sequence_can_be_interrupted(core):
    # The reader nn_plan shares: a spec of 999999999 trees of depth 12 has 4e12 node words, read one at a
    # time and never held, so only a signal (Ctrl-C, here an alarm) ends the reading.
    def handler(signum, frame):
        raise Interrupted
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        start = time.perf_counter()
        with pytest.raises(Interrupted):
            core.trees_shape(CountedEndless([1.0, 999999999, 12, 1, 1, 0], -1.0))
        assert time.perf_counter() - start < 5
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize(
    "arg, message",
    [("12345678", "a str cannot be extracted to a sequence"),
     (5, "'int' object cannot be converted to 'Sequence'"),
     ((x for x in [1.0]), "'generator' object cannot be converted to 'Sequence'"),
     ([1, 0, 1, 1, None, 0, 0, 0], "must be real number, not NoneType")],
)
def test_argument_messages_match_trees_shape(core, arg, message):
    with pytest.raises(TypeError) as e:
        core.nn_plan(arg)
    assert str(e.value) == f"argument 'program': {message}"


def test_an_items_own_conversion_error_passes_through(core):
    with pytest.raises(ZeroDivisionError, match="no float here"):
        core.nn_plan([1, 0, 1, 1, Exploding(), 0, 0, 0])


def test_registered_in_its_place(core):
    assert "nn_plan" in core.__all__
    assert core.nn_plan.__text_signature__ == "(program)"
    assert core.nn_plan.__doc__ == "Internal: validates a network program and returns its buffer layout."


# ---- fuzzing: random and mutated programs never crash and fail only with a planner message -------

SPECIALS = [NAN, INF, -INF, -1.0, -0.0, 0.0, 0.5, 1.0, 2.0, 3.0, 7.0, 8.0, 9.0, 10.0, 35.0, 36.0,
            9e15, 9.000000000000002e15, 1e16, 2.0**64, 4294967295.0, 4294967296.0]


def mutate(rng, prog):
    prog = list(prog)
    for _ in range(rng.randint(1, 4)):
        kind = rng.random()
        if kind < 0.6 and prog:
            i = rng.randrange(len(prog))
            prog[i] = rng.choice(SPECIALS) if rng.random() < 0.5 else float(rng.randint(-2, 80))
        elif kind < 0.8:
            prog.insert(rng.randrange(len(prog) + 1), float(rng.randint(0, 40)))
        elif prog:
            del prog[rng.randrange(len(prog))]
    return prog


def test_fuzzed_programs_fail_only_with_planner_messages(core):
    rng = random.Random(20261212)
    seeds = [p for _, p, _ in VALID] + [p for _, p, _, _ in INVALID]
    allowed = MESSAGES
    planned = 0
    for trial in range(6000):
        if trial % 5 == 0:
            prog = [1.0, rng.randint(0, 4), rng.randint(1, 5), rng.randint(1, 5), rng.randint(0, 2),
                    rng.randint(0, 3), rng.randint(0, 50), 0.0]
            prog += [rng.choice(SPECIALS + [float(rng.randint(0, 40))]) for _ in range(rng.randint(0, 30))]
        else:
            prog = mutate(rng, rng.choice(seeds))
        try:
            layout = core.nn_plan(prog)
        except ValueError as e:
            text = str(e)
            prefix, _, message = text.partition(": ")
            assert prefix.startswith("network program operation "), text
            assert message in allowed, text
        else:
            planned += 1
            assert len(layout) == 9 and all(isinstance(v, int) and v >= 0 for v in layout)
    assert planned > 100


def test_planning_is_linear_in_the_program_length(core):
    # Eight times the records must take about eight times as long, not 64 times: a ratio of two sizes
    # measured in one process stays meaningful on a loaded machine, where a wall-clock bound does not. The
    # planner runs on the calling thread: its CPU time, which a busy machine's other work does not
    # inflate (wall time once gave 45x under a full test run beside two builds).
    def best_time(n):
        prog = np.array(program([(6, 2)] * n), np.float64)
        times = []
        for _ in range(5):
            start = time.thread_time()
            layout = core.nn_plan(prog)
            times.append(time.thread_time() - start)
        assert layout == (2, 3, 2, 3, 0, 0, 100, 6 * (n + 1), 0)
        return min(times)

    small, large = best_time(25_000), best_time(200_000)
    assert large / small < 24, (small, large)
