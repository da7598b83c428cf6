/*
 * Tests connect_control_plane_with_port. An optional port overrides the client's daemon port, and
 * port 0 is refused with the same message control::check_port_number gives. A region that cannot
 * make a client fails before the port is checked at all.
 */
#include "components/wiring/control/facades.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "components/app/control/model/launch_check.hpp"
#include "platform/runtime/block_on.hpp"

namespace zz {
namespace {

// The facade reads the process environment: static keys, no shared files, no instance metadata,
// so building a client touches nothing outside this process.
class ConnectWithPort : public ::testing::Test {
 protected:
  // The last argument 1 overwrites values already set, so settings from the shell running the
  // tests do not leak in. The endpoint is a closed local port.
  void SetUp() override {
    ::setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", 1);
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    ::setenv("AWS_CONFIG_FILE", "/nonexistent/zz-config", 1);
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/zz-credentials", 1);
    ::setenv("AWS_ENDPOINT_URL_LAMBDA", "http://127.0.0.1:1", 1);
  }
};

TEST_F(ConnectWithPort, PortReplacesTheDaemonPortOnlyWhenGiven) {
  struct Row {
    std::optional<std::uint16_t> port;
    std::uint16_t daemon_port;
  };
  // Without a port the client keeps 9000; 65535 shows that the top of the range passes.
  for (const Row& row : {Row{std::nullopt, 9000}, Row{8080, 8080}, Row{65535, 65535}}) {
    auto client = rt::block_on(connect_control_plane_with_port(Region::us_east_1(), row.port));
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ((*client)->daemon_port, row.daemon_port);
    EXPECT_EQ((*client)->region, Region::us_east_1());
  }
}

TEST_F(ConnectWithPort, PortZeroIsRefusedByThePortCheck) {
  auto client = rt::block_on(connect_control_plane_with_port(Region::us_east_1(), std::uint16_t{0}));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ErrorKind::InvalidArg);
  EXPECT_EQ(client.error().message, control::check_port_number("port", 0).error().message);
}

TEST_F(ConnectWithPort, AClientThatCannotBeBuiltIsReportedBeforeThePort) {
  // Port 0 would fail on its own as well. A message that names the quoted region and lacks "port
  // is 0" shows that the client error comes first.
  auto client = rt::block_on(connect_control_plane_with_port(unlisted_region("not a host"), std::uint16_t{0}));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ErrorKind::InvalidArg);
  EXPECT_EQ(client.error().message.find("port is 0"), std::string::npos) << client.error().message;
  EXPECT_NE(client.error().message.find("\"not a host\""), std::string::npos) << client.error().message;
}

}  // namespace
}  // namespace zz
