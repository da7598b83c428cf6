"""Reports, budget verdicts and residency comparisons through Python: the worked figures, the
renders line by line, and the JSON shapes read back as dicts."""
import sys
import types

import pytest

import zezoruzi as z
from zezoruzi import InvalidArgError

DEFAULT = z.SizeClass.default_class()
DESCRIBE_2 = DEFAULT.describe()
HEADER = "dollars are estimates derived from published us-east-1 rates (retrieved 2026-08-07); only Cost Explorer " \
         "knows the bill"
LAUNCH_NOTE = "1 x 2 GB; 'launch or resume' shares one rate, and which snapshot a launch reads is undocumented"
PHASES = "image-build, image-storage, launch, running, suspended, suspend, resume"


def line(phase, quantity, amount, note):
    return f"{phase:<14} {quantity:<26} {amount}  [{note}]"


def warning_lines(report):
    return [] if report.staleness is None else ["WARNING: " + report.staleness]


def test_estimate_of_an_hour_running_matches_the_worked_figures():
    report = z.estimate_run(DEFAULT, running_seconds=3600, launched=False)
    vcpu, memory = report.items
    assert (vcpu.quantity, vcpu.unit, vcpu.amount.usd.amount) == ("3600", "vCPU-seconds", "0.0996998400")
    assert (memory.quantity, memory.unit, memory.amount.usd.amount) == ("7200", "GB-seconds", "0.0264002400")
    assert report.total.floor.amount == "0.1261000800"
    assert str(report.total) == "~$0.126100 (estimated)"
    assert report.complete and not report.fully_measured
    assert str(vcpu) == line("running", "3600 vCPU-seconds", "~$0.099700 (estimated)", "1 vCPU baseline")
    assert report.render().split("\n") == [
        "estimate — " + DESCRIBE_2,
        HEADER,
        *warning_lines(report),
        "  " + str(vcpu),
        "  " + line("running", "7200 GB-seconds", "~$0.026400 (estimated)",
                    "2 GB baseline, billed separately from vCPU"),
        "total: ~$0.126100 (estimated)",
    ]
    assert str(report) == report.render()
    assert repr(report) == 'CostReport(label="estimate", complete=true, fully_measured=false)'


def test_a_launch_reads_the_baseline_snapshot():
    report = z.estimate_run(DEFAULT, running_seconds=3600)
    launch = report.items[0]
    assert (launch.phase, launch.line, launch.quantity, launch.amount.usd.amount) == (
        "launch", "snapshot-read", "2", "0.00310")
    assert launch.duration is None and launch.note == LAUNCH_NOTE
    assert report.total.floor.amount == "0.1292000800"


def test_measured_report_and_its_line_items():
    report = z.run_report(DEFAULT, running=z.Duration.measured(3600), launched=False, label='a"b')
    assert report.fully_measured and report.complete
    assert repr(report) == 'CostReport(label="a\\"b", complete=true, fully_measured=true)'
    vcpu = report.items[0]
    assert repr(vcpu) == 'LineItem(phase="running", unit="vCPU-seconds", amount="estimated-usd")'
    assert vcpu.duration.is_measured and vcpu.display_quantity == "3600"
    assert report.size.baseline_mib == 2048 and repr(report.rates) == repr(z.RateTable.pinned())
    mixed = z.run_report(DEFAULT, running=z.Duration.measured(60), suspended=z.Duration.projected(60))
    assert not mixed.fully_measured


def test_image_plan_is_a_lower_bound_with_an_untimed_build():
    report = z.estimate_run(DEFAULT, image_gb=3.0, launched=False)
    build, storage = report.items
    assert (build.phase, build.line, build.quantity, build.unit) == ("image-build", None, "0", "seconds (untimed)")
    assert build.duration is None
    assert build.note == "unknown, not zero — see docs/PLATFORM.md, 'Not published'"
    assert storage.note == "3 GB held 604800s (projected)"
    assert [i.phase for i in report.unpriced] == ["image-build"]
    assert [i.phase for i in report.priced] == ["image-storage"]
    assert not report.complete and report.total.is_lower_bound
    assert report.render().split("\n")[-1] == (
        f"total: at least {report.total.floor}, plus 1 unpriced (image-build)")


def test_suspended_storage_is_billed_at_least_the_minimum_retention():
    short = z.estimate_run(z.SizeClass.all()[0], suspended_seconds=3600).items[0]
    assert short.quantity.startswith("0.11506849315068493150684931")  # 0.5 x 604800 / 2628000
    assert short.note == "0.5 GB held 3600s (projected); billed 7-day minimum retention (604800s) instead"
    long = z.estimate_run(DEFAULT, suspended_seconds=864000).items[0]
    assert long.note == "2 GB held 864000s (projected)"


def test_cycles_suspend_then_resume():
    suspend, resume = z.estimate_run(DEFAULT, suspend_resume_cycles=2).items
    assert (suspend.phase, suspend.line, suspend.quantity, suspend.note) == ("suspend", "snapshot-write", "4",
                                                                             "2 x 2 GB")
    assert (resume.phase, resume.line, resume.quantity) == ("resume", "snapshot-read", "4")
    assert (suspend.amount.usd.amount, resume.amount.usd.amount) == ("0.0152", "0.00620")


def test_by_phase_returns_that_phase_in_order():
    report = z.estimate_run(DEFAULT, running_seconds=60, suspend_resume_cycles=1)
    assert [i.line for i in report.by_phase("running")] == ["vcpu", "memory"]
    assert report.by_phase("suspended") == []
    assert report.by_phase(phase="resume")[0].line == "snapshot-read"


@pytest.mark.parametrize("phase", ["Running", "", " running", "image_build"])
def test_by_phase_refuses_unknown_names(phase):
    with pytest.raises(InvalidArgError) as caught:
        DEFAULT_REPORT.by_phase(phase)
    assert str(caught.value) == f'"{phase}" is not a cost phase; the phases are {PHASES}'


DEFAULT_REPORT = z.estimate_run(DEFAULT, running_seconds=3600, launched=False)


def test_report_staleness_is_the_tables_warning_today():
    assert DEFAULT_REPORT.staleness == z.RateTable.pinned().staleness()


def test_to_dict_shapes():
    report = z.estimate_run(DEFAULT, running_seconds=3600, image_gb=0.0, launched=False)
    d = report.to_dict()
    assert list(d) == ["complete", "estimated", "fullyMeasured", "items", "label", "rates", "size", "staleness",
                       "total"]
    assert (d["complete"], d["estimated"], d["fullyMeasured"], d["label"]) == (False, True, False, "estimate")
    assert d["rates"] == {"region": "us-east-1", "retrieved": "2026-08-07", "sourceUrl": report.rates.source_url}
    assert d["size"] == {"baselineMib": 2048, "baselineVcpu": 1.0, "describe": DESCRIBE_2, "headroomMib": 6144,
                         "peakMib": 8192, "peakVcpu": 4.0}
    assert list(d["size"]) == sorted(d["size"])
    assert d["staleness"] == report.staleness
    assert d["total"] == {"isLowerBound": True, "priced": report.total.floor.amount, "render": str(report.total)}
    assert d["items"] == [item.to_dict() for item in report.items]

    build = report.items[0].to_dict()
    assert list(build) == ["amount", "duration", "line", "note", "phase", "quantity", "unit"]
    assert build["amount"] == {"kind": "unpriced", "reason": z.build_unpriced_reason()}
    assert build["duration"] is None and build["line"] is None
    vcpu = report.by_phase("running")[0].to_dict()
    assert vcpu["amount"] == {"kind": "estimated-usd", "usd": "0.0996998400"}
    assert vcpu["duration"] == {"provenance": "projected", "seconds": 3600.0}
    assert isinstance(vcpu["duration"]["seconds"], float)


@pytest.fixture
def fake_json(monkeypatch):
    """Stands in for the json module in the import cache, as the JSON-shaped to_dict reads it by name."""
    module = types.ModuleType("json")
    monkeypatch.setitem(sys.modules, "json", module)
    return module


def test_to_dict_requires_a_dict_from_the_json_reader(fake_json):
    fake_json.loads = lambda text: [text]
    for record in (DEFAULT_REPORT, DEFAULT_REPORT.items[0], z.check_budget(DEFAULT_REPORT, "1", "warn")):
        with pytest.raises(TypeError) as caught:
            record.to_dict()
        assert str(caught.value) == "'list' object is not an instance of 'dict'"


def test_to_dict_raises_the_json_readers_error_unchanged(fake_json):
    class Boom(Exception):
        pass

    def loads(text):
        raise Boom(text[:1])

    fake_json.loads = loads
    with pytest.raises(Boom, match=r"^\{$"):
        DEFAULT_REPORT.to_dict()


def test_to_dict_raises_the_import_failure_of_json(monkeypatch):
    monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(ImportError):
        DEFAULT_REPORT.items[0].to_dict()


# ---- budgets ----

LOWER = z.estimate_run(DEFAULT, running_seconds=3600, image_gb=0.0, launched=False)
LOWER_FLOOR = LOWER.total.floor.display_amount
UNPRICED_CLAUSE = ", and 1 line(s) are unpriced (image-build), so the true figure is larger by an unknown margin"


@pytest.mark.parametrize("report, max_usd, on_breach, breached, aborts, overage, text", [
    (DEFAULT_REPORT, " 0.20 ", "warn", False, False, None,
     "budget: the estimated total $0.126100 is within --max-cost $0.20"),
    (DEFAULT_REPORT, "0.12", "abort", True, True, "0.0061000800",
     "budget: the estimated total $0.126100 exceeds --max-cost $0.120000 by $0.006100"),
    (DEFAULT_REPORT, "0.12", "warn", True, False, "0.0061000800",
     "budget: the estimated total $0.126100 exceeds --max-cost $0.120000 by $0.006100"),
    (DEFAULT_REPORT, "0.1261000800", "abort", False, False, None,
     "budget: the estimated total $0.126100 is within --max-cost $0.1261000800"),
    (DEFAULT_REPORT, "\u00a01.50\n", "abort", False, False, None,
     "budget: the estimated total $0.126100 is within --max-cost $1.50"),
    (LOWER, "1.50", "abort", False, False, None,
     f"budget: the priced floor ${LOWER_FLOOR} is within --max-cost $1.50, but that floor is a lower bound"
     + UNPRICED_CLAUSE),
])
def test_budget_verdicts(report, max_usd, on_breach, breached, aborts, overage, text):
    verdict = z.check_budget(report, max_usd, on_breach)
    assert (verdict.breached, verdict.aborts, verdict.on_breach) == (breached, aborts, on_breach)
    assert (verdict.overage.amount if verdict.overage else None) == overage
    assert verdict.floor.amount == report.total.floor.amount
    assert verdict.max_usd.amount == max_usd.strip()
    assert verdict.render() == text
    lower = report.total.is_lower_bound
    assert (verdict.is_lower_bound, verdict.basis) == (lower, "lower-bound" if lower else "exact")
    assert verdict.unpriced_phases == (["image-build"] if lower else [])
    assert verdict.to_dict() == {
        "basis": verdict.basis, "breached": breached, "maxUsd": max_usd.strip(), "onBreach": on_breach,
        "overageAtLeastUsd": verdict.overage.display_amount if overage else None}
    assert list(verdict.to_dict()) == ["basis", "breached", "maxUsd", "onBreach", "overageAtLeastUsd"]
    assert repr(verdict) == (f'BudgetVerdict(basis="{verdict.basis}", breached={str(breached).lower()}, '
                             f'aborts={str(aborts).lower()})')


def test_a_lower_bound_over_its_ceiling_is_over_by_at_least():
    verdict = z.check_budget(LOWER, "0.01", "warn")
    assert verdict.render() == (
        f"budget: the priced-floor total ${LOWER_FLOOR} exceeds --max-cost $0.010000 by at least "
        f"${verdict.overage.display_amount}" + UNPRICED_CLAUSE)
    assert verdict.to_dict()["overageAtLeastUsd"] == verdict.overage.display_amount


NOT_A_FIGURE = (" is not a dollar figure: money arithmetic here is decimal end to end, so the value must read as a "
                "plain decimal like 1.50")
NOT_A_JUDGEMENT = (' is not a judgement on a breach: it\'s "warn" or "abort", and there is no default, because a '
                   "breach of a lower-bound total has already been exceeded by an unknown margin")


@pytest.mark.parametrize("max_usd, on_breach, message", [
    ("1,50", "warn", '"1,50"' + NOT_A_FIGURE),
    ("1.5.0", "warn", '"1.5.0"' + NOT_A_FIGURE),
    ("", "warn", '""' + NOT_A_FIGURE),
    ("1e3", "warn", '"1e3"' + NOT_A_FIGURE),
    ('"1"\n', "warn", '"\\"1\\"\\n"' + NOT_A_FIGURE),
    ("-1", "warn", "a budget cannot be negative: -1"),
    (" -0.00", "abort", "a budget cannot be negative:  -0.00"),
    ("1.50", "Warn", '"Warn"' + NOT_A_JUDGEMENT),
    ("1.50", "", '""' + NOT_A_JUDGEMENT),
    ("1.50", " warn", '" warn"' + NOT_A_JUDGEMENT),
    ("x", "x", '"x"' + NOT_A_FIGURE),
])
def test_budget_refusals(max_usd, on_breach, message):
    with pytest.raises(InvalidArgError) as caught:
        z.check_budget(DEFAULT_REPORT, max_usd, on_breach)
    assert str(caught.value) == message


# ---- residency ----

def test_residency_comparison_of_an_hour_matches_the_worked_figures():
    c = z.compare_residency(DEFAULT, 3600.0)
    assert (c.cycles, str(c.hold), c.size.baseline_mib) == (1, "3600s (projected)", 2048)
    assert (c.running.label, c.suspended.label) == ("left running", "suspended")
    assert c.running.total.floor.amount == "0.1261000800"
    assert c.suspended.total.floor.amount.startswith("0.04803332")
    assert [i.phase for i in c.suspended.items] == ["suspended", "suspend", "resume"]
    assert c.ratio.startswith("2.625262105")
    assert c.per_cycle().amount == "0.01070"
    assert c.break_even_seconds().startswith("1371.29")
    assert c.break_even_seconds_float() == pytest.approx(1371.2916, abs=1e-4)
    assert c.render().split("\n") == [
        DESCRIBE_2 + " held 3600s (projected)",
        "  running:   ~$0.126100 (estimated)",
        "  suspended: ~$0.048033 (estimated) (1 cycle(s) included)",
        "  ratio:     2.6x cheaper suspended",
        "  per cycle: ~$0.010700 (estimated) — break-even hold 1371s, so avoid churn rather than residency",
    ]
    assert str(c) == c.render()
    assert repr(c).startswith("<zezoruzi.ResidencyComparison object at ")


def test_residency_without_cycles_has_only_storage():
    c = z.compare_residency(DEFAULT, 3600.0, 0)
    assert [i.phase for i in c.suspended.items] == ["suspended"]
    assert c.render().split("\n")[2].endswith("(0 cycle(s) included)")


def test_a_thirty_day_hold_bills_storage_for_the_hold():
    c = z.compare_residency(DEFAULT, 30 * 86400.0)
    assert c.suspended.items[0].note == "2 GB held 2592000s (projected)"


@pytest.mark.parametrize("size", z.SizeClass.all())
@pytest.mark.parametrize("hold, cycles", [(60.0, 0), (3600.0, 1), (30 * 86400.0, 7)])
def test_break_even_depends_only_on_class_and_table(size, hold, cycles):
    c = z.compare_residency(size, hold, cycles)
    assert c.break_even_seconds() == z.compare_residency(size, 3600.0).break_even_seconds()
    # The same ratio of vCPU to GB in every class: equal to 18 places, cut differently at the 28th.
    assert c.break_even_seconds().startswith("1371.29164834788368096")
