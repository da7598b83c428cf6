// The system implementation of the Adapters port.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "components/core/prelude/aws_port.hpp"
#include "components/core/prelude/ports.hpp"
#include "components/core/prelude/region.hpp"

namespace zz::adapters {

class SystemAdapters final : public Adapters {
 public:
  // How the S3 and STS client of a region is made. It is handed in by whoever builds the adapters
  // (the control-plane client's construction), because the signed clients are built on top of this
  // library and it cannot reach them itself.
  using AwsServicesFactory = std::function<
      boost::asio::awaitable<Result<std::shared_ptr<AwsServices>>, boost::asio::any_io_executor>(Region)>;

  SystemAdapters() = default;
  explicit SystemAdapters(AwsServicesFactory aws_services) : aws_services_(std::move(aws_services)) {}

  std::string debug() const override { return "SystemAdapters"; }
  // An HttpDaemonTransport that trusts the system store plus AWS_CA_BUNDLE.
  Result<std::shared_ptr<DaemonTransport>> daemon_transport(std::string endpoint, TimeSpan request_timeout) override;
  // A new RuntimeClock based at this instant.
  std::shared_ptr<Clock> clock() override;
  void warn(std::string_view message) override;
  // Without a factory: Unexpected "no S3 and STS client can be made here: ...".
  boost::asio::awaitable<Result<std::shared_ptr<AwsServices>>, boost::asio::any_io_executor> aws_services(
      Region region) override;

 private:
  AwsServicesFactory aws_services_;
};

// `message` and a newline written to standard error in one write, under the stream's lock, so
// that concurrent warnings never interleave within a line. A failed write is ignored.
void warn_line(std::string_view message) noexcept;

}  // namespace zz::adapters
