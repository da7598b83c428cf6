"""The cost group as a surface: registration, signatures, docstrings, argument binding and the
absent-value rules of its functions."""
import inspect

import pytest

import zezoruzi as z
from zezoruzi import InvalidArgError

CLASSES = ["Amount", "BudgetVerdict", "CostReport", "Duration", "EstimatedUsd", "LineItem", "RateTable",
           "ResidencyComparison", "SizeClass", "Total", "Unpriced"]
FUNCTIONS = ["build_unpriced_reason", "check_budget", "compare_residency", "cost_constants", "estimate_run",
             "run_report"]
DEFAULT = z.SizeClass.default_class()
CREDIT = ", and a negative one would silently produce a credit on the report"


def one_line(text):
    return " ".join(text.split())


def test_cost_group_is_registered_in_order_between_control_and_exec():
    names = z.__all__
    start = names.index("Amount")
    assert names[start - 1] == "core_version"
    assert names[start:start + 17] == CLASSES + FUNCTIONS
    assert names[start + 17:start + 38] == [
        "ExecStream", "ExecHandle", "ExecResult", "Exit", "Gap", "OutputChunk", "StdinAck",
        "BuildHookTimeout", "RunHookTimeout", "KeepAwake", "KeepAwakeReport", "NameRecord", "NameRegistry",
        "PreflightCheck", "PreflightReport", "preflight", "preflight_async", "ByteStream", "ExecProcess", "OutputGap",
        "ProvisionedRidivo"]


@pytest.mark.parametrize("callable_, signature", [
    (z.run_report, "(size, *, running=None, suspended=None, image_build=None, image_gb=None, image_retained=None, "
                   "suspend_resume_cycles=..., snapshot_gb=None, launched=None, label=None, rates=None)"),
    (z.estimate_run, "(size, *, running_seconds=0.0, suspended_seconds=0.0, image_gb=None, "
                     "image_retained_seconds=None, suspend_resume_cycles=..., snapshot_gb=None, launched=None, "
                     "label=None, rates=None)"),
    (z.compare_residency, "(size, hold_seconds, cycles=..., *, rates=None)"),
    (z.check_budget, "(report, max_usd, on_breach)"),
    (z.cost_constants, "()"),
    (z.build_unpriced_reason, "()"),
    (z.Duration.measured, "(seconds)"),
    (z.SizeClass.from_request, "(cpus=None, memory_mib=None)"),
    (z.SizeClass.from_baseline_mib, "(mib)"),
    (z.CostReport.by_phase, "($self, phase)"),
    (z.RateTable.age_days, "($self)"),
    (z.ResidencyComparison.break_even_seconds_float, "($self)"),
])
def test_text_signatures(callable_, signature):
    assert callable_.__text_signature__ == signature
    inspect.signature(callable_)  # the interpreter can read every one of them


@pytest.mark.parametrize("item, sentence", [
    (z.run_report, "Per-phase attribution for one sandbox's lifecycle."),
    (z.estimate_run, "What a plan will cost, before spending anything (COST-10)."),
    (z.compare_residency, "The warm-pool argument, with its own counter-argument attached."),
    (z.check_budget, "Judges `report`'s total against a ceiling of `max_usd` (a decimal string, such as "
                     "`\"1.50\"`), with `on_breach` (`\"warn\"` or `\"abort\"`) saying what a breach does."),
    (z.cost_constants, "The documented facts a caller may want to assert on, as strings and flags."),
    (z.build_unpriced_reason, "Why the image build has no price, as the reason that lands on the line item."),
    (z.Duration, "Seconds, plus how we know them."),
    (z.LineItem, "One phase's one billing line: what was consumed, and what that costs."),
    (z.Unpriced, "A quantity we can measure but cannot price, because no rate is published."),
    (z.RateTable, "The pinned rate table, and everything it says about itself."),
    (z.SizeClass, "One of the five documented size classes."),
    (z.CostReport, "Per-phase attribution for one sandbox, measured or projected."),
    (z.EstimatedUsd, "Dollars derived from published rates. Not the bill."),
    (z.BudgetVerdict, "A report's total judged against a budget: core's `Budget::check`, the verdict "
                      "`kestrun cost --max-cost` renders."),
    (z.ResidencyComparison, "Running versus suspended for the same VM over the same wall time."),
    (z.Total, "A report's total, which is a lower bound whenever anything is unpriced."),
    (z.Amount, "What a line item's cost can be: an estimate, or unpriced."),
])
def test_docstrings_open_with_their_sentence(item, sentence):
    assert one_line(item.__doc__).startswith(sentence)


def test_every_member_has_a_docstring():
    for name in CLASSES:
        cls = getattr(z, name)
        for attr, member in vars(cls).items():
            if not attr.startswith("__"):
                assert member.__doc__, f"{name}.{attr}"


@pytest.mark.parametrize("name", CLASSES)
def test_classes_have_no_constructor_and_no_subclasses(name):
    cls = getattr(z, name)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__module__ == "zezoruzi"


def test_cost_constants():
    constants = z.cost_constants()
    assert list(constants) == ["secondsPerMonth", "hoursPerMonth", "staleAfterDays", "minimumRetentionSeconds",
                               "provenances", "phases", "billingLines", "sizeClasses"]
    assert constants["secondsPerMonth"] == "2628000" and constants["hoursPerMonth"] == "730"
    assert constants["staleAfterDays"] == 90
    assert constants["minimumRetentionSeconds"] == 604800.0
    assert isinstance(constants["minimumRetentionSeconds"], float)
    assert constants["provenances"] == ["measured", "projected"]
    assert constants["phases"] == ["image-build", "image-storage", "launch", "running", "suspended", "suspend",
                                   "resume"]
    assert constants["billingLines"] == ["vcpu", "memory", "snapshot-storage", "snapshot-read", "snapshot-write"]
    assert constants["sizeClasses"] == {s.baseline_mib: s.describe() for s in z.SizeClass.all()}
    assert list(constants["sizeClasses"]) == [512, 1024, 2048, 4096, 8192]
    assert z.cost_constants() is not constants


def test_build_unpriced_reason():
    assert z.build_unpriced_reason() == (
        "AWS does not publish whether the server-side image build is billed as compute; the build runs a real "
        "ZizorIR, so treating it as free would understate the run")


def phases_of(report):
    return [(item.phase, item.line) for item in report.items]


RUNNING = [("running", "vcpu"), ("running", "memory")]
LAUNCH = [("launch", "snapshot-read")]


@pytest.mark.parametrize("kwargs, phases", [
    ({}, []),
    ({"running_seconds": 0}, []),
    ({"running_seconds": -0.0}, []),
    ({"running_seconds": 3600}, LAUNCH + RUNNING),
    ({"running_seconds": 3600, "launched": False}, RUNNING),
    ({"suspended_seconds": 3600.0}, [("suspended", "snapshot-storage")]),
    ({"suspended_seconds": 3600.0, "launched": True}, LAUNCH + [("suspended", "snapshot-storage")]),
    ({"image_gb": None, "image_retained_seconds": None, "snapshot_gb": None, "launched": None, "label": None,
      "rates": None}, []),
    ({"image_gb": 0.0}, [("image-build", None), ("image-storage", "snapshot-storage")]),
    ({"image_gb": 3.0}, [("image-build", None), ("image-storage", "snapshot-storage")] + LAUNCH),
    ({"suspend_resume_cycles": 2}, [("suspend", "snapshot-write"), ("resume", "snapshot-read")]),
])
def test_estimate_run_phases_follow_the_absent_value_rules(kwargs, phases):
    report = z.estimate_run(DEFAULT, **kwargs)
    assert phases_of(report) == phases
    assert report.label == "estimate"
    assert all(item.duration is None or item.duration.provenance == "projected" for item in report.items)


@pytest.mark.parametrize("kwargs, phases", [
    ({}, []),
    ({"running": z.Duration.measured(0)}, RUNNING),
    ({"running": z.Duration.measured(60)}, LAUNCH + RUNNING),
    ({"running": z.Duration.measured(60), "launched": False}, RUNNING),
    ({"image_gb": 0.0}, [("image-build", None), ("image-storage", "snapshot-storage")]),
    ({"image_gb": 1.0}, [("image-build", None), ("image-storage", "snapshot-storage")] + LAUNCH),
    ({"suspended": z.Duration.measured(10)}, [("suspended", "snapshot-storage")]),
    ({"suspend_resume_cycles": 1}, [("suspend", "snapshot-write"), ("resume", "snapshot-read")]),
])
def test_run_report_phases_follow_the_absent_value_rules(kwargs, phases):
    report = z.run_report(DEFAULT, **kwargs)
    assert phases_of(report) == phases
    assert report.label == "run"


def test_image_retained_seconds_zero_is_a_hold_billed_for_the_minimum_retention():
    storage = z.estimate_run(DEFAULT, image_gb=3.0, image_retained_seconds=0.0).by_phase("image-storage")[0]
    assert str(storage.duration) == "0s (projected)"
    assert storage.note == "3 GB held 0s (projected); billed 7-day minimum retention (604800s) instead"


def test_compare_residency_cycles_default_to_one():
    assert z.compare_residency(DEFAULT, 3600.0).cycles == 1
    assert z.compare_residency(DEFAULT, 3600.0, 0).cycles == 0
    assert z.compare_residency(DEFAULT, hold_seconds=3600, cycles=4).cycles == 4


def test_rates_argument_accepts_a_table_copy():
    rates = z.RateTable.pinned()
    with_table = z.estimate_run(DEFAULT, running_seconds=3600, rates=rates)
    assert with_table.to_dict() == z.estimate_run(DEFAULT, running_seconds=3600).to_dict()
    assert z.compare_residency(DEFAULT, 3600.0, rates=rates).ratio == z.compare_residency(DEFAULT, 3600.0).ratio


@pytest.mark.parametrize("call, kind, message", [
    (lambda: z.estimate_run(DEFAULT, running_seconds=-1.0), InvalidArgError,
     "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64" + CREDIT),
    (lambda: z.estimate_run(DEFAULT, running_seconds=float("nan")), InvalidArgError,
     "NaN seconds is not a duration: it must be finite, non-negative and below 2^64" + CREDIT),
    (lambda: z.estimate_run(DEFAULT, running_seconds=-1.0, suspended_seconds=-2.0), InvalidArgError,
     "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64" + CREDIT),
    (lambda: z.estimate_run(DEFAULT, suspended_seconds=float("inf"), image_retained_seconds=-3.0), InvalidArgError,
     "inf seconds is not a duration: it must be finite, non-negative and below 2^64" + CREDIT),
    (lambda: z.estimate_run(DEFAULT, image_retained_seconds=-3.0), InvalidArgError,
     "-3.0 seconds is not a duration: it must be finite, non-negative and below 2^64" + CREDIT),
    (lambda: z.compare_residency(DEFAULT, -1.0), InvalidArgError,
     "-1.0 seconds is not a duration: it must be finite, non-negative and below 2^64" + CREDIT),
    (lambda: z.estimate_run(DEFAULT, snapshot_gb=-0.5), InvalidArgError,
     "-0.5 GB is not a quantity that can be priced: a size must be finite and non-negative, and a negative one "
     "would render as a credit on the report"),
    (lambda: z.run_report(DEFAULT, image_gb=float("nan"), snapshot_gb=-1.0), InvalidArgError,
     "-1 GB is not a quantity that can be priced: a size must be finite and non-negative, and a negative one "
     "would render as a credit on the report"),
    (lambda: z.run_report(DEFAULT, image_gb=float("inf")), InvalidArgError,
     "inf GB is not a quantity that can be priced: a size must be finite and non-negative, and a negative one "
     "would render as a credit on the report"),
    (lambda: z.run_report(DEFAULT, image_gb=1e300), InvalidArgError,
     "1" + "0" * 300 + " GB cannot be represented exactly in decimal, and money arithmetic here is decimal end "
     "to end so that a figure can be reconciled against the rate table"),
    (lambda: z.estimate_run(DEFAULT, running_seconds=None), TypeError, "must be real number, not NoneType"),
    (lambda: z.estimate_run(DEFAULT, suspend_resume_cycles=None), TypeError, None),
    (lambda: z.compare_residency(DEFAULT, 3600.0, None), TypeError, None),
    (lambda: z.estimate_run(DEFAULT, suspend_resume_cycles=-1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: z.run_report(DEFAULT, suspend_resume_cycles=2 ** 32), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: z.estimate_run(DEFAULT, launched=1), TypeError, "'int' object is not an instance of 'bool'"),
    (lambda: z.run_report(None), TypeError, "'None' is not an instance of 'SizeClass'"),
    (lambda: z.run_report(DEFAULT, running=3600.0), TypeError, "'float' object is not an instance of 'Duration'"),
    (lambda: z.run_report(DEFAULT, rates="pinned"), TypeError, "'str' object is not an instance of 'RateTable'"),
    (lambda: z.estimate_run(DEFAULT, label=5), TypeError, "'int' object is not an instance of 'str'"),
    (lambda: z.check_budget(DEFAULT, "1", "warn"), TypeError,
     "'SizeClass' object is not an instance of 'CostReport'"),
    (lambda: z.estimate_run(DEFAULT, 3600.0), TypeError,
     "estimate_run() takes 1 positional arguments but 2 were given"),
    (lambda: z.compare_residency(DEFAULT, 1.0, 1, z.RateTable.pinned()), TypeError,
     "compare_residency() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: z.check_budget(z.run_report(DEFAULT), "1.00"), TypeError,
     "check_budget() missing 1 required positional argument: 'on_breach'"),
    (lambda: z.run_report(DEFAULT, runing=z.Duration.measured(1)), TypeError,
     "run_report() got an unexpected keyword argument 'runing'"),
    (lambda: z.compare_residency(DEFAULT, 1.0, hold_seconds=2.0), TypeError,
     "compare_residency() got multiple values for argument 'hold_seconds'"),
])
def test_refusals(call, kind, message):
    with pytest.raises(kind) as caught:
        call()
    assert type(caught.value) is kind
    if message is not None:
        assert str(caught.value) == message


@pytest.mark.parametrize("call, param", [
    (lambda: z.estimate_run(DEFAULT, running_seconds="1"), "running_seconds"),
    (lambda: z.run_report(DEFAULT, rates=1), "rates"),
    (lambda: z.compare_residency(DEFAULT, 3600.0, "1"), "cycles"),
    (lambda: z.check_budget(z.run_report(DEFAULT), 1.5, "warn"), "max_usd"),
])
def test_conversion_failures_name_the_parameter(call, param):
    with pytest.raises(TypeError) as caught:
        call()
    assert caught.value.__notes__ == [f"while processing '{param}'"]


def test_absurd_quantities_are_refused_instead_of_overflowing():
    with pytest.raises(InvalidArgError):
        z.estimate_run(DEFAULT, suspended_seconds=1.8e19, snapshot_gb=1e12)
