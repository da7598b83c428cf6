/*
 * Tests the error type: the code string of each ErrorKind, the kind each WireKind implies, and the
 * constructors for transport and workspace errors. It also covers the single-line and pretty debug
 * forms, and how with_source sets and replaces a cause so that the chain can be walked.
 */
#include "components/core/prelude/error.hpp"

#include <gtest/gtest.h>

using namespace zz;

TEST(ErrorKinds, CodesFollowTheKindOrder) {
  const char* codes[] = {"ERR_UNEXPECTED", "ERR_INVALID_ARG", "ERR_RETRYABLE", "ERR_CREDENTIALS",
                         "ERR_PROTOCOL", "ERR_BUILD_WEDGED", "ERR_LAUNCH_DIED", "ERR_WINDOW_CLOSED",
                         "ERR_PLATFORM", "ERR_TIMEOUT", "ERR_INTERRUPTED", "ERR_PRECONDITION",
                         "ERR_EXEC_FAILED"};
  // codes is indexed by each kind's ordinal, so reordering ErrorKind breaks this match.
  for (int k = 0; k < kErrorKindCount; ++k) {
    EXPECT_STREQ(error_kind_code(static_cast<ErrorKind>(k)), codes[k]);
  }
}

TEST(ErrorKinds, WireKindsImplyTheirTable) {
  // Each entry is the ErrorKind ordinal for that wire kind, read against codes above: 2 is
  // Retryable, 3 Credentials, 4 Protocol, 8 Platform and 9 Timeout.
  const int implied[] = {3, 4, 4, 4, 4, 4, 2, 2, 2, 8, 2, 2, 9, 8};
  for (int w = 0; w < kWireKindCount; ++w) {
    const Error e = error_from_wire_kind(static_cast<WireKind>(w), "m");
    EXPECT_EQ(static_cast<int>(e.kind), implied[w]) << wire_kind_name(static_cast<WireKind>(w));
    EXPECT_EQ(e.wire_kind, static_cast<WireKind>(w));
  }
}

TEST(Error, TransportErrorIsRetryableTransport) {
  const Error e = transport_error("connection reset");
  EXPECT_EQ(e.kind, ErrorKind::Retryable);
  EXPECT_EQ(e.wire_kind, WireKind::Transport);
  EXPECT_EQ(e.message, "connection reset");
  EXPECT_EQ(e.source, nullptr);
}

TEST(Error, DebugFormShowsEveryField) {
  // The message is quoted with its own quotes escaped, and an absent wire kind or source prints as
  // None.
  EXPECT_EQ(invalid_arg_error("bad \"x\"").debug(),
            "Error { kind: InvalidArg, wire_kind: None, message: \"bad \\\"x\\\"\", source: None }");
  Error outer = error_new(ErrorKind::Platform, "outer").with_source(transport_error("inner"));
  EXPECT_EQ(outer.debug(),
            "Error { kind: Platform, wire_kind: None, message: \"outer\", source: Some(Error { kind: "
            "Retryable, wire_kind: Some(Transport), message: \"inner\", source: None }) }");
  EXPECT_EQ(outer.display(), "outer");
  // With true, only the outer error is laid out over several lines and the nested source keeps its
  // one-line form; display shows just the message.
  EXPECT_EQ(outer.debug(true),
            "Error {\n    kind: Platform,\n    wire_kind: None,\n    message: \"outer\",\n    source: "
            "Some(Error { kind: Retryable, wire_kind: Some(Transport), message: \"inner\", source: "
            "None }),\n}");
}

TEST(Error, SecondCauseReplacesTheFirst) {
  Error e = error_new(ErrorKind::Unexpected, "");
  e = std::move(e).with_source(error_new(ErrorKind::Timeout, "first"));
  // The second with_source drops the first cause, and a WorkspaceError source reports no further
  // cause.
  e = std::move(e).with_source(WorkspaceError{"second"});
  ASSERT_NE(e.source, nullptr);
  EXPECT_EQ(e.source->display(), "second");
  EXPECT_EQ(e.source->debug(), "WorkspaceError(\"second\")");
  EXPECT_EQ(e.source->cause(), nullptr);
  EXPECT_EQ(e.display(), "");
}

TEST(Error, CauseChainIsWalkable) {
  // An Error used as a source exposes its own source through cause(), which is how the chain
  // continues past one level.
  Error inner = error_new(ErrorKind::Timeout, "inner").with_source(WorkspaceError{"root"});
  Error outer = error_new(ErrorKind::Platform, "outer").with_source(std::move(inner));
  const ErrorSource* c = outer.source.get();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->display(), "inner");
  ASSERT_NE(c->cause(), nullptr);
  EXPECT_EQ(c->cause()->display(), "root");
}

TEST(Error, WorkspaceErrorBecomesInvalidArg) {
  const Error e = error_from_workspace(WorkspaceError{"no such directory: /x"});
  EXPECT_EQ(e.kind, ErrorKind::InvalidArg);
  EXPECT_FALSE(e.wire_kind.has_value());
  EXPECT_EQ(e.message, "no such directory: /x");
  ASSERT_NE(e.source, nullptr);
}
