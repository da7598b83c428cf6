"""Argument binding and conversion, through the test-only kit module and the real classes."""
import pathlib

import pytest

import zezoruzi

MISSING_AND_SURPLUS = [
    (lambda k: k.one(), "one() missing 1 required positional argument: 'a'"),
    (lambda k: k.two(), "two() missing 2 required positional arguments: 'a' and 'b'"),
    (lambda k: k.two(b="x"), "two() missing 1 required positional argument: 'a'"),
    (lambda k: k.keywords("a"), "keywords() missing 3 required keyword arguments: 'b', 'c', and 'd'"),
    (lambda k: k.keywords("a", b="b", d="d"), "keywords() missing 1 required keyword argument: 'c'"),
    (lambda k: k.one("a", "b"), "one() takes 1 positional arguments but 2 were given"),
    (lambda k: k.keywords("a", "b"), "keywords() takes 1 positional arguments but 2 were given"),
    (lambda k: k.shell(True), "shell() takes 0 positional arguments but 1 was given"),
    (lambda k: k.three_optional("a", "b", "c", "d"),
     "three_optional() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda k: k.two("x", a="y"), "two() got multiple values for argument 'a'"),
    (lambda k: k.one(a="x", z=1), "one() got an unexpected keyword argument 'z'"),
    (lambda k: k.one(**{"a": "x", "a b": 1}), "one() got an unexpected keyword argument 'a b'"),
    (lambda k: zezoruzi.Region.parse(), "Region.parse() missing 1 required positional argument: 'name'"),
    (lambda k: zezoruzi.Region.parse("a", "b"), "Region.parse() takes 1 positional arguments but 2 were given"),
    (lambda k: zezoruzi.Region.unlisted(nome="x"), "Region.unlisted() got an unexpected keyword argument 'nome'"),
]


@pytest.mark.parametrize("call,text", MISSING_AND_SURPLUS)
def test_binding_refusals(kit, call, text):
    with pytest.raises(TypeError) as caught:
        call(kit)
    assert str(caught.value) == text


def test_binding_accepts_positional_keyword_and_defaults(kit):
    assert kit.three_optional("a") == ["a", None, None]
    assert kit.three_optional("a", c="c") == ["a", None, "c"]
    assert kit.three_optional(c="c", a="a", b=None) == ["a", None, "c"]
    assert kit.keywords("a", d="d", c="c", b="b") == ["a", "b", "c", "d", None]


# (function name, argument, accepted value or exception class, exact message or None)
CONVERSIONS = [
    ("text", "h\u00e9", "h\u00e9", None),
    ("text", 5, TypeError, "'int' object is not an instance of 'str'"),
    ("text", None, TypeError, "'None' is not an instance of 'str'"),
    ("text", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
    ("text", "\ud800", UnicodeEncodeError, None),
    ("real", 3, 3.0, None),
    ("real", 2.5, 2.5, None),
    ("real", "1", TypeError, None),
    ("real", None, TypeError, None),
    ("flag", True, True, None),
    ("flag", False, False, None),
    ("flag", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("flag", 0, TypeError, "'int' object is not an instance of 'bool'"),
    ("flag", None, TypeError, "'None' is not an instance of 'bool'"),
    ("u16", 65535, 65535, None),
    ("u16", 70000, OverflowError, "out of range integral type conversion attempted"),
    ("u16", -1, OverflowError, "out of range integral type conversion attempted"),
    ("u16", 2**70, OverflowError, None),
    ("u16", "5", TypeError, None),
    ("u16", 5.0, TypeError, None),
    ("u32", 2**32 - 1, 2**32 - 1, None),
    ("u32", 2**32, OverflowError, "out of range integral type conversion attempted"),
    ("u64", 2**64 - 1, 2**64 - 1, None),
    ("u64", -1, OverflowError, None),
    ("u64", 2**64, OverflowError, None),
    ("bytes_view", b"\x00ab", b"\x00ab", None),
    ("bytes_view", bytearray(b"ab"), TypeError, "'bytearray' object is not an instance of 'bytes'"),
    ("bytes_view", memoryview(b"ab"), TypeError, "'memoryview' object is not an instance of 'bytes'"),
    ("bytes_view", "ab", TypeError, "'str' object is not an instance of 'bytes'"),
    ("byte_string", b"ab", b"ab", None),
    ("byte_string", bytearray(b"ab"), b"ab", None),
    ("byte_string", [0, 255], b"\x00\xff", None),
    ("byte_string", [256], OverflowError, None),
    ("byte_string", "ab", TypeError, None),
    ("byte_string", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("text_list", ["a", "b"], ["a", "b"], None),
    ("text_list", ("a",), ["a"], None),
    ("text_list", "ab", TypeError, None),
    ("text_list", {"a"}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ("text_list", (x for x in "a"), TypeError, "'generator' object is not an instance of 'Sequence'"),
    ("text_list", ["a", 1], TypeError, "'int' object is not an instance of 'str'"),
    ("text_map", {"a": "b"}, {"a": "b"}, None),
    ("text_map", [("a", "b")], TypeError, "'list' object is not an instance of 'dict'"),
    ("text_map", {"a": 1}, TypeError, "'int' object is not an instance of 'str'"),
    ("text_map", {1: "a"}, TypeError, "'int' object is not an instance of 'str'"),
    ("path", "/tmp/x", "/tmp/x", None),
    ("path", b"/tmp/y", "/tmp/y", None),
    ("path", pathlib.Path("/tmp/z"), "/tmp/z", None),
    ("path", 5, TypeError, None),
    ("optional_text", None, None, None),
    ("optional_text", "x", "x", None),
    ("defaulted_flag", None, TypeError, "'None' is not an instance of 'bool'"),
]


@pytest.mark.parametrize("fn,arg,expected,message", CONVERSIONS)
def test_converters(kit, fn, arg, expected, message):
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected) as caught:
            getattr(kit, fn)(arg)
        if message is not None:
            assert str(caught.value) == message
        param = "value"
        assert caught.value.__notes__ == [f"while processing '{param}'"]
    else:
        assert getattr(kit, fn)(arg) == expected


def test_numpy_bool_is_a_bool(kit):
    numpy = pytest.importorskip("numpy")
    assert kit.flag(numpy.bool_(True)) is True
    assert kit.flag(numpy.bool_(False)) is False
    with pytest.raises(TypeError):
        kit.flag(numpy.int64(1))


def test_left_out_arguments_take_their_absent_values(kit):
    assert kit.optional_text() is None
    assert kit.defaulted_flag() == "absent"
    assert kit.wait_for_terminated() == ("Flag", False)
    assert kit.shell() == ("Flag", False)
    assert kit.principal() is None
    assert kit.seconds() is None


def test_left_out_arguments_take_the_literal_defaults_of_the_signature(kit):
    assert kit.literal_defaults() == (3, 2.5, "x, y", True, 7)
    assert kit.literal_defaults(4, ratio=0.5, text="z", flag=False, limit=None) == (4, 0.5, "z", False, None)
    assert kit.literal_defaults.__text_signature__ == "(count=3, *, ratio=2.5, text='x, y', flag=True, limit=7)"
    with pytest.raises(TypeError, match="must be real number, not NoneType"):
        kit.literal_defaults(ratio=None)


ENUMS = [
    ("command", ["ls", "-l"], ("Argv", ["ls", "-l"])),
    ("command", ("ls",), ("Argv", ["ls"])),
    ("command", "ls -l", ("One", "ls -l")),
    ("principal", 0, ("Id", 0)),
    ("principal", "root", ("Name", "root")),
    ("principal", None, None),
]


@pytest.mark.parametrize("fn,arg,expected", ENUMS)
def test_enum_alternatives_in_order(kit, fn, arg, expected):
    assert getattr(kit, fn)(arg) == expected


@pytest.mark.parametrize("arg,expected", [(True, ("Flag", True)), (300, ("Seconds", 300.0)),
                                          (1.5, ("Seconds", 1.5))])
def test_wait_for_terminated(kit, arg, expected):
    assert kit.wait_for_terminated(wait_for_terminated=arg) == expected


@pytest.mark.parametrize("arg,expected", [(True, ("Flag", True)), ("bash", ("Named", "bash"))])
def test_shell(kit, arg, expected):
    assert kit.shell(shell=arg) == expected


def test_enum_failure_lists_every_alternative(kit):
    with pytest.raises(TypeError) as caught:
        kit.command(5)
    assert str(caught.value) == (
        "failed to extract enum Command ('Argv | One')\n"
        "- variant Argv (Argv): TypeError: failed to extract field Command::Argv.0, caused by "
        "TypeError: 'int' object is not an instance of 'Sequence'\n"
        "- variant One (One): TypeError: failed to extract field Command::One.0, caused by "
        "TypeError: 'int' object is not an instance of 'str'"
    )
    assert caught.value.__notes__ == ["while processing 'command'"]


@pytest.mark.parametrize("fn,kwargs,first_line", [
    ("shell", {"shell": None}, "failed to extract enum ShellArg ('Flag | Named')"),
    ("wait_for_terminated", {"wait_for_terminated": None},
     "failed to extract enum WaitForTerminated ('Flag | Seconds')"),
    ("principal", {"user": -1}, "failed to extract enum Principal ('Id | Name')"),
])
def test_enum_refusals(kit, fn, kwargs, first_line):
    with pytest.raises(TypeError) as caught:
        getattr(kit, fn)(**kwargs)
    assert str(caught.value).splitlines()[0] == first_line


def test_seconds(kit):
    assert kit.seconds(1.5) == (1, 500_000_000)
    assert kit.seconds(0) == (0, 0)
    for bad, shown in [(-1.0, "-1.0"), (float("nan"), "NaN"), (float("inf"), "inf"), (1e20, "1e20")]:
        with pytest.raises(kit.InvalidArgError) as caught:
            kit.seconds(bad)
        assert str(caught.value) == (
            f"{shown} seconds is not a duration: it must be finite, non-negative and below 2^64")
