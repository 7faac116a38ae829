// Deploying the model service on a pod: one long bridge request, with the
// host's deploy progress polled once a second while it is open and handed to
// a callback, or a time-based estimate when the host has nothing to show.
//
// Thread rule: free functions. The request runs on a thread of its own; the
// polls and every callback run on the calling thread, one after another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "nbx/bridge/host_bridge.h"
#include "nbx/pipeline/step_events.h"

namespace nbx {

// Receives each startup status; an empty function receives nothing.
using ServiceProgressFn = std::function<void(const HostServiceDeployStatus&)>;

// How often the deploy progress is polled while the request is open.
inline constexpr std::chrono::seconds kDeployProgressInterval{1};

// The deploy request the runs send: the model service with `compose`, its
// folder overwritten, no forced re-creation.
DeployServiceRequest modelServiceDeployRequest(std::string compose);

// One progress query and, when it yields something to show, one call of
// `onProgress` (the host's status, or its coarse estimate for `elapsed`).
// False when the query failed, or found the service finished while
// `final` is false: a finished status is passed on only after the request.
bool emitServiceDeployProgress(const Context& ctx, const HostBridge& bridge,
                               std::string_view serial, std::string_view userID,
                               std::chrono::nanoseconds elapsed, bool final,
                               const ServiceProgressFn& onProgress);

// How much earlier than a deploy request went out the host may date the
// start that request began: the host's clock and the service's need not
// agree.
inline constexpr std::chrono::seconds kStartClockSkew{30};

// True when `hostTime`, a time the host stamped on a start (Unix seconds; 0
// or less: none), is at most kStartClockSkew before `sentAt`, the time a
// deploy request went out: a time of that request's start, not of an older
// one. False when `sentAt` is zero: no request is known.
bool isOwnStartTime(const Time& sentAt, std::int64_t hostTime);
// True when `status` is of the start that the deploy request sent at
// `sentAt` began: its start time is one of that start's.
bool serviceStartBelongsTo(const Time& sentAt, const HostServiceDeployStatus& status);
// True when `status` says the start completed.
bool serviceStartSucceeded(const HostServiceDeployStatus& status);

// Runs `work` on a thread of its own and follows the host's deploy progress
// until it returns: its outcome after one last progress hand-off, or the
// token's error as soon as the token ends (`work` must then end with it).
Result<void> followServiceStart(const Context& ctx, const HostBridge& bridge,
                                std::string_view serial, std::string_view userID,
                                const ServiceProgressFn& onProgress,
                                const std::function<Result<void>()>& work);

// Sends the deploy request, sent at `sentAt`, and follows its progress
// until it returns (see followServiceStart). The request is sent again only
// when the host surely did not act on it; after any other failure the
// host's progress decides whether its start runs (and is waited for),
// completed, or failed. Its retries are reported to `events`.
Result<void> deployServiceWithProgress(const Context& ctx, const HostBridge& bridge,
                                       std::string_view serial, std::string_view userID,
                                       const ServiceProgressFn& onProgress,
                                       const DeployServiceRequest& request, const Time& sentAt,
                                       const StepEvents* events = nullptr);

// The host's start of the model service that a deploy sent at `sentAt`
// began, when the host still shows it; nullopt when the host shows no such
// start. Transient failures of the query are ridden out for a minute, as the
// host app may come up after the service; the error when it cannot be told.
Result<std::optional<HostServiceDeployStatus>> findOwnStart(const Context& ctx,
                                                            const HostBridge& bridge,
                                                            std::string_view serial,
                                                            std::string_view userID,
                                                            const Time& sentAt);

// Follows the start that a deploy sent at `sentAt` began and that still
// runs on the host, with its progress, as deployServiceWithProgress would.
Result<void> resumeServiceStart(const Context& ctx, const HostBridge& bridge,
                                std::string_view serial, std::string_view userID,
                                const ServiceProgressFn& onProgress, const Time& sentAt,
                                const StepEvents* events = nullptr);

}  // namespace nbx
