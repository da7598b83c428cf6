#include "components/app/names/import.hpp"

#include "components/app/names/name_record.hpp"
#include "components/app/session/request_road.hpp"
#include "components/core/prelude/name_record_text.hpp"
#include "platform/codec/text.hpp"

namespace zz::names {
namespace {

using codec::cat;

// Whether the name is free (false) or filed for this VM (true); a record of another VM, or one that
// cannot be read for whatever reason, holds the name.
Result<bool> check_conflict(NameStore& store, const NameRecord& record) {
  auto filed = store.read(record.name);
  if (filed && !*filed) return false;
  if (filed && (*filed)->zizorir_id == record.zizorir_id) return true;
  const std::string owner = filed ? (*filed)->zizorir_id : std::string("an unreadable record");
  return fail(ErrorKind::Precondition,
              cat(codec::quote(record.name), " is already registered in ", store.directory(), " to ", owner,
                  ", and this import names ", record.zizorir_id,
                  ": a name is a              promise about which VM answers to it, and nothing overwrites one "
                  "silently"));
}

}  // namespace

boost::asio::awaitable<Status> probe_dev_null(session::DaemonSession session) {
  auto sending = session::send_daemon_request(std::move(session),
                                              session::daemon_request_new("GET", "/v1/fs/file?path=%2Fdev%2Fnull"));
  auto answer = co_await std::move(sending);
  if (answer || answer.error().wire_kind == WireKind::NotFound) co_return Status{};
  co_return fail(std::move(answer).error());
}

boost::asio::awaitable<Result<bool>> import_name_record(std::shared_ptr<NameStore> store, NameRecord record,
                                                        session::DaemonSession session, AnswerProbe probe) {
  ZZ_CO_CHECK(check_conflict(*store, record));
  // A probe only proves the token it is sent with.
  if (session.endpoint() != record.endpoint || session.agent_token() != record.agent_token) {
    co_return fail(ErrorKind::InvalidArg,
                   cat("the session isn't attached with the record for ", codec::quote(record.name),
                       ": a probe proves the token it's              sent with, so attach with the record's own "
                       "endpoint and token"));
  }
  auto probing = probe(std::move(session));
  ZZ_CO_CHECK(co_await std::move(probing));
  ZZ_CO_ASSIGN(NameRecord checked, name_record_from_json(name_record_to_json(record)));
  // Another writer may have filed the name while the probe was out.
  ZZ_CO_ASSIGN(const bool refresh, check_conflict(*store, checked));
  ZZ_CO_CHECK(store->create(checked));
  co_return refresh;
}

}  // namespace zz::names
