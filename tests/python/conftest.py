import sys
from pathlib import Path

import pytest

# The local fakes live in tests/fakes, shared with the benchmarks and the demo.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from fakes.fixtures import *  # noqa: E402,F401,F403 - the fakes' fixtures


@pytest.fixture(scope="session")
def kit():
    """The test-only module that exposes the binding kit's converters and error translation."""
    import _zz_testkit

    return _zz_testkit
