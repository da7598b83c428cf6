/*
 * Runs ensure_image as a small state machine over Describe, Delete and Create. It prepares the
 * artifact on the blocking pool, fetches the sandbox's AWS services and account when missing, and
 * builds the image ARN. A describe then reuses a usable image, deletes a failed or forced one,
 * waits out a deleting one, waits for one in progress, and uploads and creates one that is absent.
 * The flags uploaded, deleted and retried persist across iterations: the artifact is put at most
 * once, force applies only until one delete, and a vanished image or a refused create gets one
 * restart.
 */
#include "components/app/images/ops/ensure_image.hpp"

#include "components/app/control/model/image_state.hpp"
#include "components/app/control/ops/zizorir_record.hpp"
#include "components/app/images/ops/create_image.hpp"
#include "components/app/images/ops/delete_wait.hpp"
#include "components/app/images/ops/lookups.hpp"
#include "components/app/images/ops/wait_image.hpp"
#include "platform/codec/text.hpp"
#include "platform/runtime/spawn_blocking.hpp"

namespace zz::images {
namespace {

using control::ImageStateClass;
using control::SharedClient;
using Found = std::optional<control::GetZizorirImageResponseWire>;

// An absent describe counts as Gone, so callers switch on a single value.
ImageStateClass class_of(const Found& found) {
  return found ? control::classify_image_state(found->state) : ImageStateClass::Gone;
}

boost::asio::awaitable<Result<PreparedImageBuild>> prepare_on_pool(EnsureImageRequest request, SharedClient client) {
  // The request is held by shared_ptr so the lambda stored in the std::function is copyable
  // whatever the request's own copy rules are; the job moves the request out when it runs.
  auto input = std::make_shared<EnsureImageRequest>(std::move(request));
  std::function<Result<PreparedImageBuild>()> job = [input, client] {
    return prepare_ensured_image(std::move(*input), *client);
  };
  auto prepared = co_await rt::spawn_blocking_caught(std::move(job));
  // An outer failure means the pool job did not complete. An error the preparation itself returned
  // passes through inside the value.
  if (!prepared) {
    co_return fail(ErrorKind::Unexpected,
                   codec::cat("preparing the image's artifact did not complete: ", prepared.error()));
  }
  co_return std::move(*prepared);
}

// After a failed build wait: one restart when the image vanished under it, else the wait's error.
boost::asio::awaitable<Status> restart_or(Error wait_error, bool retried, SharedClient client, std::string arn) {
  // Only the first failure may restart; a second one returns the wait's own error.
  if (retried) co_return fail(std::move(wait_error));
  // classify_found_image reports whether the image vanished; a failed describe there returns its
  // own error instead.
  ZZ_CO_ASSIGN(bool vanished, co_await classify_found_image(std::move(client), std::move(arn)));
  if (!vanished) co_return fail(std::move(wait_error));
  co_return Status{};
}

}  // namespace

// An image without an active version records an empty version string.
ImageRecord ensured_image_record(const control::GetZizorirImageResponseWire& answer, cost::SizeClass size) {
  return ImageRecord{.arn = answer.image_arn,
                     .name = answer.name,
                     .version = answer.latest_active_image_version.value_or(""),
                     .state = answer.state,
                     .size = size};
}

EnsuredImage code_artifact_uri(const PreparedImageBuild& prepared, ImageRecord image, bool reused, bool uploaded) {
  return EnsuredImage{.image = std::move(image),
                      .artifact_uri = codec::cat("s3://", prepared.s3_bucket, "/", prepared.artifact_key),
                      .warnings = prepared.warnings,
                      .reused = reused,
                      .uploaded = uploaded};
}

boost::asio::awaitable<Result<EnsuredImage>> ensure_image(std::shared_ptr<sandbox::SharedSandbox> cell,
                                                          EnsureImageRequest request) {
  sandbox::Sandbox& sandbox = cell->sandbox;
  const SharedClient client = sandbox.client;
  ZZ_CO_ASSIGN(auto prepared, co_await prepare_on_pool(std::move(request), client));
  if (!sandbox.aws_services) {
    ZZ_CO_ASSIGN(auto services, co_await client->adapters->aws_services(client->region));
    sandbox.aws_services = std::move(services);
  }
  const std::shared_ptr<AwsServices> services = sandbox.aws_services;
  if (!sandbox.account_id) {
    ZZ_CO_ASSIGN(auto account, co_await services->caller_identity());
    sandbox.account_id = std::move(account);
  }
  // The ARN is assembled locally, as arn:aws:lambda:{region}:{account}:zizorir-image:{name}.
  const std::string arn =
      codec::cat("arn:aws:lambda:", region_name(client->region), ":", *sandbox.account_id, ":zizorir-image:",
                 prepared.request.name);
  const BuildWait settings{.timeout = prepared.wait_timeout, .size = prepared.request.size};
  const cost::SizeClass size = prepared.request.size;
  std::string artifact = std::move(prepared.artifact);  // handed to the one upload
  // uploaded keeps the put to one even after a restart, deleted spends force after the first
  // delete, and retried allows a single restart.
  bool uploaded = false, deleted = false, retried = false;

  // The lambda captures by reference, so uploaded is read at return time, and the sandbox is
  // marked only on a successful return.
  auto finish = [&](ImageRecord image, bool reused) {
    sandbox.image_exists = true;
    sandbox.image = image;
    return code_artifact_uri(prepared, std::move(image), reused, uploaded);
  };

  enum class Next { Describe, Delete, Create };
  Next next = Next::Describe;
  Found found;
  for (;;) {
    if (next == Next::Describe) {
      ZZ_CO_ASSIGN(found, co_await get_zizorir_image(client, arn));
      // Force is spent once this call has deleted the image, so a rebuilt or replaced image is
      // reused after that.
      const bool forced = prepared.force && !deleted;
      switch (class_of(found)) {
        case ImageStateClass::Gone: next = Next::Create; continue;
        case ImageStateClass::Usable:
          if (!forced) co_return finish(ensured_image_record(*found, size), true);
          next = Next::Delete;
          continue;
        case ImageStateClass::Failed: next = Next::Delete; continue;
        case ImageStateClass::Deleting:
          // With std::nullopt, only DELETING keeps the wait going; any other state ends it.
          ZZ_CO_CHECK(co_await wait_for_image_deletion(kImagePollInterval, client, arn, std::nullopt));
          next = Next::Create;
          continue;
        case ImageStateClass::InProgress: break;
      }
      // When not forced, the running build is waited for and reused. If the wait fails because the
      // image vanished, the loop describes once more.
      if (!forced) {
        auto waited = co_await wait_for_image(client, arn, settings);
        if (waited) co_return finish(std::move(*waited), true);
        ZZ_CO_CHECK(co_await restart_or(std::move(waited).error(), retried, client, arn));
        retried = true;
        continue;
      }
      // Forced while building: let the build end (the service refuses to delete a CREATING image).
      const TimeSpan start = client->clock->elapsed();
      bool gone = false;
      // Polls every kImagePollInterval until the build leaves the in-progress class, failing once
      // wait_timeout has passed since the first poll.
      for (;;) {
        ZZ_CO_ASSIGN(found, co_await get_zizorir_image(client, arn));
        const ImageStateClass now = class_of(found);
        if (now == ImageStateClass::Gone) {
          gone = true;
          break;
        }
        if (now != ImageStateClass::InProgress) break;
        const TimeSpan elapsed = saturating_sub(client->clock->elapsed(), start);
        if (elapsed >= prepared.wait_timeout) {
          co_return fail(control::deadline_error(codec::cat("image ", arn, " did not finish building"), elapsed));
        }
        co_await client->clock->sleep(kImagePollInterval);
      }
      // The image disappeared during the wait, which counts as the forced delete.
      if (gone) {
        deleted = true;
        next = Next::Create;
        continue;
      }
      // A fresh describe supplies the state the delete step starts from.
      ZZ_CO_ASSIGN(found, co_await get_zizorir_image(client, arn));
      next = Next::Delete;
      continue;
    }
    if (next == Next::Delete) {
      // The state that led here is the one a describe may still report until the delete shows.
      std::string led_here = found ? found->state : std::string();
      ZZ_CO_ASSIGN(auto end, co_await delete_image_and_wait(kImagePollInterval, client, arn, std::move(led_here)));
      // A replaced image is someone else's fresh one: the old one is gone all the same, so even a
      // forced call now takes what it finds.
      deleted = true;
      if (end == DeletionEnd::Replaced) {
        next = Next::Describe;
        continue;
      }
      next = Next::Create;
      continue;
    }
    // The artifact string is moved into the single put, and a later create after a restart reuses
    // the uploaded object.
    if (!uploaded) {
      ZZ_CO_CHECK(co_await services->put_object(prepared.s3_bucket, prepared.artifact_key, std::move(artifact)));
      uploaded = true;
    }
    // prepared.request is copied here, so a create after a restart sends the same request again.
    auto created = co_await create_image(client, prepared.request);
    if (created) {
      auto waited = co_await wait_for_image(client, created->image_arn, settings);
      if (waited) {
        // The record takes the log group and stream this create sent.
        waited->log_group = created->log_group;
        waited->log_stream = created->log_stream;
        co_return finish(std::move(*waited), false);
      }
      ZZ_CO_CHECK(co_await restart_or(std::move(waited).error(), retried, client, arn));
      retried = true;
      next = Next::Describe;
      continue;
    }
    // Only a Platform error is treated as a possible name conflict; any other kind ends the call.
    if (created.error().kind != ErrorKind::Platform) co_return fail(std::move(created).error());
    // Refused: a concurrent caller may have created the name first.
    ZZ_CO_ASSIGN(found, co_await get_zizorir_image(client, arn));
    const ImageStateClass now = class_of(found);
    // A usable image another caller built is reused and reported as reused.
    if (now == ImageStateClass::Usable) co_return finish(ensured_image_record(*found, size), true);
    // Nothing holds the name, so the refusal had another cause. One more describe cycle is allowed
    // before the create's error is returned.
    if (now == ImageStateClass::Gone || now == ImageStateClass::Deleting) {
      if (retried) co_return fail(std::move(created).error());
      retried = true;
      next = Next::Describe;
      continue;
    }
    // Otherwise the name is held by an image in progress or failed. Its wait decides the outcome,
    // and a vanished image earns one restart.
    auto waited = co_await wait_for_image(client, arn, settings);
    if (waited) co_return finish(std::move(*waited), true);
    ZZ_CO_CHECK(co_await restart_or(std::move(waited).error(), retried, client, arn));
    retried = true;
    next = Next::Describe;
  }
}

}  // namespace zz::images
