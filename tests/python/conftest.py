import sys
from pathlib import Path

import pytest

# Both native modules are loaded before any test runs. Under GCC's ThreadSanitizer the symbolizer
# (libbacktrace) reads the modules loaded at its first use and never the ones opened after it: a
# module imported by a later test would have its frames reported as bare addresses, which no
# suppression can match.
import zezoruzi  # noqa: F401
import _zz_testkit

# The local fakes live in tests/fakes, shared with the benchmarks and the demo.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from fakes.fixtures import *  # noqa: E402,F401,F403 - the fakes' fixtures


@pytest.fixture(scope="session")
def kit():
    """The test-only module that exposes the binding kit's converters and error translation."""
    return _zz_testkit
