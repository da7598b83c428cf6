/*
 * Exercises the cost pricing pipeline from inputs to output. price_run turns a size class, a set
 * of PriceInputs and the pinned rate table into a CostReport of ordered line items. total_of sums
 * those items into a Total, and the text, JSON and repr renderers format the same report. Helpers
 * price at fixed dates so the staleness warning is predictable. Expected amounts are exact decimal
 * strings whose scale comes from multiplying quantity by rate, and unpriced items, projected
 * durations and refusals of bad or oversized figures are checked alongside plain hours of running.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "components/domain/cost/pricing.hpp"
#include "components/domain/cost/report_json.hpp"
#include "components/domain/cost/report_text.hpp"
#include "components/domain/cost/repr.hpp"

namespace pricing_test {

using namespace zz;
using namespace zz::cost;

namespace {

// Lies inside the rate table's ninety-day freshness window, so reports priced on it carry no
// staleness warning.
const CalendarDate kFresh{2026, 8, 10};
// Ninety-one days after the table was retrieved, one day past the limit, so reports priced on it
// carry a warning.
const CalendarDate kStale{2026, 11, 6};

// Index 2 is the default class with a 2 GB / 1 vCPU baseline; a pricing failure is recorded as a
// test failure with its message before the value is taken.
CostReport priced(const PriceInputs& in, int size_index = 2, CalendarDate today = kFresh, std::string label = "run") {
  auto r = price_run(SizeClass::all()[size_index], in, RateTable::pinned(), today, std::move(label));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return std::move(r).value();
}

// Splits rendered text on newlines so reports can be compared line by line; a trailing newline
// adds no empty last entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One hour of running with every other input left at its default, which prices as the two running
// items only.
PriceInputs running_hour(Provenance p = Provenance::Measured) {
  PriceInputs in;
  in.running = Duration{{3600, 0}, p};
  return in;
}

// Expected note on the 2 GB launch of the default class when no image is given.
const char* kLaunchNote =
    "1 x 2 GB; 'launch or resume' shares one rate, and which snapshot a launch reads is undocumented";

}  // namespace

TEST(PriceRun, OneMeasuredHourOnTheDefaultClass) {
  CostReport r = priced(running_hour());
  // Running yields a vCPU item and then a memory item, in that order.
  ASSERT_EQ(r.items.size(), 2u);
  const LineItem& vcpu = r.items[0];
  EXPECT_EQ(vcpu.phase, CostPhase::Running);
  EXPECT_EQ(vcpu.line, BillingLine::Vcpu);
  EXPECT_EQ(vcpu.quantity.to_string(), "3600");
  EXPECT_EQ(vcpu.unit, "vCPU-seconds");
  // 3600 vCPU-seconds times the 0.0000276944 rate gives 0.09969984, shown at the rate's ten
  // places.
  EXPECT_EQ(vcpu.amount.usd()->exact_text(), "0.0996998400");
  EXPECT_EQ(vcpu.note, "1 vCPU baseline");
  EXPECT_EQ(vcpu.duration, Duration::measured({3600, 0}));
  const LineItem& memory = r.items[1];
  EXPECT_EQ(memory.line, BillingLine::Memory);
  // Memory is billed in GB-seconds: 3600 s times the 2 GB baseline gives 7200.
  EXPECT_EQ(memory.quantity.to_string(), "7200");
  EXPECT_EQ(memory.unit, "GB-seconds");
  // 7200 times the 0.0000036667 rate gives 0.02640024.
  EXPECT_EQ(memory.amount.usd()->exact_text(), "0.0264002400");
  EXPECT_EQ(memory.note, "2 GB baseline, billed separately from vCPU");

  Total total = total_of(r.items);
  EXPECT_FALSE(total.is_lower_bound());
  // 0.09969984 plus 0.02640024; the text form rounds this to six places and marks it as an
  // estimate.
  EXPECT_EQ(total.floor.to_string(), "0.1261000800");
  EXPECT_EQ(total_text(total), "~$0.126100 (estimated)");
  // Both hold because the only duration is measured and every item has a price.
  EXPECT_TRUE(fully_measured(r));
  EXPECT_TRUE(complete(r));
  EXPECT_EQ(r.staleness, std::nullopt);
}

TEST(PriceRun, LaunchReadsTheSnapshotBeforeRunning) {
  PriceInputs in = running_hour();
  in.launched = true;
  CostReport r = priced(in);
  // The launch item is placed before both running items.
  ASSERT_EQ(r.items.size(), 3u);
  const LineItem& launch = r.items[0];
  EXPECT_EQ(launch.phase, CostPhase::Launch);
  EXPECT_EQ(launch.line, BillingLine::SnapshotRead);
  EXPECT_EQ(launch.quantity.to_string(), "2");
  EXPECT_EQ(launch.unit, "GB");
  // 2 GB times the 0.00155 per-GB read rate; the five places come from the rate's scale.
  EXPECT_EQ(launch.amount.usd()->exact_text(), "0.00310");
  // A launch is a one-off read, so it carries no duration.
  EXPECT_EQ(launch.duration, std::nullopt);
  EXPECT_EQ(launch.note, kLaunchNote);
  // The running floor 0.12610008 plus the 0.0031 read.
  EXPECT_EQ(total_of(r.items).floor.to_string(), "0.1292000800");
}

TEST(PriceRun, UntimedImageBuildMakesTheTotalALowerBound) {
  PriceInputs in;
  // An image size with no build duration yields an untimed build item and an image-storage item.
  in.image_gb = 3;
  CostReport r = priced(in);
  ASSERT_EQ(r.items.size(), 2u);
  const LineItem& build = r.items[0];
  EXPECT_EQ(build.phase, CostPhase::ImageBuild);
  // A build has no billing line, so its amount is unpriced rather than zero.
  EXPECT_EQ(build.line, std::nullopt);
  EXPECT_EQ(build.quantity.to_string(), "0");
  EXPECT_EQ(build.unit, "seconds (untimed)");
  ASSERT_NE(build.amount.unpriced(), nullptr);
  EXPECT_EQ(build.amount.unpriced()->reason, build_unpriced_reason());
  EXPECT_EQ(build.note, "unknown, not zero — see docs/PLATFORM.md, 'Not published'");
  EXPECT_EQ(build.duration, std::nullopt);
  const LineItem& storage = r.items[1];
  EXPECT_EQ(storage.phase, CostPhase::ImageStorage);
  EXPECT_EQ(storage.line, BillingLine::SnapshotStorage);
  EXPECT_EQ(storage.unit, "GB-months");
  // With no retention given, the image is held for the 604800 s minimum retention, and that hold
  // is marked projected.
  EXPECT_EQ(storage.note, "3 GB held 604800s (projected)");
  EXPECT_EQ(storage.duration, Duration::projected({604800, 0}));
  // 3 x 604800 / 2628000, cut to 28 places, then times the monthly rate.
  EXPECT_EQ(storage.quantity.to_string(), "0.6904109589041095890410958904");
  EXPECT_EQ(storage.amount.usd()->exact_text(), "0.0559999944000000000000000000");

  Total total = total_of(r.items);
  // A single unpriced item turns the floor into a lower bound.
  ASSERT_TRUE(total.is_lower_bound());
  ASSERT_EQ(total.unpriced.size(), 1u);
  EXPECT_EQ(total.unpriced[0].second, CostPhase::ImageBuild);
  EXPECT_EQ(total.unpriced_reasons(), std::vector<std::string>{build_unpriced_reason()});
  EXPECT_EQ(unpriced_phases(total), std::vector<std::string>{"image-build"});
  // The floor is just the storage amount, 0.0559999944 rounded to six places; the build is counted
  // by phase instead.
  EXPECT_EQ(total_text(total), "at least ~$0.056000 (estimated), plus 1 unpriced (image-build)");
  EXPECT_FALSE(complete(r));
  EXPECT_FALSE(fully_measured(r));  // the storage hold is projected
}

TEST(PriceRun, TimedImageBuildAloneIsStillUnpriced) {
  PriceInputs in;
  in.image_build = Duration::measured({95, 250000000});
  CostReport r = priced(in);
  ASSERT_EQ(r.items.size(), 1u);
  // With a duration the unit drops "(untimed)" and the quantity is the measured seconds, but the
  // build is still unpriced.
  EXPECT_EQ(r.items[0].unit, "seconds");
  EXPECT_EQ(r.items[0].quantity.to_string(), "95.25");
  EXPECT_TRUE(fully_measured(r));
  EXPECT_FALSE(complete(r));
  // Nothing is priced, so the floor is zero and the report is incomplete even though it is fully
  // measured.
  EXPECT_EQ(total_of(r.items).floor.to_string(), "0");
}

TEST(PriceRun, SuspendedStorageIsBilledAtLeastTheMinimumRetention) {
  PriceInputs in;
  in.suspended = Duration::projected({3600, 0});
  // Index 0 is the smallest class, with a 0.5 GB baseline.
  CostReport r = priced(in, 0);
  ASSERT_EQ(r.items.size(), 1u);
  const LineItem& s = r.items[0];
  EXPECT_EQ(s.phase, CostPhase::Suspended);
  // 0.5 x 604800 / 2628000
  EXPECT_EQ(s.quantity.to_string(), "0.1150684931506849315068493151");
  // 0.1150684931... GB-months times the 0.0811111030 monthly rate.
  EXPECT_EQ(s.amount.usd()->exact_text(), "0.0093333324000000000000000000");
  EXPECT_EQ(s.note, "0.5 GB held 3600s (projected); billed 7-day minimum retention (604800s) instead");
  // The item keeps the real hold even though the billed quantity uses the minimum.
  EXPECT_EQ(s.duration, Duration::projected({3600, 0}));

  in.suspended = Duration::measured({864000, 0});  // ten days
  CostReport ten = priced(in, 0);
  // Ten days exceeds the minimum, so the hold itself is billed and the note drops the
  // minimum-retention clause.
  EXPECT_EQ(ten.items[0].note, "0.5 GB held 864000s (measured)");
  EXPECT_EQ(ten.items[0].quantity.to_string(), "0.1643835616438356164383561644");  // 432000 / 2628000
}

TEST(PriceRun, CyclesWriteThenReadTheSnapshot) {
  PriceInputs in;
  in.cycles = 2;
  in.snapshot_gb = 1.5;
  CostReport r = priced(in);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].phase, CostPhase::Suspend);
  EXPECT_EQ(r.items[0].line, BillingLine::SnapshotWrite);
  // 2 cycles times 1.5 GB; the single decimal place comes from 1.5.
  EXPECT_EQ(r.items[0].quantity.to_string(), "3.0");
  // 3.0 times the 0.0038 write rate gives 0.01140.
  EXPECT_EQ(r.items[0].amount.usd()->exact_text(), "0.01140");
  EXPECT_EQ(r.items[0].note, "2 x 1.5 GB");
  EXPECT_EQ(r.items[1].phase, CostPhase::Resume);
  EXPECT_EQ(r.items[1].line, BillingLine::SnapshotRead);
  // 3.0 times the 0.00155 read rate gives 0.004650.
  EXPECT_EQ(r.items[1].amount.usd()->exact_text(), "0.004650");
  EXPECT_EQ(r.items[1].note, "2 x 1.5 GB");
}

TEST(PriceRun, EveryPhaseInOrderAndSnapshotSizing) {
  PriceInputs in;
  in.image_build = Duration::measured({60, 0});
  in.image_gb = 4;
  in.image_retained = Duration::measured({700000, 0});
  in.launched = true;
  in.running = Duration::measured({10, 0});
  in.suspended = Duration::measured({20, 0});
  in.cycles = 1;
  in.snapshot_gb = 1;
  CostReport r = priced(in);
  std::vector<std::string> phases;
  for (const auto& item : r.items) phases.emplace_back(cost_phase_name(item.phase));
  // Phases come out in a fixed order, whatever order the inputs were set in, with the two running
  // items adjacent.
  EXPECT_EQ(phases, (std::vector<std::string>{"image-build", "image-storage", "launch", "running", "running",
                                              "suspended", "suspend", "resume"}));
  EXPECT_EQ(r.items[1].note, "4 GB held 700000s (measured)");
  // With an image, the launch reads the image; the suspended storage and cycles use the snapshot.
  EXPECT_EQ(r.items[2].quantity.to_string(), "4");
  // The 20 s hold is below the minimum, so the minimum retention is billed here as it is for the
  // smallest class.
  EXPECT_EQ(r.items[5].note, "1 GB held 20s (measured); billed 7-day minimum retention (604800s) instead");
  EXPECT_EQ(r.items[6].quantity.to_string(), "1");
  // Running is billed on the class's baseline, never on the snapshot size.
  EXPECT_EQ(r.items[4].quantity.to_string(), "20");
  EXPECT_TRUE(fully_measured(r));
  EXPECT_EQ(items_of_phase(r, CostPhase::Running).size(), 2u);
  EXPECT_EQ(items_of_phase(r, CostPhase::Resume).size(), 1u);

  PriceInputs mixed = running_hour(Provenance::Measured);
  mixed.suspended = Duration::projected({1, 0});
  // One projected duration among measured ones is enough to clear fully_measured.
  EXPECT_FALSE(fully_measured(priced(mixed)));
}

TEST(PriceRun, RefusesBadQuantitiesSnapshotFirst) {
  PriceInputs in;
  in.snapshot_gb = -1;
  // Both quantities are bad; the snapshot is checked first, so its error is the one reported.
  in.image_gb = std::nan("");
  auto r = price_run(SizeClass::default_class(), in, RateTable::pinned(), kFresh, "run");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidArg);
  EXPECT_TRUE(r.error().message.starts_with("-1 GB is not a quantity that can be priced")) << r.error().message;
  in.snapshot_gb = 1;
  r = price_run(SizeClass::default_class(), in, RateTable::pinned(), kFresh, "run");
  ASSERT_FALSE(r);
  // With the snapshot fixed, the image's NaN is reported next.
  EXPECT_TRUE(r.error().message.starts_with("NaN GB is not a quantity")) << r.error().message;
}

TEST(PriceRun, AbsurdFiguresAreRefusedNotWrapped) {
  PriceInputs in;
  in.suspended = Duration::measured({UINT64_MAX, 0});
  // UINT64_MAX seconds times 1e20 GB exceeds the 29 significant digits the decimal money holds, so
  // pricing refuses rather than overflowing.
  in.snapshot_gb = 1e20;
  auto r = price_run(SizeClass::default_class(), in, RateTable::pinned(), kFresh, "run");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidArg);
  EXPECT_EQ(r.error().message,
            "the snapshot storage in GB-seconds is too large for exact decimal money (29 significant digits); the "
            "sizes, durations or cycles given are beyond any real VM's life");
  // The refusal carries an underlying cause.
  EXPECT_NE(r.error().source, nullptr);

  // The largest durations of real figures still price.
  PriceInputs big;
  big.running = Duration::measured({UINT64_MAX, 999999999});
  // Index 4 is the largest class; its running items still fit at the largest representable
  // duration.
  EXPECT_TRUE(price_run(SizeClass::all()[4], big, RateTable::pinned(), kFresh, "run"));
}

TEST(PriceRun, PhaseNamesParseExactly) {
  // Every phase round-trips through its name.
  for (auto phase : kCostPhases) EXPECT_EQ(*parse_cost_phase(cost_phase_name(phase)), phase);
  // Matching is exact: changed case, a leading space, empty text and underscores are all refused.
  for (const char* bad : {"Running", " running", "", "image_build"}) {
    auto r = parse_cost_phase(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArg);
    std::string expected = "\"";
    expected.append(bad).append(
        "\" is not a cost phase; the phases are image-build, image-storage, launch, running, suspended, suspend, "
        "resume");
    EXPECT_EQ(r.error().message, expected);
  }
  // A quote in the input is escaped inside the quoted name in the message.
  EXPECT_EQ(parse_cost_phase("a\"b").error().message.substr(0, 7), R"("a\"b" )");
}

TEST(Render, LineItemColumns) {
  CostReport r = priced(running_hour());
  // Phase, quantity with unit and amount sit in padded columns, the amount rounded to six places,
  // with the note in brackets.
  EXPECT_EQ(line_item_text(r.items[0]),
            "running        3600 vCPU-seconds          ~$0.099700 (estimated)  [1 vCPU baseline]");
  LineItem no_note = r.items[0];
  no_note.note.clear();
  // An empty note drops the bracketed suffix and the spacing before it.
  EXPECT_EQ(line_item_text(no_note), "running        3600 vCPU-seconds          ~$0.099700 (estimated)");
}

TEST(Render, ReportLineByLine) {
  PriceInputs in = running_hour();
  in.image_gb = 3;
  in.launched = true;
  // kStale adds the warning line, and the label leads the header.
  CostReport r = priced(in, 2, kStale, "nightly");
  // The report is a header with the size description, a disclaimer, the optional warning,
  // two-space indented items and a total.
  const auto lines = lines_of(render_report(r));
  const std::vector<std::string> expected = {
      "nightly — 2 GB / 1 vCPU baseline (billed while running), with a fixed ceiling of 8 GB / 4 vCPU provisioned "
      "from the start (what the guest reports)",
      "dollars are estimates derived from published us-east-1 rates (retrieved 2026-08-07); only Cost Explorer "
      "knows the bill",
      "WARNING: rate table for us-east-1 was retrieved 2026-08-07, 91 days ago (stale after 90) — re-read "
      "https://aws.amazon.com/lambda/pricing/ before trusting these figures",
      "  image-build    0 seconds (untimed)        unpriced — " + std::string(build_unpriced_reason()) +
          "  [unknown, not zero — see docs/PLATFORM.md, 'Not published']",
      "  image-storage  0.690411 GB-months         ~$0.056000 (estimated)  [3 GB held 604800s (projected)]",
      "  launch         3 GB                       ~$0.004650 (estimated)  [1 x 3 GB; 'launch or resume' shares one "
      "rate, and which snapshot a launch reads is undocumented]",
      "  running        3600 vCPU-seconds          ~$0.099700 (estimated)  [1 vCPU baseline]",
      "  running        7200 GB-seconds            ~$0.026400 (estimated)  [2 GB baseline, billed separately from vCPU]",
      "total: at least ~$0.186750 (estimated), plus 1 unpriced (image-build)",
  };
  // The total is 0.0559999944 storage plus 0.00465 for the 3 GB image launch plus 0.12610008
  // running, which rounds to 0.186750.
  EXPECT_EQ(lines, expected);
  // The last line has no trailing newline.
  EXPECT_FALSE(render_report(r).ends_with("\n"));

  const auto fresh = lines_of(render_report(priced(running_hour(), 2, kFresh)));
  // Without the warning the report is the header, the disclaimer, two running items and the total.
  ASSERT_EQ(fresh.size(), 5u);
  EXPECT_EQ(fresh[2], "  running        3600 vCPU-seconds          ~$0.099700 (estimated)  [1 vCPU baseline]");
  EXPECT_EQ(fresh[4], "total: ~$0.126100 (estimated)");
}

TEST(Json, LineItemMembersInKeyOrder) {
  CostReport r = priced(running_hour());
  // Members are written in key order, with the duration's seconds as a floating-point number and
  // amounts as exact decimal strings.
  EXPECT_EQ(line_item_to_json(r.items[0]),
            R"({"amount":{"kind":"estimated-usd","usd":"0.0996998400"},"duration":{"provenance":"measured",)"
            R"("seconds":3600.0},"line":"vcpu","note":"1 vCPU baseline","phase":"running","quantity":"3600",)"
            R"("unit":"vCPU-seconds"})");
  PriceInputs in;
  // A zero image size still produces an untimed build item.
  in.image_gb = 0;
  CostReport image = priced(in);
  // Absent duration and line are written as JSON null.
  EXPECT_EQ(line_item_to_json(image.items[0]),
            R"({"amount":{"kind":"unpriced","reason":")" + std::string(build_unpriced_reason()) +
                R"("},"duration":null,"line":null,"note":"unknown, not zero — see docs/PLATFORM.md, 'Not published'",)"
                R"j("phase":"image-build","quantity":"0","unit":"seconds (untimed)"})j");
}

TEST(Json, ReportMembersInKeyOrder) {
  PriceInputs in = running_hour();
  in.image_gb = 3;
  CostReport r = priced(in, 2, kStale, "nightly");
  // ordered_json keeps members in document order, so the emitted key order can be checked.
  const auto j = nlohmann::ordered_json::parse(report_to_json(r));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"complete", "estimated", "fullyMeasured", "items", "label", "rates", "size",
                                            "staleness", "total"}));
  EXPECT_EQ(j["complete"], false);
  EXPECT_EQ(j["estimated"], true);
  EXPECT_EQ(j["fullyMeasured"], false);
  // Image build, image storage and the two running items; there is no launch because launched is
  // left unset.
  EXPECT_EQ(j["items"].size(), 4u);
  EXPECT_EQ(j["label"], "nightly");
  EXPECT_EQ(j["rates"].dump(),
            R"({"region":"us-east-1","retrieved":"2026-08-07","sourceUrl":"https://aws.amazon.com/lambda/pricing/"})");
  // Headroom 6144 is the 8192 MiB peak minus the 2048 MiB baseline.
  EXPECT_EQ(j["size"].dump(),
            R"({"baselineMib":2048,"baselineVcpu":1.0,"describe":"2 GB / 1 vCPU baseline (billed while running), )"
            R"j(with a fixed ceiling of 8 GB / 4 vCPU provisioned from the start (what the guest reports)",)j"
            R"("headroomMib":6144,"peakMib":8192,"peakVcpu":4.0})");
  EXPECT_TRUE(j["staleness"].get<std::string>().starts_with("rate table for us-east-1 was retrieved 2026-08-07, 91"));
  // The priced floor is 0.0559999944 plus 0.12610008 at full scale, beside its rendered text.
  EXPECT_EQ(j["total"].dump(),
            R"({"isLowerBound":true,"priced":"0.1821000744000000000000000000",)"
            R"j("render":"at least ~$0.182100 (estimated), plus 1 unpriced (image-build)"})j");
  // A fresh report writes staleness as null.
  EXPECT_EQ(nlohmann::ordered_json::parse(report_to_json(priced(running_hour())))["staleness"], nullptr);
}

TEST(Json, ALabelThatIsNotUtf8StillSerialises) {
  // The byte 0xFF is not valid UTF-8, and serialisation replaces it with U+FFFD instead of
  // failing.
  CostReport r = priced(running_hour(), 2, kFresh, "bad \xff label");
  EXPECT_EQ(nlohmann::ordered_json::parse(report_to_json(r))["label"], "bad \xEF\xBF\xBD label");
}

TEST(Repr, ReportsItemsAndTotals) {
  CostReport r = priced(running_hour(), 2, kFresh, "say \"hi\"");
  // Quotes in the label are escaped in the repr.
  EXPECT_EQ(cost_report_repr(r), R"(CostReport(label="say \"hi\"", complete=true, fully_measured=true))");
  EXPECT_EQ(line_item_repr(r.items[1]), R"(LineItem(phase="running", unit="GB-seconds", amount="estimated-usd"))");
  EXPECT_EQ(total_repr(total_of(r.items)), R"(Total(floor="0.1261000800", is_lower_bound=false))");
  EXPECT_EQ(rate_table_repr(r.rates), R"(RateTable(region="us-east-1", retrieved="2026-08-07"))");
  // The size class repr shows only the baseline.
  EXPECT_EQ(size_class_repr(r.size), "SizeClass(baseline_mib=2048)");
}

}  // namespace pricing_test
