"""The stateful fuzz of fuzz_solvers.py, in a child process: a crash fails this test with the
calls that led to it instead of ending the test run.

The child searches a fixed set of sequences (the same on every run); its settings come from the
environment (see fuzz_solvers.py), for example a longer random search:
    TAVIK_FUZZ_EXAMPLES=5000 TAVIK_FUZZ_RANDOM=1 make python-test
"""
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
TIMEOUT = 1200  # seconds: far beyond the default search, which takes about a minute


def describe(returncode):
    if returncode < 0:
        return f"killed by {signal.Signals(-returncode).name}"
    return f"exit status {returncode}"


def test_stateful_fuzz(tmp_path):
    log = tmp_path / "calls.txt"
    env = dict(os.environ, TAVIK_FUZZ_LOG=str(log), PYTHONFAULTHANDLER="1")
    try:
        r = subprocess.run([sys.executable, str(HERE / "fuzz_solvers.py")], cwd=HERE, env=env,
                           capture_output=True, text=True, timeout=TIMEOUT)
        outcome, stdout, stderr = r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired as e:
        outcome = f"no end after {TIMEOUT} s"
        stdout, stderr = e.stdout or "", e.stderr or ""
    if outcome != 0:
        calls = log.read_text() if log.exists() else "(none)"
        pytest.fail(f"fuzz child: {describe(outcome) if isinstance(outcome, int) else outcome}\n"
                    f"--- its output\n{_text(stdout)}\n--- its errors\n{_text(stderr)}\n"
                    f"--- the calls of its last example\n{calls}", pytrace=False)


def _text(s):
    return s.decode(errors="replace") if isinstance(s, bytes) else s
