// Taking over a VM another process launched, from the facts that process handed over. The VM was
// bootstrapped by its own launch: nothing is delivered to it, and one GetZizorir gives the state
// every later guard starts from.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "components/app/sandbox/sandbox.hpp"
#include "components/core/prelude/name_store.hpp"

namespace zz::sandbox {

// A new cell holding the adopted sandbox; private to the call until returned, so no lock is taken.
boost::asio::awaitable<Result<std::shared_ptr<SharedSandbox>>> adopt_with_client(std::string zizorir_id,
                                                                                 std::string endpoint,
                                                                                 std::string agent_token,
                                                                                 control::SharedClient client);

// The registered record of `name` and the region it was registered in, checked against the region
// the caller asked for before any network call. The caller then connects a client for that region
// and adopts the record's VM with it.
struct NamedVm {
  NameRecord record;
  Region region;
};
Result<NamedVm> find_named_vm(NameStore& store, std::string_view name, const Region& region);

}  // namespace zz::sandbox
