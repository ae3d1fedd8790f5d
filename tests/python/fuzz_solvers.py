"""Stateful fuzzing of the solver types; test_fuzz.py runs it in a child process.

Hypothesis draws sequences of calls on one solver at a time, of any of the 40 types: construction
(valid and invalid arguments), add_node (with blocks), every term method with scalars and arrays,
add_pairwise_terms_parallel, set_num_threads, solve, compute_weak_persistencies, get_label and
compute_twice_energy, with bad input mixed in: out-of-range and negative indices, wrong types and
dtypes, non-contiguous, read-only, 2-D and zero-length arrays, mismatched lengths, huge and
non-finite energies, wrong argument counts and keywords, calls after solve.

Every call must succeed or raise the Python exception that the binding's order of checks predicts
(binding, conversions left to right, arrays, lengths, indices, then the engine's state). The model
applies only the calls that succeeded, and the solver must agree with it:
  * its twice-energy equals twice the model's energy of the solver's labels (-1 read as 0),
    summed independently from the model's terms;
  * after solve, its labels are persistent (checked against every labelling of up to 12 nodes),
    and all-submodular energies are labelled in full at their minimum;
  * a fresh serial solver rebuilt from the model's successful calls gives the same labels (and,
    for the serial family, the very same twice-energy).
Energies for which the model legitimately diverges are handled where they arise. A floating
energy that is not a small multiple of 0.5 rounds: the twice-energy, persistency and minimum
checks then allow a tolerance in proportion to the sum of the energies' magnitudes, and a
parallel solver's labels need not equal a serial one's. An integer sum that may wrap in Cap, and
inf or NaN, leave the model unable to follow: those checks then stop, a serial solver must still
equal its rebuild (the same arithmetic in the same order), and a parallel one must still give
labels in {-1, 0, 1}. A solve that fails on such an energy (a max-flow that cannot
progress) makes a parallel solver unusable, which the model then expects of every later call; a
serial one then holds every label -1, and its next solve runs again.
Weak persistencies are compared with brute force only: serial and parallel may label different
nodes. The process must never die.

Settings, from the environment:
  TAVIK_FUZZ_EXAMPLES  examples (default 200; 60 under AddressSanitizer, 150 under
                       ThreadSanitizer)
  TAVIK_FUZZ_STEPS     calls per example (default 40)
  TAVIK_FUZZ_FAMILY    Qpbo or ParallelQpbo: the types of one family only (default both)
  TAVIK_FUZZ_RANDOM    1: a new random search on every run instead of the fixed one
  TAVIK_FUZZ_LOG       file receiving the calls of the running example, for a crash report
For a longer local search, from tests/python:
  TAVIK_FUZZ_EXAMPLES=5000 TAVIK_FUZZ_RANDOM=1 ../../.venv/bin/python fuzz_solvers.py
"""
import array
import faulthandler
import math
import os
import struct
import sys

from conftest import COMBOS, SANITIZER, RawBuffer  # before NumPy (see conftest)

import numpy as np  # noqa: E402
from hypothesis import HealthCheck, note, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant,  # noqa: E402
                                 precondition, rule, run_state_machine_as_test)

TYPES = [c for c in COMBOS if os.environ.get("TAVIK_FUZZ_FAMILY", c.family) == c.family]
UNUSABLE = "The solver is unusable: an earlier parallel operation failed."
NO_PROGRESS = "Max-flow cannot progress"
BRUTE_FORCE_NODES = 12
MAX_SIZE = 2**63 - 1  # bytes: beyond it a vector's reservation is refused (std::length_error)
ARRAY_CODES = {"int16": "h", "int32": "i", "int64": "q", "float32": "f", "float64": "d",
               "uint32": "I", "uint64": "Q"}

# ---------------------------------------------------------------------------------------------
# The calls of the running example, written as they are made: a crash leaves them behind.


class CallLog:
    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if path else None

    def start(self):
        if self.fd is not None:
            os.ftruncate(self.fd, 0)
            os.lseek(self.fd, 0, os.SEEK_SET)

    def write(self, text):
        note(text)
        if self.fd is not None:
            os.write(self.fd, (text + "\n").encode())


LOG = CallLog(os.environ.get("TAVIK_FUZZ_LOG"))

# ---------------------------------------------------------------------------------------------
# What the binding makes of a Python value; a refused value raises Refusal with the exception
# types the call must raise.


# The expectation of a call that may succeed or raise RuntimeError.
MAYBE = (RuntimeError, None)


class Refusal(Exception):
    def __init__(self, *types):
        super().__init__(types)
        self.types = types


def to_int(value):
    """The int that the binding reads through __int__."""
    if isinstance(value, (bool, int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        if math.isnan(value):
            raise Refusal(ValueError)
        if math.isinf(value):
            raise Refusal(OverflowError)
        return int(value)
    raise Refusal(TypeError)


def to_unsigned(value, bits):
    v = to_int(value)
    if v < 0 or v >= 2**bits:
        raise Refusal(OverflowError)
    return v


def to_block(value):
    v = to_int(value)
    if not 0 <= v <= 0xFFFF:
        raise Refusal(OverflowError)
    return v


class CapModel:
    """A Cap: its conversions and the engine's arithmetic on it."""

    def __init__(self, combo):
        self.dtype = combo.cap_dtype
        self.floating = combo.floating
        if self.floating:
            self.f32 = combo.cap == "Float32"
            self.eps = float(np.finfo(np.float32 if self.f32 else np.float64).eps)
        else:
            info = np.iinfo(self.dtype)
            self.lo, self.hi, self.bits = int(info.min), int(info.max), info.bits
        # Safe magnitude of the sum of all |energies|: every capacity, flow and partial sum the
        # engine forms stays far inside it (each is a small combination of the energies).
        self.safe_sum = 2**20 if self.floating else self.hi // 16

    def convert(self, value):
        """The value that an energy argument holds once converted, as a Python number."""
        if self.floating:
            if isinstance(value, (str, type(None))):
                raise Refusal(TypeError)
            try:
                v = float(value)
            except OverflowError:
                raise Refusal(OverflowError) from None
            return self.narrow(v)
        v = to_int(value)
        if not self.lo <= v <= self.hi:
            raise Refusal(OverflowError)
        return v

    def narrow(self, v):
        if self.floating and self.f32:
            with np.errstate(over="ignore"):
                return float(np.float32(v))
        return v

    def exact(self, v):
        """True when the model's arithmetic on v is the engine's."""
        if not self.floating:
            return True
        return math.isfinite(v) and (2 * v).is_integer() and abs(v) <= 2**10

    def wrap(self, v):
        return (v - self.lo) % 2**self.bits + self.lo

    def is_submodular(self, e00, e01, e10, e11):
        """e00 + e11 <= e01 + e10 in the engine's arithmetic (NaN is non-submodular)."""
        if self.floating:
            if self.f32:
                f = np.float32
                with np.errstate(all="ignore"):
                    return bool(f(e01) + f(e10) >= f(e00) + f(e11))
            return e01 + e10 >= e00 + e11
        if self.bits == 16:
            return e00 + e11 <= e01 + e10
        return self.wrap(e01 + e10) >= self.wrap(e00 + e11)


# ---------------------------------------------------------------------------------------------
# The model.


class Model:
    """What the solver must be after the calls that succeeded."""

    def __init__(self, combo, ctor):
        self.combo = combo
        self.parallel = combo.parallel
        self.cap = CapModel(combo)
        self.node_bits = combo.node_bits
        self.ctor = ctor  # the converted constructor arguments
        self.shift = ctor[0] % 2**self.node_bits  # the engines' dual_shift
        self.blocks = []  # block of each node (0 for the serial family)
        self.num_blocks = 0
        self.unary = []  # (i, e0, e1)
        self.pairwise = []  # (i, j, e00, e01, e10, e11)
        self.ops = []  # what a rebuild replays: ("node", num), ("unary", ...), ("pair", ...),
        #                ("solve", exception type or None), ("weak",)
        self.abs_sum = 0
        self.exact = True  # the engine's arithmetic on the energy is exact
        self.followed = True  # the model follows the engine up to `tolerance` (no wrap, inf, NaN)
        self.nonsubmodular = False
        self.doubled = False  # serial: the mirrored graph exists, terms are refused
        self.doubling_unknown = False  # serial: a failed solve may or may not have doubled
        self.failed = False  # serial: the latest solve raised, so the next one runs again
        self.solved = False  # parallel: solve() succeeded, terms are refused
        self.unusable = False  # parallel: a solve failed part-way
        self.broken = False  # a solve failed: the engine state is no longer the model's
        self.fresh = False  # the labels are those of a solve of the current energy
        self.labels = []  # the labels the solver must report, None where unknown
        self.strong = None  # labels right after the last solve
        self.threads = None  # parallel: the thread count

    @property
    def n(self):
        return len(self.blocks)

    @property
    def tolerance(self):
        """How far the engine's energies may lie from the model's: 0 while its arithmetic is exact,
        None where the model cannot follow it."""
        if not self.followed:
            return None
        return 0 if self.exact else 64 * self.cap.eps * self.abs_sum

    def note_energies(self, values):
        for v in values:
            if not math.isfinite(v):
                self.exact = self.followed = False
                continue
            if not self.cap.exact(v):
                self.exact = False
            self.abs_sum += abs(v)
        if self.abs_sum > self.cap.safe_sum:
            self.exact = self.followed = False

    def add_nodes(self, num, block=0):
        if self.n + num > self.shift:
            self.shift += num
        self.blocks += [block] * num
        self.num_blocks = max(self.num_blocks, block + 1)
        self.labels += [-1] * num
        self.ops.append(("node", num))
        self.fresh = False

    def add_unary(self, i, e0, e1):
        self.unary.append((i, e0, e1))
        self.note_energies((e0, e1))
        self.ops.append(("unary", i, e0, e1))
        self.fresh = False

    def add_pairwise(self, i, j, e):
        self.pairwise.append((i, j, *e))
        self.note_energies(e)
        if not self.cap.is_submodular(*e):
            self.nonsubmodular = True
        self.ops.append(("pair", i, j, *e))
        self.fresh = False

    def energies(self, x):
        """E of each row of x (labellings as 0/1), in exact arithmetic."""
        dtype = np.float64 if self.cap.floating else np.int64
        x = np.asarray(x, dtype=np.int64).reshape(-1, self.n) if self.n else np.zeros((1, 0))
        total = np.zeros(len(x), dtype=dtype)
        for i, e0, e1 in self.unary:
            total += np.where(x[:, i] == 1, e1, e0).astype(dtype)
        for i, j, *e in self.pairwise:
            total += np.asarray(e, dtype=dtype)[2 * x[:, i] + x[:, j]]
        return total

    # ---- Outcomes the engine decides, after every binding check passed ----

    def building_refusal(self):
        """The exception types of a node or term call that the engine refuses, None, or MAYBE
        (after a failed serial solve that may have built the mirrored graph)."""
        if self.parallel:
            if self.unusable or self.solved:
                return (RuntimeError,)
            return None
        if self.doubled:
            return (RuntimeError,)
        return MAYBE if self.doubling_unknown else None

    def node_room(self, num):
        """The exception types of appending num nodes, beyond the state refusal."""
        top = 2**self.node_bits - 1
        if self.n + num > top or (self.n + num > self.shift and num > top - self.shift):
            return (OverflowError,)  # the nodes, or the offset of their mirrors
        if (self.n + num) * 25 > MAX_SIZE:
            return (MemoryError,)
        return None


# ---------------------------------------------------------------------------------------------
# Arguments: each knows how it is written in the call log.


class Arg:
    def __init__(self, value, text=None):
        self.value = value
        self.text = repr(value) if text is None else text


def arg_list(args, kwargs):
    return ", ".join([a.text for a in args] + [f"{k}={a.text}" for k, a in kwargs.items()])


def bind(params, required, pos, kw):
    """The arguments bound to `params` (None where a default applies), as the binding binds
    positions and keywords; a refused call raises Refusal(TypeError)."""
    if len(pos) > len(params):
        raise Refusal(TypeError)
    bound = list(pos) + [None] * (len(params) - len(pos))
    for key, value in kw.items():
        if key not in params or params.index(key) < len(pos):
            raise Refusal(TypeError)
        bound[params.index(key)] = value
    if any(b is None for b in bound[:required]):
        raise Refusal(TypeError)
    return bound


# Call shapes of the methods that take arguments by position or by name: the good ones, and
# those of which the binding refuses some (TypeError) before it converts any argument.
GOOD_STYLES = ["positional", "positional", "keywords", "mixed"]
BAD_STYLES = ["missing", "extra", "unknown", "duplicate"]


def shape_call(style, names, args, data):
    """(positional, keywords) for a call of parameters `names` with values `args`."""
    if style == "positional":
        return list(args), {}
    if style == "keywords":
        return [], dict(zip(names, args))
    if style == "mixed":
        k = data.draw(st.integers(0, len(names)), label="positional count")
        return list(args[:k]), dict(zip(names[k:], args[k:]))
    if style == "missing":
        return list(args[:-1]), {}
    if style == "extra":
        return list(args) + [Arg(0)], {}
    if style == "unknown":
        return list(args), {"bogus": Arg(1)}
    return list(args), ({names[0]: args[0]} if args else {})  # duplicate


# Call shapes of the methods that take one positional argument; the last three are refused.
BAD_SHAPES = ["none", "two", "keyword"]


def shape_one(shape, value, keyword):
    return {"one": ([value], {}), "none": ([], {}), "two": ([value, value], {}),
            "keyword": ([], {keyword: value})}[shape]


def draw_fault(data, targets):
    """None for a call that is right in every part (three calls in four), else the one part that
    this call gets wrong."""
    return data.draw(st.one_of(st.none(), st.none(), st.none(), st.sampled_from(targets)),
                     label="fault")


# ---------------------------------------------------------------------------------------------
# Value pools: values that convert (some through __int__ or __float__), and faulty ones.

HALVES = [k / 2 for k in range(-18, 19)]
INDEX_FORMS = ["int"] * 6 + ["float", "numpy", "bool"]
BAD_INDICES = [-1, -2**70, 2**32, 2**64 - 1, 2**64, None, "0", float("nan"), float("inf")]
INT_ENERGY_EDGES = ["lo", "hi", "lo+1", "hi-1", 2.7, -2.7, np.int64(3), True]
BAD_INT_ENERGIES = ["hi+1", "lo-1", 2**64, float("nan"), float("inf"), None, "1"]
FLOAT_ENERGY_EDGES = [float("inf"), float("-inf"), float("nan"), 1e30, -1e30, 0.1, -0.0, 1e39,
                      5e-324, 3, True, np.float32(0.5), 2**64]
BAD_FLOAT_ENERGIES = [2**2000, None, "1"]
COUNTS = [0, 1, 1, 2, 2, 3, 4, 1.9, True]
BAD_COUNTS = [-1, None, "1", 2**64, 2**64 - 1, 2**62]
BLOCKS = [0, 0, 1, 2, 3, 9, 2.5, True]
BAD_BLOCKS = [65536, -1, None, 2**32, "1"]
THREADS = [0, 1, 2, 3, 4, 2**32 - 1, 1.5]
BAD_THREADS = [-1, 2**32, None, "2"]
EXPECTED = [0, 1, 3, 10, 100, 2.5, True]
# Beyond these, 2**62 nodes and 2**61 terms are refused (MemoryError), and so are counts whose
# reservation does not fit 64 bits (2**63 nodes, 2**62 and 2**63 terms): the engines saturate it.
BAD_EXPECTED = [-1, None, "3", 2**64]
FLAGS = [True, False, 0, 1, None, "x", []]
GOOD_KINDS = ["ndarray"] * 4 + ["array", "memoryview", "unaligned", "shapeless"]
BAD_KINDS = ["wrong_dtype", "readonly", "2d", "short", "long", "list", "bytes", "bytearray"]


# ---------------------------------------------------------------------------------------------
# Typed array arguments.


def make_array(kind, values, dtype, extra):
    """(argument, outcome) for an array of `values` made as `kind`. The outcome is the list of
    elements the binding reads, or a Refusal."""
    dtype = np.dtype(dtype)
    name = dtype.name
    text_values = f"[{', '.join(repr(v) for v in values)}]"
    if kind == "ndarray":
        return Arg(np.array(values, dtype), f"np.array({text_values}, np.{name})"), list(values)
    if kind == "array":
        return (Arg(array.array(ARRAY_CODES[name], values),
                    f"array.array({ARRAY_CODES[name]!r}, {text_values})"), list(values))
    if kind == "memoryview":
        return (Arg(memoryview(np.array(values, dtype)),
                    f"memoryview(np.array({text_values}, np.{name}))"), list(values))
    if kind == "unaligned":
        raw = bytearray(len(values) * dtype.itemsize + 1)
        a = np.frombuffer(raw, dtype=dtype, offset=1, count=len(values))
        a[:] = values
        return Arg(a, f"unaligned({text_values}, np.{name})"), list(values)
    if kind == "none":
        return Arg(None), []
    if kind == "shapeless":  # an exporter that gives no shape: len / itemsize items
        b = RawBuffer(ARRAY_CODES[name], dtype.itemsize, shape=(len(values),))
        struct.pack_into(f"={len(values)}{ARRAY_CODES[name]}", b._data, 0, *values)
        b._shape = None
        return Arg(b, f"shapeless({text_values}, {ARRAY_CODES[name]!r})"), list(values)
    if kind == "short" and values:
        return Arg(np.array(values[:-1], dtype), f"np.array({values[:-1]!r}, np.{name})"), \
            list(values[:-1])
    if kind in ("short", "long"):
        longer = list(values) + [extra]
        return Arg(np.array(longer, dtype), f"np.array({longer!r}, np.{name})"), longer
    if kind == "wrong_dtype":
        wrong = {"int16": np.int32, "int32": np.int64, "int64": np.float64,
                 "float32": np.float64, "float64": np.float32, "uint32": np.uint64,
                 "uint64": np.int64}[name]
        with np.errstate(invalid="ignore", over="ignore"):
            a = np.array(values, dtype).astype(wrong)
        return Arg(a, f"np.array({text_values}, np.{np.dtype(wrong).name})"), Refusal(ValueError)
    if kind == "noncontiguous":
        base = np.zeros(2 * len(values), dtype)
        a = base[::2]
        a[:] = values
        outcome = list(values) if len(values) <= 1 else Refusal(ValueError, BufferError)
        return Arg(a, f"np.array({text_values}, np.{name}) with stride 2"), outcome
    if kind == "readonly":
        a = np.array(values, dtype)
        a.flags.writeable = False
        return Arg(a, f"read-only np.array({text_values}, np.{name})"), \
            Refusal(ValueError, BufferError)
    if kind == "2d":
        a = np.array([values], dtype)
        return Arg(a, f"np.array([{text_values}], np.{name})"), Refusal(ValueError)
    if kind == "list":
        return Arg(list(values)), Refusal(TypeError)
    if kind == "bytes":
        return Arg(bytes(len(values) * dtype.itemsize)), Refusal(BufferError)
    return Arg(bytearray(len(values) * dtype.itemsize)), Refusal(ValueError)  # bytearray


# ---------------------------------------------------------------------------------------------
# The state machine.


class SolverMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.solver = None
        self.model = None
        LOG.start()

    # ---- Drawing values ----

    def draw_index(self, data, label, bad=False):
        n = self.model.n
        if bad or n == 0:
            return Arg(data.draw(st.sampled_from(BAD_INDICES + [n, n + 1]), label=label))
        k, form = data.draw(st.tuples(st.integers(0, n - 1), st.sampled_from(INDEX_FORMS)),
                            label=label)
        if form == "float":
            return Arg(k + 0.5)
        if form == "numpy":
            return Arg(self.model.combo.node_dtype.type(k), f"np.{self.model.combo.node}({k})")
        if form == "bool" and k <= 1:
            return Arg(bool(k))
        return Arg(k)

    def typical_energy(self):
        if self.model.cap.floating:
            # Halves keep the arithmetic exact; reals round.
            return st.one_of(st.sampled_from(HALVES), st.floats(-50, 50))
        return st.integers(-9, 9)

    def energy_values(self, edges):
        """Values that convert: small ones, and in an example with edges also extreme ones."""
        typical = self.typical_energy()
        if not self.edges:
            return typical
        return st.one_of(typical, typical, typical, st.sampled_from(edges))

    def draw_energy(self, data, label, bad=False):
        cap = self.model.cap
        if cap.floating:
            pool = (st.sampled_from(BAD_FLOAT_ENERGIES) if bad
                    else self.energy_values(FLOAT_ENERGY_EDGES))
            return Arg(data.draw(pool, label=label))
        pool = st.sampled_from(BAD_INT_ENERGIES) if bad else self.energy_values(INT_ENERGY_EDGES)
        v = data.draw(pool, label=label)
        if isinstance(v, str) and v != "1":
            v = {"lo": cap.lo, "hi": cap.hi, "lo+1": cap.lo + 1, "hi-1": cap.hi - 1,
                 "hi+1": cap.hi + 1, "lo-1": cap.lo - 1}[v]
        return Arg(v)

    def draw_arrays(self, data, num_index, num_energy, fault):
        """The array arguments of one call and their outcomes; `fault` is None, ("kind", k)
        (a wrong array in slot k) or ("index", k) (an index out of range in slot k)."""
        m = self.model
        cap = m.cap
        length = data.draw(st.sampled_from([0, 1, 1, 2, 2, 3, 5]), label="length")
        n = m.n
        if cap.floating:
            edges = [float("inf"), float("-inf"), float("nan"), 1e30, 0.1, -0.0]
        else:
            edges = [cap.lo, cap.hi, cap.hi - 1]
        arrays, outcomes = [], []
        for k in range(num_index + num_energy):
            index = k < num_index
            if index:
                element = st.sampled_from([0]) if n == 0 else st.integers(0, n - 1)
            else:
                element = self.energy_values(edges)
            values = data.draw(st.lists(element, min_size=length, max_size=length),
                               label="values")
            if index and (n == 0 or fault == ("index", k)) and values:
                at = data.draw(st.integers(0, length - 1), label="bad position")
                values[at] = data.draw(st.sampled_from([n, 2**m.node_bits - 1]),
                                       label="bad index")
            if not index:
                values = [cap.narrow(v) for v in values]
            good = GOOD_KINDS + (["noncontiguous"] if length <= 1 else []) + \
                (["none"] if length == 0 else [])
            bad = BAD_KINDS + (["noncontiguous"] if length >= 2 else []) + \
                (["none"] if length > 0 else [])
            kind = data.draw(st.sampled_from(bad if fault == ("kind", k) else good),
                             label="kind")
            dtype = m.combo.node_dtype if index else m.combo.cap_dtype
            a, outcome = make_array(kind, values, dtype, 0 if index else cap.narrow(1))
            arrays.append(a)
            outcomes.append(outcome)
        return arrays, outcomes

    # A parallel operation starts a worker per block, at most the thread count: the largest
    # block id and the largest thread count are never drawn together (tens of thousands of
    # threads would exhaust the system's limit, a RuntimeError that makes the solver unusable).
    MANY_WORKERS = 64

    def largest_block(self):
        return 65535 if self.model.threads <= self.MANY_WORKERS else 9

    def thread_counts(self):
        if self.model.num_blocks <= self.MANY_WORKERS:
            return THREADS
        return [t for t in THREADS if t <= self.MANY_WORKERS]

    # ---- Calling ----

    def attempt(self, text, call, expected):
        """Runs call(): it must succeed when `expected` is None, else raise one of `expected`.
        Returns (succeeded, result or exception)."""
        LOG.write(text)
        try:
            result = call()
        except Exception as e:  # noqa: BLE001 - every exception is checked against the model
            if expected is None:
                raise AssertionError(f"{text} raised {e!r}, expected success") from e
            types = tuple(t for t in expected if t is not None)
            assert isinstance(e, types), f"{text} raised {e!r}, expected {names(expected)}"
            self.learn(expected, refused=True)
            return False, e
        assert expected is None or None in expected, \
            f"{text} succeeded, expected {names(expected)}"
        self.learn(expected, refused=False)
        return True, result

    def learn(self, expected, refused):
        """After a call that MAYBE was refused, the state that its outcome shows."""
        if expected is MAYBE:
            self.model.doubling_unknown = False
            self.model.doubled = refused

    def call_method(self, method, args, kwargs, expected):
        call = lambda: getattr(self.solver, method)(*[a.value for a in args],
                                                   **{k: a.value for k, a in kwargs.items()})
        return self.attempt(f"s.{method}({arg_list(args, kwargs)})", call, expected)

    # ---- Construction ----

    def construct(self, data, fault):
        """Constructs a solver; a successful construction replaces the current one."""
        combo = data.draw(st.sampled_from(TYPES), label="type")
        names_ = ["expected_nodes", "expected_pairwise_terms", "expect_nonsubmodular"]
        if combo.parallel:
            names_.append("expected_blocks")
        bad_counts = {0: BAD_EXPECTED + [2**62, 2**63], 1: BAD_EXPECTED + [2**61, 2**62, 2**63],
                      3: [-1, None, "2"]}
        values = []
        for k, name in enumerate(names_):
            if k == 2:
                pool = FLAGS
            elif fault == name:
                pool = bad_counts[k]
            else:
                pool = EXPECTED + ([2**62] if k == 3 else [])
            values.append(Arg(data.draw(st.sampled_from(pool), label=name)))
        count = data.draw(st.integers(0, len(values)), label="arguments given")
        if isinstance(fault, str) and fault in names_:
            count = max(count, names_.index(fault) + 1)
        style = data.draw(st.sampled_from(BAD_STYLES if fault == "style" else GOOD_STYLES),
                          label="style")
        pos, kw = shape_call(style, names_[:count], values[:count], data)
        ctor = None
        try:
            bound = bind(names_, 0, pos, kw)
            converted = [0, 0, True, 0]
            for k, a in enumerate(bound):
                if a is not None:
                    converted[k] = bool(a.value) if k == 2 else to_unsigned(a.value, 64)
            # Reservations beyond a vector's size limit, in exact arithmetic.
            f = 2 if converted[2] else 1
            if f * converted[0] * 25 > MAX_SIZE or 2 * f * converted[1] * 9 > MAX_SIZE:
                raise Refusal(MemoryError)
            ctor, expected = converted[:3], None
        except Refusal as r:
            expected = r.types
        text = f"s = {combo.name}({arg_list(pos, kw)})"
        call = lambda: combo.type(*[a.value for a in pos], **{k: a.value for k, a in kw.items()})
        ok, result = self.attempt(text, call, expected)
        if ok:
            self.solver = result
            self.model = Model(combo, ctor)
            if combo.parallel:
                self.model.threads = result.get_num_threads()
                assert self.model.threads in {os.cpu_count(), len(os.sched_getaffinity(0))}

    @initialize(data=st.data())
    def first_solver(self, data):
        # Examples with extreme energies (which leave the model inexact) and examples without.
        self.edges = data.draw(st.sampled_from([False, False, True]), label="extreme energies")
        self.construct(data, None)
        m = self.model
        for block in range(data.draw(st.integers(1, 3), label="blocks") if m.parallel else 1):
            num = data.draw(st.integers(0, 5), label="num")
            args = [Arg(num), Arg(block)] if m.parallel else [Arg(num)]
            self.call_method("add_node", args, {}, None)
            m.add_nodes(num, block)

    @rule(data=st.data())
    def new_solver(self, data):
        # Mostly refused: a working solver is kept for longer sequences.
        fault = data.draw(st.sampled_from([None, "style", "expected_nodes", "expected_nodes",
                                           "expected_pairwise_terms", "expected_blocks"]),
                          label="fault")
        if fault == "expected_blocks" and not self.model.parallel:
            fault = "style"
        self.construct(data, fault)

    # ---- Nodes ----

    @rule(data=st.data())
    def add_node(self, data):
        m = self.model
        fault = draw_fault(data, ["style", "num", "block"] if m.parallel else ["style", "num"])
        num = Arg(data.draw(st.sampled_from(BAD_COUNTS if fault == "num" else COUNTS),
                            label="num"))
        block_id = 0
        try:
            if m.parallel:
                values = [num]
                if fault == "block" or data.draw(st.booleans(), label="block given"):
                    pool = BAD_BLOCKS if fault == "block" else BLOCKS + [self.largest_block()]
                    values.append(Arg(data.draw(st.sampled_from(pool), label="block")))
                style = data.draw(st.sampled_from(BAD_STYLES if fault == "style"
                                                  else GOOD_STYLES), label="style")
                args, kwargs = shape_call(style, ["num", "block"][:len(values)], values, data)
                bound = bind(["num", "block"], 1, args, kwargs)
            else:
                shape = data.draw(st.sampled_from(BAD_SHAPES), label="shape") \
                    if fault == "style" else "one"
                args, kwargs = shape_one(shape, num, "num")
                if shape != "one":
                    raise Refusal(TypeError)
                bound = [num, None]
            count = to_unsigned(bound[0].value, 64)
            if bound[1] is not None:
                block_id = to_block(bound[1].value)
            expected = m.building_refusal() or m.node_room(count)
        except Refusal as r:
            expected = r.types
        ok, first = self.call_method("add_node", args, kwargs, expected)
        if ok:
            assert first == m.n, (first, m.n)
            m.add_nodes(count, block_id)

    # ---- Scalar terms ----

    def scalar_term(self, data, method, num_index, names_):
        m = self.model
        fault = draw_fault(data, ["style"] + names_)
        args = [self.draw_index(data, names_[k], fault == names_[k]) for k in range(num_index)]
        args += [self.draw_energy(data, names_[k], fault == names_[k])
                 for k in range(num_index, len(names_))]
        style = data.draw(st.sampled_from(BAD_STYLES if fault == "style" else GOOD_STYLES),
                          label="style")
        pos, kw = shape_call(style, names_, args, data)
        try:
            bound = bind(names_, len(names_), pos, kw)
            converted = [to_unsigned(a.value, m.node_bits) for a in bound[:num_index]]
            converted += [m.cap.convert(a.value) for a in bound[num_index:]]
            if any(i >= m.n for i in converted[:num_index]):
                raise Refusal(IndexError)
            expected = m.building_refusal()
        except Refusal as r:
            expected, converted = r.types, None
        ok, _ = self.call_method(method, pos, kw, expected)
        return converted if ok else None

    @rule(data=st.data())
    def add_unary_term(self, data):
        c = self.scalar_term(data, "add_unary_term", 1, ["i", "e0", "e1"])
        if c is not None:
            self.model.add_unary(*c)

    @rule(data=st.data())
    def add_pairwise_term(self, data):
        c = self.scalar_term(data, "add_pairwise_term", 2, ["i", "j", "e00", "e01", "e10", "e11"])
        if c is not None:
            self.model.add_pairwise(c[0], c[1], c[2:])

    # ---- Array terms ----

    def array_terms(self, data, method, num_index, names_):
        """Calls an array method; returns the columns of the terms it added, or None."""
        m = self.model
        fault = draw_fault(data, ["style"] + [("kind", k) for k in range(len(names_))]
                           + [("index", k) for k in range(num_index)])
        arrays, outcomes = self.draw_arrays(data, num_index, len(names_) - num_index, fault)
        style = data.draw(st.sampled_from(BAD_STYLES if fault == "style" else GOOD_STYLES),
                          label="style")
        pos, kw = shape_call(style, names_, arrays, data)
        batch = method == "add_pairwise_terms_parallel"
        columns = None
        try:
            bound = bind(names_, len(names_), pos, kw)
            # The arrays are acquired in parameter order; the first refusal ends the call.
            order = [arrays.index(a) for a in bound]
            refused = next((outcomes[k] for k in order if isinstance(outcomes[k], Refusal)), None)
            if refused is not None:
                raise refused
            cols = [outcomes[k] for k in order]
            if len({len(c) for c in cols}) > 1:
                raise Refusal(AssertionError)
            length = len(cols[0])
            bad_index = any(i >= m.n for col in cols[:num_index] for i in col)
            state = m.building_refusal()
            if batch:
                if length == 0:
                    raise Refusal(IndexError)
                expected = state or ((IndexError,) if bad_index else None)
            else:
                if bad_index:
                    raise Refusal(IndexError)
                expected = state if length else None
            columns = cols
        except Refusal as r:
            expected = r.types
        ok, _ = self.call_method(method, pos, kw, expected)
        return columns if ok else None

    @rule(data=st.data())
    def add_unary_terms(self, data):
        cols = self.array_terms(data, "add_unary_terms", 1, ["i", "e0", "e1"])
        if cols is not None:
            for i, e0, e1 in zip(*cols):
                self.model.add_unary(i, e0, e1)

    @rule(data=st.data())
    def add_pairwise_terms(self, data):
        cols = self.array_terms(data, "add_pairwise_terms", 2,
                                ["i", "j", "e00", "e01", "e10", "e11"])
        if cols is not None:
            for i, j, *e in zip(*cols):
                self.model.add_pairwise(i, j, e)

    @precondition(lambda self: self.model.parallel)
    @rule(data=st.data())
    def add_pairwise_terms_parallel(self, data):
        cols = self.array_terms(data, "add_pairwise_terms_parallel", 2,
                                ["i", "j", "e00", "e01", "e10", "e11"])
        if cols is not None:
            for i, j, *e in zip(*cols):
                self.model.add_pairwise(i, j, e)

    @precondition(lambda self: self.model.n >= 2)
    @rule(data=st.data())
    def add_many_pairwise_terms(self, data):
        """A well-formed batch of up to 40 terms at once, so that the max-flow meets graphs with
        many paths; in the parallel family by either array method."""
        m = self.model
        k = data.draw(st.integers(5, 40), label="terms")
        node = st.integers(0, m.n - 1)
        i, j = (data.draw(st.lists(node, min_size=k, max_size=k), label=name)
                for name in ("i", "j"))
        e = [[m.cap.narrow(v) for v in data.draw(
            st.lists(self.energy_values(INT_ENERGY_EDGES[:4] if not m.cap.floating
                                        else FLOAT_ENERGY_EDGES[:6]),
                     min_size=k, max_size=k), label=name)]
             for name in ("e00", "e01", "e10", "e11")]
        e = [[{"lo": m.cap.lo, "hi": m.cap.hi, "lo+1": m.cap.lo + 1, "hi-1": m.cap.hi - 1}
              .get(v, v) if isinstance(v, str) else v for v in col] for col in e]
        method = "add_pairwise_terms"
        if m.parallel and data.draw(st.booleans(), label="on worker threads"):
            method = "add_pairwise_terms_parallel"
        arrays = [make_array("ndarray", col, m.combo.node_dtype, 0)[0] for col in (i, j)]
        arrays += [make_array("ndarray", col, m.combo.cap_dtype, 0)[0] for col in e]
        ok, _ = self.call_method(method, arrays, {}, m.building_refusal())
        if ok:
            for term in zip(i, j, *e):
                m.add_pairwise(term[0], term[1], term[2:])

    # ---- Settings ----

    @precondition(lambda self: self.model.parallel)
    @rule(data=st.data())
    def set_num_threads(self, data):
        m = self.model
        fault = draw_fault(data, ["style", "n"])
        n = Arg(data.draw(st.sampled_from(BAD_THREADS if fault == "n" else self.thread_counts()),
                          label="n"))
        shape = data.draw(st.sampled_from(BAD_SHAPES), label="shape") \
            if fault == "style" else "one"
        args, kwargs = shape_one(shape, n, "n")
        try:
            if shape != "one":
                raise Refusal(TypeError)
            value, expected = to_unsigned(n.value, 32), None
        except Refusal as r:
            value, expected = None, r.types
        ok, _ = self.call_method("set_num_threads", args, kwargs, expected)
        if ok:
            m.threads = value

    # ---- Solving and queries ----

    def no_argument_call(self, data):
        """The arguments of a method that takes none: usually none, sometimes one (which the
        interpreter refuses). Returns (no arguments, arguments)."""
        extra = data.draw(st.sampled_from([False] * 5 + [True]), label="stray argument")
        return not extra, [Arg(0)] if extra else []

    @rule(data=st.data())
    def solve(self, data):
        m = self.model
        proper, args = self.no_argument_call(data)
        if not proper:
            self.call_method("solve", args, {}, (TypeError,))
            return
        if m.parallel and m.unusable:
            self.call_method("solve", args, {}, (RuntimeError,))
            return
        noop = (m.doubled and not m.failed) if not m.parallel else m.solved
        # A solve may fail only on an energy that the model does not follow exactly.
        expected = None if (m.followed and not m.broken) or noop else (OverflowError,)
        LOG.write("s.solve()")
        try:
            self.solver.solve()
        except Exception as e:  # noqa: BLE001
            assert expected is not None, f"s.solve() raised {e!r}, expected success"
            assert isinstance(e, OverflowError) and str(e).startswith(NO_PROGRESS), repr(e)
            m.broken = True
            m.fresh = False
            # A failed serial solve leaves every label -1.
            m.labels = [None if m.parallel else -1] * m.n
            if m.parallel:
                m.unusable = True
            else:
                m.failed = True
                m.ops.append(("solve", OverflowError))
                if m.nonsubmodular and not m.doubled:
                    m.doubling_unknown = True
            return
        if noop:
            return
        if m.parallel:
            m.solved = True
        else:
            m.failed = False
            m.ops.append(("solve", None))
            if m.nonsubmodular:
                m.doubled = True
                m.doubling_unknown = False
        m.fresh = not m.broken
        m.labels = [None] * m.n
        self.read_labels()
        m.strong = list(m.labels)
        self.full_check()

    @rule(data=st.data())
    def compute_weak_persistencies(self, data):
        m = self.model
        proper, args = self.no_argument_call(data)
        expected = None if proper else (TypeError,)
        if proper and m.parallel and m.unusable:
            expected = (RuntimeError,)
        ok, _ = self.call_method("compute_weak_persistencies", args, {}, expected)
        if ok:
            m.ops.append(("weak",))
            doubled = (m.doubled if not m.parallel else m.solved and m.nonsubmodular)
            if doubled or m.doubling_unknown:
                m.labels = [None if v == -1 else v for v in m.labels]
            self.read_labels()
            self.full_check()

    @rule(data=st.data())
    def get_label(self, data):
        m = self.model
        fault = draw_fault(data, ["style", "i"])
        shape = data.draw(st.sampled_from(BAD_SHAPES), label="shape") \
            if fault == "style" else "one"
        i = self.draw_index(data, "i", fault == "i")
        args, kwargs = shape_one(shape, i, "i")
        try:
            if shape != "one":
                raise Refusal(TypeError)
            k = to_unsigned(i.value, m.node_bits)
            if k >= m.n:
                raise Refusal(IndexError)
            expected = (RuntimeError,) if m.parallel and m.unusable else None
        except Refusal as r:
            k, expected = None, r.types
        ok, label = self.call_method("get_label", args, kwargs, expected)
        if ok:
            assert type(label) is int and label in (-1, 0, 1), label
            if m.labels[k] is not None:
                assert label == m.labels[k], (k, label, m.labels[k])

    @rule(data=st.data())
    def compute_twice_energy(self, data):
        proper, args = self.no_argument_call(data)
        if not proper:
            self.call_method("compute_twice_energy", args, {}, (TypeError,))
        else:
            self.check_energy()

    # ---- Checks ----

    def read_labels(self):
        """Reads every label; a known label must be reported as it is."""
        m = self.model
        got = [self.solver.get_label(k) for k in range(m.n)]
        assert all(type(v) is int and v in (-1, 0, 1) for v in got), got
        for k, (v, known) in enumerate(zip(got, m.labels)):
            assert known is None or v == known, f"label {k} is {v}, expected {known}"
        m.labels = got
        return got

    def check_energy(self):
        m = self.model
        if m.parallel and m.unusable:
            self.attempt("s.compute_twice_energy()", self.solver.compute_twice_energy,
                         (RuntimeError,))
            return
        _, twice = self.attempt("s.compute_twice_energy()", self.solver.compute_twice_energy,
                                None)
        assert type(twice) is (float if m.cap.floating else int), type(twice)
        if m.followed and not m.broken:
            x = [max(v, 0) for v in self.read_labels()]
            expected = 2 * m.energies(x)[0].item()
            assert abs(twice - expected) <= 2 * m.tolerance, \
                f"twice-energy {twice}, expected {expected}"
        return twice

    @invariant()
    def cheap_check(self):
        m = self.model
        if m is None:
            return
        LOG.write("# check: labels, twice-energy, thread count")
        if m.parallel:
            assert self.solver.get_num_threads() == m.threads
        if m.parallel and m.unusable:
            if m.n:
                _, e = self.attempt("s.get_label(0)", lambda: self.solver.get_label(0),
                                    (RuntimeError,))
                assert str(e) == UNUSABLE, repr(e)
            return
        self.read_labels()
        self.check_energy()

    def teardown(self):
        if self.model is not None and not (self.model.parallel and self.model.unusable):
            self.full_check()

    def full_check(self):
        m = self.model
        LOG.write("# check: against a rebuilt serial solver and brute force")
        labels = self.read_labels()
        twice = self.check_energy()
        if m.parallel:
            if m.exact and not m.broken and m.solved:
                r = self.rebuild()
                r.solve()
                strong = [r.get_label(k) for k in range(m.n)]
                assert strong == m.strong, f"strong labels {m.strong}, serial {strong}"
        else:
            r = self.rebuild()
            again = [r.get_label(k) for k in range(m.n)]
            assert again == labels, f"labels {labels}, rebuilt {again}"
            t = r.compute_twice_energy()
            assert t == twice or (t != t and twice != twice), f"twice-energy {twice}, rebuilt {t}"
        if m.fresh and m.followed and m.n <= BRUTE_FORCE_NODES:
            self.check_persistent(labels)

    def rebuild(self):
        """A serial solver of the same Cap and index types, given the successful calls."""
        m = self.model
        r = m.combo.serial_type(*m.ctor)
        for op in m.ops:
            kind = op[0]
            if kind == "node":
                r.add_node(op[1])
            elif kind == "unary":
                r.add_unary_term(*op[1:])
            elif kind == "pair":
                r.add_pairwise_term(*op[1:])
            elif kind == "weak":
                if not m.parallel:
                    r.compute_weak_persistencies()
            elif not m.parallel:  # solve, with the outcome it had
                try:
                    r.solve()
                except OverflowError:
                    assert op[1] is OverflowError, "the rebuilt solver failed to solve"
                else:
                    assert op[1] is None, "the rebuilt solver solved"
        return r

    def check_persistent(self, labels):
        """Overwriting any labelling with the solver's labels where it gave one never raises E
        (beyond the rounding tolerance); without non-submodular terms every node is labelled, at
        the minimum."""
        m = self.model
        tol = m.tolerance
        lab = np.array(labels, dtype=np.int64)
        y = (np.arange(2**m.n)[:, None] >> np.arange(m.n)) & 1
        fused = np.where(lab >= 0, lab, y)
        energies = m.energies(y)
        assert np.all(m.energies(fused) <= energies + tol), f"labels {labels} are not persistent"
        if m.strong is not None:
            kept = [s == v for s, v in zip(m.strong, labels) if s != -1]
            assert all(kept), f"labels {labels} lost some of {m.strong}"
        if not m.nonsubmodular:
            assert np.all(lab >= 0), labels
            assert m.energies(lab)[0] <= energies.min() + tol, labels


def names(types):
    return " or ".join("success" if t is None else t.__name__ for t in types)


def main():
    faulthandler.enable()
    default = {"address": 60, "thread": 150}.get(SANITIZER, 200)
    examples = int(os.environ.get("TAVIK_FUZZ_EXAMPLES", default))
    steps = int(os.environ.get("TAVIK_FUZZ_STEPS", 40))
    randomized = os.environ.get("TAVIK_FUZZ_RANDOM") == "1"
    print(f"fuzzing {examples} examples of up to {steps} calls"
          f"{' (random search)' if randomized else ''}", flush=True)
    run_state_machine_as_test(SolverMachine, settings=settings(
        max_examples=examples, stateful_step_count=steps, deadline=None,
        derandomize=not randomized, database=None, suppress_health_check=list(HealthCheck)))
    print("no failure", flush=True)


if __name__ == "__main__":
    sys.exit(main())
