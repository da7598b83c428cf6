import signal
import sys
from pathlib import Path

import pytest

# Both native modules are loaded before any test runs. Under GCC's ThreadSanitizer the symbolizer
# (libbacktrace) reads the modules loaded at its first use and never the ones opened after it: a
# module imported by a later test would have its frames reported as bare addresses, which no
# suppression can match.
import zezoruzi  # noqa: F401
import _zz_testkit

# A test run started in the background of a non-interactive shell inherits SIGINT ignored, and so
# would every program it starts, where the interrupt tests send Ctrl-C and expect Python's own
# handler. A caught signal is reset to its default on exec, so with a handler here the programs
# start as from a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The local fakes live in tests/fakes, shared with the benchmarks and the demo.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from fakes.fixtures import *  # noqa: E402,F401,F403 - the fakes' fixtures


@pytest.fixture(scope="session")
def kit():
    """The test-only module that exposes the binding kit's converters and error translation."""
    return _zz_testkit
