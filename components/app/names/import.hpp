// Filing a name record written elsewhere, only after its VM has answered through a session
// attached with the record's own endpoint and token: a name is a promise about which VM answers to
// it, so a name held by another VM (or by a file nobody can read) is never overwritten.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "components/app/session/daemon_session.hpp"
#include "components/core/prelude/name_store.hpp"

namespace zz::names {

// One authenticated request through the session; success when the daemon answered at all.
using AnswerProbe = std::function<boost::asio::awaitable<Status>(session::DaemonSession)>;

// The existence test of the guest's /dev/null: any answer, found or not, is the VM answering.
boost::asio::awaitable<Status> probe_dev_null(session::DaemonSession session);

// True when the record refreshed a record of the same VM, false when the name was free. Nothing is
// written when a check refuses or the probe fails.
boost::asio::awaitable<Result<bool>> import_name_record(std::shared_ptr<NameStore> store, NameRecord record,
                                                        session::DaemonSession session, AnswerProbe probe);

}  // namespace zz::names
