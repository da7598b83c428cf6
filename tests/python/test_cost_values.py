"""The value classes of the cost model: durations, dollars, amounts, totals, the rate table and
the size classes, with their reprs, strs and refusals."""
import operator
from datetime import date, datetime, timezone

import pytest

import zezoruzi as z
from zezoruzi import InvalidArgError

CREDIT = ", and a negative one would silently produce a credit on the report"
DESCRIBE_2 = ("2 GB / 1 vCPU baseline (billed while running), with a fixed ceiling of 8 GB / 4 vCPU provisioned "
              "from the start (what the guest reports)")
DESCRIBE_4 = ("8 GB / 4 vCPU baseline (billed while running), with a fixed ceiling of 32 GB / 16 vCPU provisioned "
              "from the start (what the guest reports)")


@pytest.mark.parametrize("make, seconds, provenance, text, rep", [
    (z.Duration.projected, 3600, "projected", "3600s (projected)", 'Duration(seconds=3600, provenance="projected")'),
    (z.Duration.measured, 1.5, "measured", "1.5s (measured)", 'Duration(seconds=1.5, provenance="measured")'),
    (z.Duration.measured, 0.5, "measured", "0.5s (measured)", 'Duration(seconds=0.5, provenance="measured")'),
    (z.Duration.measured, 1e-10, "measured", "0s (measured)", 'Duration(seconds=0, provenance="measured")'),
    (z.Duration.measured, -0.0, "measured", "0s (measured)", 'Duration(seconds=0, provenance="measured")'),
    (z.Duration.projected, 0.25, "projected", "0.25s (projected)",
     'Duration(seconds=0.25, provenance="projected")'),
])
def test_durations(make, seconds, provenance, text, rep):
    d = make(seconds)
    assert d.provenance == provenance and d.is_measured == (provenance == "measured")
    assert d.seconds == (0.0 if seconds < 1e-9 else seconds)
    assert str(d) == text and repr(d) == rep


@pytest.mark.parametrize("seconds, shown", [
    (-1.0, "-1.0"), (float("nan"), "NaN"), (float("inf"), "inf"), (2.0 ** 64, "1.8446744073709552e19"),
])
@pytest.mark.parametrize("make", [z.Duration.measured, z.Duration.projected])
def test_duration_refusals_carry_the_credit_clause(make, seconds, shown):
    with pytest.raises(InvalidArgError) as caught:
        make(seconds)
    assert str(caught.value) == (
        f"{shown} seconds is not a duration: it must be finite, non-negative and below 2^64" + CREDIT)


def test_duration_takes_only_numbers():
    with pytest.raises(TypeError) as caught:
        z.Duration.measured("1")
    assert caught.value.__notes__ == ["while processing 'seconds'"]


def estimate_3600():
    return z.estimate_run(z.SizeClass.default_class(), running_seconds=3600, launched=False)


def test_estimated_usd_offers_no_number_protocol():
    usd = estimate_3600().total.floor
    assert usd.amount == "0.1261000800" and usd.display_amount == "0.126100"
    assert str(usd) == "~$0.126100 (estimated)" and repr(usd) == 'EstimatedUsd(amount="0.1261000800")'
    for refused in (float, int, operator.index, lambda u: u + u, lambda u: u * 2, lambda u: -u):
        with pytest.raises(TypeError):
            refused(usd)


def test_amounts_hold_exactly_one_variant():
    report = z.run_report(z.SizeClass.default_class(), image_gb=0.0)
    build, storage = report.items
    assert build.amount.kind == "unpriced" and build.amount.usd is None
    assert build.amount.unpriced.reason == z.build_unpriced_reason()
    assert repr(build.amount) == 'Amount(kind="unpriced")'
    assert str(build.amount) == "unpriced — " + z.build_unpriced_reason()
    assert str(build.amount.unpriced) == str(build.amount)
    assert repr(build.amount.unpriced) == f'Unpriced(reason="{z.build_unpriced_reason()}")'
    assert storage.amount.kind == "estimated-usd" and storage.amount.unpriced is None
    assert repr(storage.amount) == 'Amount(kind="estimated-usd")'
    assert str(storage.amount) == str(storage.amount.usd) == "~$0.000000 (estimated)"


def test_totals_exact_and_lower_bound():
    exact = estimate_3600().total
    assert not exact.is_lower_bound and exact.unpriced_reasons == []
    assert str(exact) == "~$0.126100 (estimated)"
    assert repr(exact) == 'Total(floor="0.1261000800", is_lower_bound=false)'

    lower = z.run_report(z.SizeClass.default_class(), image_gb=0.0).total
    assert lower.is_lower_bound and lower.unpriced_reasons == [z.build_unpriced_reason()]
    assert str(lower) == "at least ~$0.000000 (estimated), plus 1 unpriced (image-build)"
    assert repr(lower) == 'Total(floor="0.0000000000", is_lower_bound=true)'
    with pytest.raises(TypeError):
        float(lower.floor)


PINNED = {
    "region": "us-east-1", "retrieved": "2026-08-07", "vcpu_second": "0.0000276944", "gb_second": "0.0000036667",
    "storage_gb_month": "0.0811111030", "snapshot_read_gb": "0.00155", "snapshot_write_gb": "0.0038",
    "minimum_retention_seconds": 604800.0, "per_request": "0", "bills_vcpu_and_memory_separately": True,
    "free_tier": False, "minimum_billing_increment_sec": None,
}


@pytest.mark.parametrize("attr, value", PINNED.items())
def test_pinned_rate_table(attr, value):
    got = getattr(z.RateTable.pinned(), attr)
    assert got == value and type(got) is type(value)


def test_rate_table_identity_and_repr():
    table = z.RateTable.pinned()
    assert date.fromisoformat(table.retrieved).isoformat() == table.retrieved
    assert table.source_url.startswith("https://") and len(table.source_url) == 38
    assert repr(table) == 'RateTable(region="us-east-1", retrieved="2026-08-07")'
    assert str(table) == repr(table)  # no text form of its own


def test_rate_table_age_and_staleness_use_today_in_utc():
    table = z.RateTable.pinned()
    before = (datetime.now(timezone.utc).date() - date(2026, 8, 7)).days
    age = table.age_days()
    after = (datetime.now(timezone.utc).date() - date(2026, 8, 7)).days
    assert age in (before, after)
    warning = table.staleness()
    if age <= 90:
        assert warning is None
    else:
        assert warning == (
            f"rate table for us-east-1 was retrieved 2026-08-07, {age} days ago (stale after 90) — re-read "
            f"{table.source_url} before trusting these figures")


SIZES = [  # baseline MiB, baseline vCPU, peak MiB, peak vCPU, baseline GB, peak GB
    (512, 0.25, 2048, 1.0, 0.5, 2.0),
    (1024, 0.5, 4096, 2.0, 1.0, 4.0),
    (2048, 1.0, 8192, 4.0, 2.0, 8.0),
    (4096, 2.0, 16384, 8.0, 4.0, 16.0),
    (8192, 4.0, 32768, 16.0, 8.0, 32.0),
]


def test_size_classes():
    got = [(s.baseline_mib, s.baseline_vcpu, s.peak_mib, s.peak_vcpu, s.baseline_gb, s.peak_gb)
           for s in z.SizeClass.all()]
    assert got == SIZES
    assert [z.SizeClass.from_baseline_mib(row[0]).baseline_mib for row in SIZES] == [row[0] for row in SIZES]
    default = z.SizeClass.default_class()
    assert default.baseline_mib == 2048
    assert str(default) == default.describe() == DESCRIBE_2
    assert repr(default) == "SizeClass(baseline_mib=2048)"
    assert str(z.SizeClass.all()[0]).startswith("0.5 GB / 0.25 vCPU baseline")


@pytest.mark.parametrize("cpus, memory_mib, baseline", [
    (1.0, 2048, 2048), (1.5, None, 4096), (None, 2049, 4096), (None, None, 2048), (0.0, 0, 2048),
    (-0.0, None, 2048), (0.25, None, 512), (None, 1, 512), (4, 8192, 8192), (5e-324, None, 512),
])
def test_from_request_picks_the_smallest_covering_baseline(cpus, memory_mib, baseline):
    assert z.SizeClass.from_request(cpus, memory_mib).baseline_mib == baseline
    assert z.SizeClass.from_request(cpus=cpus, memory_mib=memory_mib).baseline_mib == baseline


@pytest.mark.parametrize("call, kind, message", [
    (lambda: z.SizeClass.from_request(4.5), InvalidArgError,
     f"a request for 4.5 vCPU is more than the largest size class covers: {DESCRIBE_4}. Size classes are chosen "
     "by baseline; reduce the request or run the task elsewhere."),
    (lambda: z.SizeClass.from_request(8.0, 9000), InvalidArgError,
     f"a request for 8 vCPU / 9000 MiB is more than the largest size class covers: {DESCRIBE_4}. Size classes "
     "are chosen by baseline; reduce the request or run the task elsewhere."),
    (lambda: z.SizeClass.from_request(memory_mib=8193), InvalidArgError,
     f"a request for 8193 MiB is more than the largest size class covers: {DESCRIBE_4}. Size classes are chosen "
     "by baseline; reduce the request or run the task elsewhere."),
    (lambda: z.SizeClass.from_request(-1.0), InvalidArgError,
     "a CPU request must be a finite non-negative number of vCPUs, not -1"),
    (lambda: z.SizeClass.from_request(float("nan"), 10 ** 9), InvalidArgError,
     "a CPU request must be a finite non-negative number of vCPUs, not NaN"),
    (lambda: z.SizeClass.from_request(float("inf")), InvalidArgError,
     "a CPU request must be a finite non-negative number of vCPUs, not inf"),
    (lambda: z.SizeClass.from_baseline_mib(3000), InvalidArgError,
     "minimumMemoryInMiB=3000 is not a documented size class baseline. The field selects a class, it does not "
     "size a VM; pass one of 512, 1024, 2048, 4096, 8192 MiB. See docs/PLATFORM.md, '`minimumMemoryInMiB` "
     "selects a *baseline*, and the guest reports the *peak*'."),
    (lambda: z.SizeClass.from_baseline_mib(-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: z.SizeClass.from_request(memory_mib=2 ** 32), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: z.SizeClass.from_baseline_mib(2048.0), TypeError, None),
    (lambda: z.SizeClass.from_request("1"), TypeError, None),
])
def test_size_class_refusals(call, kind, message):
    with pytest.raises(kind) as caught:
        call()
    assert type(caught.value) is kind
    if message is not None:
        assert str(caught.value) == message
