import pytest


@pytest.fixture(scope="session")
def kit():
    """The test-only module that exposes the binding kit's converters and error translation."""
    import _zz_testkit

    return _zz_testkit
