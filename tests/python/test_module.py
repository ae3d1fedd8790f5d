"""Import of tavik._tavik: registered types and their order, module attributes, re-import, the
version check, the one-interpreter rule and a failing start-up."""
import ctypes
import importlib
import subprocess
import sys
import textwrap

import pytest

import tavik
import tavik._tavik as _tavik
from conftest import COMBOS, SANITIZER


def run_python(code, *flags):
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60)


def test_types_are_registered_in_order():
    names = [k for k, v in vars(_tavik).items() if isinstance(v, type)]
    assert names == [c.name for c in COMBOS]
    for c in COMBOS:
        t = getattr(_tavik, c.name)
        assert (t.__module__, t.__name__, t.__qualname__) == ("tavik._tavik", c.name, c.name)
        assert t.__doc__ is None


def test_module_has_no_functions_and_an_empty_test_dict():
    assert _tavik.__test__ == {} and type(_tavik.__test__) is dict
    public = {k: v for k, v in vars(_tavik).items() if not k.startswith("__")}
    assert all(isinstance(v, type) for v in public.values())
    assert _tavik.__name__ == "tavik._tavik"
    assert _tavik.__package__ == "tavik"
    assert _tavik.__file__ == _tavik.__spec__.origin


def test_package_exposes_every_type():
    assert tavik.__all__ == [c.name for c in COMBOS]
    for c in COMBOS:
        assert getattr(tavik, c.name) is getattr(_tavik, c.name)


def module_state(module):
    get_state = ctypes.pythonapi.PyModule_GetState
    get_state.restype, get_state.argtypes = ctypes.c_void_p, [ctypes.py_object]
    return get_state(module)


def test_reimport_gives_the_same_module_and_types():
    types_before = {c.name: getattr(_tavik, c.name) for c in COMBOS}
    state = module_state(_tavik)
    del sys.modules["tavik._tavik"]
    try:
        again = importlib.import_module("tavik._tavik")
    finally:
        sys.modules["tavik._tavik"] = _tavik
    assert again is _tavik
    for name, t in types_before.items():
        assert getattr(again, name) is t
    # When the create step returns a module that exists, the interpreter forgets the (empty)
    # state that the module's first exec step allocated and allocates another: the one
    # allocation that LeakSanitizer is told to ignore.
    if SANITIZER == "address" and module_state(again) != state:
        ctypes.CDLL(None).__lsan_ignore_object(ctypes.c_void_p(state))


def test_import_with_warnings_as_errors():
    r = run_python("import tavik._tavik", "-W", "error")
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""


def test_subinterpreter_import_is_refused():
    si = pytest.importorskip("_xxsubinterpreters")
    interp = si.create()
    try:
        code = f"import sys\nsys.path[:] = {sys.path!r}\nimport tavik._tavik\n"
        with pytest.raises(si.RunFailedError) as info:
            si.run_string(interp, code)
    finally:
        si.destroy(interp)
    assert str(info.value) == (
        "<class 'ImportError'>: Interpreter change detected - this module can only be "
        "loaded into one interpreter per process.")
    # The main interpreter's module is untouched.
    assert tavik.QpboCapInt32ArcIdxUInt32NodeIdxUInt32().add_node(2) == 0


def test_failed_start_up_reports_the_missing_builtin_and_can_be_retried():
    r = run_python("""
        import builtins, sys, traceback
        saved = builtins.Ellipsis
        del builtins.Ellipsis
        try:
            import tavik._tavik
        except NameError as e:
            print("error:", e)
            print("entry:", traceback.extract_tb(e.__traceback__)[-1].name)
        builtins.Ellipsis = saved
        for name in ("tavik", "tavik._tavik"):
            sys.modules.pop(name, None)
        import tavik
        print("types:", len(tavik.__all__))
        s = tavik.QpboCapFloat64ArcIdxUInt64NodeIdxUInt64(2)
        print("first:", s.add_node(3))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "error: name 'Ellipsis' is not defined",
        "entry: init tavik._tavik",
        f"types: {len(COMBOS)}",
        "first: 0",
    ]
