import builtins

import pytest

import zezoruzi

# (kind value, class name, code)
KINDS = [
    (0, "UnexpectedError", "ERR_UNEXPECTED"),
    (1, "InvalidArgError", "ERR_INVALID_ARG"),
    (2, "RetryableError", "ERR_RETRYABLE"),
    (3, "CredentialsError", "ERR_CREDENTIALS"),
    (4, "ProtocolError", "ERR_PROTOCOL"),
    (5, "BuildWedgedError", "ERR_BUILD_WEDGED"),
    (6, "LaunchDiedError", "ERR_LAUNCH_DIED"),
    (7, "WindowClosedError", "ERR_WINDOW_CLOSED"),
    (8, "PlatformError", "ERR_PLATFORM"),
    (9, "TimeoutError", "ERR_TIMEOUT"),
    (10, "InterruptedError", "ERR_INTERRUPTED"),
    (11, "PreconditionError", "ERR_PRECONDITION"),
    (12, "ExecFailedError", "ERR_EXEC_FAILED"),
]

# (wire kind value, name, class the implied kind raises)
WIRE_KINDS = [
    (0, "Unauthorized", "CredentialsError"),
    (2, "NotFound", "ProtocolError"),
    (7, "NotBootstrapped", "RetryableError"),
    (9, "InsufficientStorage", "PlatformError"),
    (10, "Transport", "RetryableError"),
    (12, "ExecTimeout", "TimeoutError"),
    (13, "OutputGap", "PlatformError"),
]


@pytest.mark.parametrize("value,name,code", KINDS)
def test_each_kind_raises_its_class_with_attributes(kit, value, name, code):
    with pytest.raises(getattr(kit, name)) as caught:
        kit.fail_with(value, None, f"message of {name}")
    exc = caught.value
    assert type(exc).__name__ == name
    assert type(exc).__module__ == "zezoruzi"
    assert isinstance(exc, kit.KestrunError) and isinstance(exc, Exception)
    assert str(exc) == f"message of {name}"
    assert exc.args == (f"message of {name}",)
    assert exc.code == code and exc.kind == code
    assert exc.wire_kind is None
    assert exc.retryable is (value == 2)
    assert exc.__cause__ is None  # the native cause never reaches Python


@pytest.mark.parametrize("value,name,cls", WIRE_KINDS)
def test_wire_kinds_carry_their_name_and_implied_class(kit, value, name, cls):
    with pytest.raises(getattr(kit, cls)) as caught:
        kit.fail_with(0, value, "m")
    assert caught.value.wire_kind == name
    assert caught.value.retryable is (cls == "RetryableError")


def test_empty_message(kit):
    with pytest.raises(kit.UnexpectedError) as caught:
        kit.fail_with(0, None, "")
    assert str(caught.value) == ""


def test_a_message_that_is_not_utf8_still_raises_its_kind(kit):
    with pytest.raises(kit.InvalidArgError) as caught:
        kit.fail_with_bytes(1, b"could not read /tmp/caf\xe9")
    assert str(caught.value) == "could not read /tmp/caf\ufffd"
    assert caught.value.code == "ERR_INVALID_ARG"


def test_module_exceptions_are_a_hierarchy_of_their_own():
    assert zezoruzi.KestrunError.__bases__ == (Exception,)
    for _, name, _ in KINDS:
        cls = getattr(zezoruzi, name)
        assert cls.__bases__ == (zezoruzi.KestrunError,)
        assert cls.__qualname__ == name and cls.__module__ == "zezoruzi"
    assert not issubclass(zezoruzi.TimeoutError, builtins.TimeoutError)
    assert not issubclass(zezoruzi.InterruptedError, builtins.InterruptedError)


def test_docstrings_name_their_code():
    assert zezoruzi.KestrunError.__doc__.startswith("Base of every exception this library raises.")
    assert zezoruzi.RetryableError.__doc__ == "ERR_RETRYABLE \u2014 transient. Run the identical request again."
    for _, name, code in KINDS:
        assert getattr(zezoruzi, name).__doc__.startswith(code + " \u2014 ")


def test_panic_is_not_an_exception(kit):
    with pytest.raises(BaseException) as caught:
        try:
            kit.panic_with("invariant broken: x")
        except Exception:  # noqa: BLE001 - the point is that this does not catch it
            pytest.fail("a panic was caught as an Exception")
    assert str(caught.value) == "invariant broken: x"
    assert type(caught.value).__bases__ == (BaseException,)
    assert not hasattr(zezoruzi, type(caught.value).__name__)


def test_a_panic_whose_text_is_not_utf8_is_still_the_panic_exception(kit):
    with pytest.raises(BaseException) as caught:
        kit.panic_with_bytes(b"broken at /tmp/caf\xe9")
    assert not isinstance(caught.value, Exception)
    assert str(caught.value) == "broken at /tmp/caf\ufffd"


def test_panic_without_text_has_a_fixed_message(kit):
    with pytest.raises(BaseException) as caught:
        kit.panic_with()
    assert "panicked" in str(caught.value)
