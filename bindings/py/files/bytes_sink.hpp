// Downloads written straight into the storage of a new bytes object, so that a body of hundreds of
// MiB exists once and is never copied. The object is made, with the interpreter lock, once the
// answer's head has declared the length and before any body byte is read; the runtime then writes
// it without the lock, since nothing else can see it: Python gets it only once it is full. It is
// made and released with the lock on the caller's thread (blocking) or the loop's (awaited), never
// on a runtime thread, and an awaited download's object stays alive until its task has ended.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bindings/py/kit/coroutine.hpp"
#include "bindings/py/kit/ref.hpp"
#include "components/core/prelude/body_sink.hpp"

namespace zz::py {

// Runs a download with the sink it is given; the answer is the body only when the sink got none
// of it (a body of undeclared length).
using BytesDownload = std::function<boost::asio::awaitable<Result<std::string>>(std::shared_ptr<BodySink>)>;

// The blocking form: the download's bytes, or its error raised.
Ref download_bytes(BytesDownload download);
// The awaitable form.
std::unique_ptr<PendingOperation> download_bytes_async(BytesDownload download);

}  // namespace zz::py
