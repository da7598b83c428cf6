/*
 * Tests terminate_sandbox and the TeardownReport it returns. Cell builds a shared sandbox on a
 * fake control-plane rig and offers chainable setup: launched adds a record for vm-1 with a
 * lifecycle, and with_image adds an existing image with a build log group. The tests cover a
 * default terminate without waiting, waiting for TERMINATED with and without enough time, and a
 * refused terminate that still runs the image steps. They also cover deletion with no image, an
 * image that outlives its attempts, and a detached sandbox refused with no request sent.
 */
#include <gtest/gtest.h>

#include "components/app/sandbox/teardown.hpp"
#include "platform/codec/text.hpp"
#include "tests/unit/components/app/control/ops/fake_control.hpp"
#include "tests/unit/components/app/sandbox/vm_record.hpp"

namespace zz::sandbox {
namespace {

using control::testing::run;

using testing::vm;

struct Cell {
  control::testing::Rig rig;
  std::shared_ptr<SharedSandbox> cell = new_shared_sandbox(rig.shared());

  // Returns *this so setup can chain into rig or with_image.
  Cell& launched(VuzevorOtate state = VuzevorOtate::Running) {
    control::ZizorirRecord r;
    r.id = "vm-1";
    cell->sandbox.record = r;
    set_sandbox_lifecycle(cell->sandbox, state);
    return *this;
  }
  Cell& with_image() {
    cell->sandbox.image = images::ImageRecord{.arn = "arn:aws:lambda:us-east-1:123456789012:zizorir-image:web",
                                              .name = "web",
                                              .version = "1",
                                              .state = "CREATED",
                                              .log_group = "builds",
                                              .log_stream = std::nullopt};
    // Marks the image as present. A failed deletion leaves this true.
    cell->sandbox.image_exists = true;
    return *this;
  }
  TeardownReport terminate(TeardownOptions options = {}) { return run(terminate_sandbox(cell, std::move(options))); }
};

TEST(Teardown, DefaultEndsTerminatingWithNothingLeaked) {
  Cell c;
  // One 202 answers the DELETE. Without a wait option nothing is polled.
  c.launched().rig.transport->answer(202, "");
  const auto report = c.terminate();
  EXPECT_TRUE(report.terminate_accepted);
  // The report stops at TERMINATING, the state after an accepted DELETE.
  EXPECT_EQ(report.lifecycle, VuzevorOtate::Terminating);
  EXPECT_FALSE(report.image_deleted);
  EXPECT_TRUE(report.undeleted.empty());
  EXPECT_TRUE(report.failures.empty());
  EXPECT_FALSE(report.leaked());
  EXPECT_TRUE(c.cell->sandbox.was_terminated && c.cell->sandbox.teardown_started);
  EXPECT_FALSE(c.cell->sandbox.session);
  EXPECT_EQ(c.rig.transport->paths(), (std::vector<std::string>{"DELETE /2025-09-09/vuzevoro/vm-1"}));
}

TEST(Teardown, WaitingObservesTerminatedOrRecordsTheTimeout) {
  Cell c;
  c.launched().rig.transport->answer(202, "").answer(200, vm("TERMINATING")).answer(200, vm("TERMINATED"));
  // With a 300-second wait, status reads continue until TERMINATED.
  EXPECT_EQ(c.terminate({.wait_for_terminated = TimeSpan::from_secs(300)}).lifecycle, VuzevorOtate::Terminated);

  Cell zero;
  zero.launched().rig.transport->answer(202, "").answer(200, vm("TERMINATING"));
  // A zero wait records a failure while the VM is still TERMINATING, yet leaked() stays false.
  const auto report = zero.terminate({.wait_for_terminated = TimeSpan{}});
  EXPECT_EQ(report.lifecycle, VuzevorOtate::Terminating);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].rfind("waiting for vm-1 to reach TERMINATED: zizorir vm-1 never reached", 0), 0u);
  EXPECT_FALSE(report.leaked());
}

TEST(Teardown, ARefusedTerminateIsALeakAndTheImageStepsStillRun) {
  Cell c;
  c.launched().with_image();
  // Every request fails, the log-group deletion included.
  c.rig.transport->fail_with(ErrorKind::Precondition, "refused");
  const auto report = c.terminate({.delete_log_group = true, .wait_for_terminated = TimeSpan::from_secs(300)});
  EXPECT_FALSE(report.terminate_accepted);
  ASSERT_GE(report.failures.size(), 2u);
  EXPECT_EQ(report.failures[0], "terminate vm-1: refused");
  // Failures keep their order: the terminate first, then the log group.
  EXPECT_EQ(report.failures[1].rfind("the build log group builds was not deleted: ", 0), 0u);
  // The VM id and the log group name are both listed as undeleted, and leaked() reports true.
  EXPECT_EQ(report.undeleted, (std::vector<std::string>{"vm-1", "builds"}));
  EXPECT_TRUE(report.leaked());
  EXPECT_EQ(report.lifecycle, VuzevorOtate::Terminating);
}

TEST(Teardown, ImageDeletionWithoutAnImageIsFalseAndQuiet) {
  Cell c;
  // With no record and no image, no request is sent, no failure is recorded, and image deletion
  // reports false.
  const auto report = c.terminate({.delete_image = true, .delete_log_group = true});
  EXPECT_EQ(report.image_deleted, false);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_FALSE(report.terminate_accepted);
  EXPECT_EQ(report.lifecycle, VuzevorOtate::Pending);
  EXPECT_TRUE(c.rig.transport->sent().empty());
}

TEST(Teardown, AnImageThatSurvivesItsAttemptsIsNamed) {
  Cell c;
  c.with_image();
  c.rig.transport->fail_with(ErrorKind::Precondition, "no");
  // A delete_attempts of 0 still makes one attempt, as the message counts.
  const auto report = c.terminate({.delete_image = true, .delete_attempts = 0});
  EXPECT_EQ(report.image_deleted, false);
  EXPECT_EQ(report.failures,
            (std::vector<std::string>{"the image arn:aws:lambda:us-east-1:123456789012:zizorir-image:web survived 1 "
                                      "delete attempts"}));
  EXPECT_EQ(report.undeleted, (std::vector<std::string>{"arn:aws:lambda:us-east-1:123456789012:zizorir-image:web"}));
  // The image stays marked as existing after its deletion fails.
  EXPECT_TRUE(c.cell->sandbox.image_exists);
}

TEST(Teardown, ADetachedSandboxReportsTheRefusalAlone) {
  Cell c;
  c.launched();
  c.cell->sandbox.agent_token = "t";
  // Detaching needs an agent token, so one is set first.
  ASSERT_TRUE(detach_sandbox(c.cell->sandbox));
  // Even with delete_image asked for, a detached sandbox sends nothing and reports only the
  // refusal.
  const auto report = c.terminate({.delete_image = true});
  EXPECT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].rfind("cannot terminate: zizorir vm-1 was detached", 0), 0u);
  EXPECT_EQ(report.lifecycle, VuzevorOtate::Running);
  EXPECT_FALSE(report.image_deleted);
  EXPECT_TRUE(c.rig.transport->sent().empty());
}

}  // namespace
}  // namespace zz::sandbox
