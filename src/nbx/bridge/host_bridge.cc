/*
 * Turns calls about pods and host jobs into HTTP requests under one path prefix and reads the JSON
 * answers into records. Every request goes through doJSONWithClient, which adds the user header
 * and applies the body limit. callOK and postHostJSONWithClient add the status check, the first
 * for exactly 200, the second for the whole 2xx range. A Result holds either an answer or an
 * error, while a Salvaged can hold part of a record beside its error. Errors made from a status
 * pass through answerError, whose flags tell a caller whether asking again makes sense.
 */
#include "nbx/bridge/host_bridge.h"

#include <fmt/core.h>

#include "base/text.h"
#include "base/url.h"
#include "nbx/bridge/host_errors.h"
#include "nbx/catalog/model.h"

namespace nbx {

namespace {

constexpr std::string_view kBridgePrefix = "/model-host/v1";

// Only the serial is escaped; `rest` is appended as it stands, so it must begin with a slash and
// have its own variable parts escaped already. Serial "SN1" with "/resources" gives
// "/devices/SN1/resources".
std::string devicePath(std::string_view serial, std::string_view rest) {
  return fmt::format("/devices/{}{}", escapePathSegment(serial), rest);
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// The error of an answer with `status`. 500, 502, 503 and 504 say the host
// app is busy or restarting, or that a proxy in front of it failed: the same
// call may well succeed later. Only 503 also says that the host did not act
// on the request; after the others it may have. 404 says the host does not
// know the job or the start asked about.
Error answerError(int status, Error error) {
  // The flags are overwritten and the error's text is kept. A 502 sets `transient` but not
  // `unacted`, a 503 sets both, and a 409 clears both.
  error.transient = status == 500 || status == 502 || status == 503 || status == 504;
  error.unacted = status == 503;
  error.status = status;
  if (status == 404) {
    error.kind = ErrorKind::NotFound;
  }
  return error;
}

// A body limit for error texts: "8 MiB", "16 KiB" or "N bytes".
std::string sizeText(std::size_t bytes) {
  // The larger unit is tried first, since a multiple of 1 MiB also divides by 1 KiB: 8388608 gives
  // "8 MiB" and not "8192 KiB". 16384 gives "16 KiB", and 1500 falls through to "1500 bytes".
  if (bytes % (1 << 20) == 0) {
    return fmt::format("{} MiB", bytes >> 20);
  }
  if (bytes % (1 << 10) == 0) {
    return fmt::format("{} KiB", bytes >> 10);
  }
  return fmt::format("{} bytes", bytes);
}

// The error of a failing answer, from up to 1 MiB of its body.
Error failedAnswerError(const HttpClientResponse& answer) {
  return answerError(answer.status,
                     hostResponseError(answer.statusLine,
                                       std::string_view(answer.body).substr(0, kErrorBodyLimit)));
}

template <class T>
std::string encodeBody(const T& record) {
  return json::encode(record);
}

// The error of a failed artifact job request, with the job record salvaged
// from the body when it parses.
Salvaged<ArtifactPrepareResponse> artifactPreparationErrorResponse(std::string_view statusLine,
                                                                   std::string_view body,
                                                                   std::string_view prefix) {
  const std::string_view text = trimSpace(body);
  Salvaged<ArtifactPrepareResponse> out;
  // The detail starts as the raw body and is replaced only by something better: the record's error
  // first, then its message. With the status line "409 Conflict", an empty error and the message
  // "busy", the text ends in "409 Conflict: busy".
  std::string_view detail = text;
  if (!text.empty()) {
    // Decoded into a separate result, so a body that does not parse, such as one cut at the limit,
    // leaves the job record empty and the raw text as the detail.
    Result<ArtifactPrepareResponse> parsed = json::decode<ArtifactPrepareResponse>(
        body, json::Members::Lenient, json::Extent::WholeText);
    if (parsed) {
      out.value = *std::move(parsed);
      const std::string_view error = trimSpace(out.value.error);
      const std::string_view message = trimSpace(out.value.message);
      if (!error.empty()) {
        detail = error;
      } else if (!message.empty()) {
        detail = message;
      }
    }
  }
  // Formatted before `out` is returned, because `detail` may be a view into the strings of
  // `out.value`.
  out.error = errorf("{} {}: {}", prefix, statusLine, detail);
  return out;
}

// Decodes `body`, keeping what was read before a decode error.
template <class T>
Salvaged<T> decodeSalvaged(const std::string& body) {
  Salvaged<T> out;
  // Decoding straight into `out.value` is what keeps the members read before the failure. A caller
  // has to look at `error` before it takes the value as complete.
  if (Result<void> decoded = json::decodeInto(body, out.value, json::Members::Lenient); !decoded) {
    out.error = std::move(decoded).error();
  }
  return out;
}

// The outcome of an artifact job request or poll: the job on an accepted
// status, else the error with the job salvaged from the body.
Salvaged<ArtifactPrepareResponse> artifactJobAnswer(Result<HttpClientResponse> answer,
                                                    bool accept202, std::string_view prefix) {
  // Without an HTTP answer there is no body to salvage: the job stays empty and the transport
  // error is passed on.
  if (!answer) {
    return {{}, std::move(answer).error()};
  }
  // 202 passes only where the caller allows it. The prepare request does; a poll takes 200 alone,
  // and a 201 is an error for both.
  if (answer->status != 200 && !(accept202 && answer->status == 202)) {
    Salvaged<ArtifactPrepareResponse> failed = artifactPreparationErrorResponse(
        answer->statusLine, std::string_view(answer->body).substr(0, kErrorBodyLimit), prefix);
    // The function above sets the error on every path, so it can be dereferenced here. This step
    // keeps its text and adds the status and the retry flags.
    failed.error = answerError(answer->status, *std::move(failed.error));
    return failed;
  }
  return decodeSalvaged<ArtifactPrepareResponse>(answer->body);
}

}  // namespace

// Paths are joined to this URL without a separator, and the prefix brings its own leading slash,
// so the URL is expected without a trailing one.
HostBridge::HostBridge(std::string backendURL) : backendURL_(std::move(backendURL)) {}

// Sends one request and returns the answer whatever its status; judging the status is left to the
// caller. An error from here means that no answer came or that a successful one was too large.
Result<HttpClientResponse> HostBridge::doJSONWithClient(
    const Context& ctx, const HttpClient& http, std::string_view method, std::string_view path,
    std::optional<std::string> body, std::string_view identity, std::size_t bodyLimit) const {
  HttpClientRequest request{.method = std::string(method),
                            .url = fmt::format("{}{}{}", backendURL_, kBridgePrefix, path),
                            .headers = {{"Content-Type", "application/json"}},
                            .body = std::move(body),
                            .bodyLimit = bodyLimit};
  // A blank identity sends no user header at all, rather than an empty one.
  if (const std::string_view user = trimSpace(identity); !user.empty()) {
    request.headers.emplace_back("X-NB-User-ID", std::string(user));
  }
  Result<HttpClientResponse> answer = http.send(ctx, request);
  // A success body is decoded whole, so a cut one is useless; a failing
  // answer's first bytes still give its error text.
  if (answer && answer->bodyCut && isSuccess(answer->status)) {
    return fail(errorf("bridge answer for {} {}{}: body larger than {}", method, kBridgePrefix,
                       path, sizeText(bodyLimit)));
  }
  return answer;
}

// Posts and returns the raw body of any 2xx answer. Callers that need no record from the host can
// drop the body, and postForRecord decodes it.
Result<std::string> HostBridge::postHostJSONWithClient(const Context& ctx, const HttpClient& http,
                                                       std::string_view path,
                                                       std::optional<std::string> body,
                                                       std::string_view identity) const {
  Result<HttpClientResponse> answer =
      doJSONWithClient(ctx, http, "POST", path, std::move(body), identity);
  if (!answer) {
    return fail(std::move(answer).error());
  }
  if (!isSuccess(answer->status)) {
    return fail(failedAnswerError(*answer));
  }
  return std::move(answer->body);
}

// Combines the 2xx check with a decode of the whole body. A failed request and an unreadable
// answer both come back as the error, with no partial record.
template <class T>
Result<T> HostBridge::postForRecord(const Context& ctx, const HttpClient& http,
                                    std::string_view path, std::optional<std::string> body,
                                    std::string_view identity) const {
  Result<std::string> answer = postHostJSONWithClient(ctx, http, path, std::move(body), identity);
  if (!answer) {
    return fail(std::move(answer).error());
  }
  return json::decode<T>(*answer, json::Members::Lenient);
}

// For requests without a body on the ordinary client, where anything but 200 is a failure, other
// 2xx codes included. `failure` is a format pattern with up to two placeholders, for the status
// line and the trimmed body.
Result<HttpClientResponse> HostBridge::callOK(const Context& ctx, std::string_view method,
                                              std::string_view path, std::string_view identity,
                                              std::string_view failure) const {
  Result<HttpClientResponse> answer =
      doJSONWithClient(ctx, client, method, path, std::nullopt, identity);
  if (!answer) {
    return answer;
  }
  if (answer->status != 200) {
    const std::string_view body = std::string_view(answer->body).substr(0, kErrorBodyLimit);
    // Both arguments are always passed, and fmt ignores one that the pattern does not use: "device
    // host returned {}" leaves the body out. The finished text goes through "{}" so that braces in
    // a JSON body are not read as placeholders.
    return fail(answerError(
        answer->status,
        errorf("{}", fmt::format(fmt::runtime(failure), answer->statusLine, trimSpace(body)))));
  }
  return answer;
}

Result<std::vector<HostDevice>> HostBridge::fetchHostDevices(const Context& ctx,
                                                             std::string_view identity) const {
  Result<HttpClientResponse> answer =
      callOK(ctx, "GET", "/devices", identity, "device host returned {}");
  if (!answer) {
    return fail(std::move(answer).error());
  }
  Result<std::vector<HostDevice>> devices =
      json::decode<std::vector<HostDevice>>(answer->body, json::Members::Lenient);
  // The prefix separates an answer that could not be read from a host that refused the call.
  if (!devices) {
    return fail(wrap(std::move(devices).error(), "decode devices"));
  }
  return devices;
}

// On a decode error the members read so far are returned beside it, so the caller decides whether
// part of a status is of use. PodsAPI::requirements takes it as no status.
Salvaged<HostProcessStatus> HostBridge::fetchProcessStatus(const Context& ctx,
                                                           std::string_view serial,
                                                           std::string_view identity) const {
  Result<HttpClientResponse> answer = callOK(ctx, "GET", devicePath(serial, "/process/status"),
                                             identity, "process status host returned {}");
  if (!answer) {
    return {{}, std::move(answer).error()};
  }
  return decodeSalvaged<HostProcessStatus>(answer->body);
}

// Unlike the process status, a snapshot is whole or absent: memory figures from a half-read answer
// are not handed out.
Result<HostDeviceResources> HostBridge::fetchDeviceResources(const Context& ctx,
                                                             std::string_view serial,
                                                             std::string_view identity) const {
  Result<HttpClientResponse> answer = callOK(ctx, "GET", devicePath(serial, "/resources"), identity,
                                             "resource snapshot host returned {}");
  if (!answer) {
    return fail(std::move(answer).error());
  }
  Result<HostDeviceResources> resources =
      json::decode<HostDeviceResources>(answer->body, json::Members::Lenient);
  if (!resources) {
    return fail(wrap(std::move(resources).error(), "decode resource snapshot"));
  }
  return resources;
}

// Asks about the model service only; its ID is fixed here and just the pod varies. Usage read
// before a decode error is kept.
Salvaged<HostServiceResourceUsage> HostBridge::fetchServiceResources(
    const Context& ctx, std::string_view serial, std::string_view identity) const {
  Result<HttpClientResponse> answer = callOK(
      ctx, "GET",
      devicePath(serial, fmt::format("/services/{}/resources", escapePathSegment(kModelServiceId))),
      identity, "service resources host returned {}");
  if (!answer) {
    return {{}, std::move(answer).error()};
  }
  return decodeSalvaged<HostServiceResourceUsage>(answer->body);
}

// Succeeds only when the host names "aria2" as its downloader and also reports the
// `artifactDownload` capability as true. It calls doJSONWithClient directly, so that a transport
// failure gets its own prefix.
Result<void> HostBridge::requireAria2Downloader(const Context& ctx,
                                                std::string_view identity) const {
  Result<HttpClientResponse> answer =
      doJSONWithClient(ctx, client, "GET", "/capabilities", std::nullopt, identity);
  if (!answer) {
    return fail(wrap(std::move(answer).error(), "host capabilities request failed"));
  }
  if (answer->status != 200) {
    const std::string_view body = std::string_view(answer->body).substr(0, kErrorBodyLimit);
    return fail(answerError(answer->status, errorf("host capabilities returned {}: {}",
                                                   answer->statusLine, trimSpace(body))));
  }
  Result<HostCapabilities> capabilities =
      json::decode<HostCapabilities>(answer->body, json::Members::Lenient);
  if (!capabilities) {
    return fail(wrap(std::move(capabilities).error(), "decode host capabilities"));
  }
  const auto download = capabilities->capabilities.find("artifactDownload");
  // A missing capability counts the same as a false one. The test against the end has to come
  // before `download->second` is read.
  if (capabilities->artifactDownloader != "aria2" || download == capabilities->capabilities.end() ||
      !download->second) {
    return fail(errorf("host does not provide the required Aria2 artifact downloader"));
  }
  return {};
}

// Asks whether the host can stop single services and stops nothing itself. A host without the
// capability gives an error, so that the caller does not fall back to stopping everything on the
// pod.
Result<void> HostBridge::requireSelectiveProcessStop(const Context& ctx,
                                                     std::string_view identity) const {
  Result<HttpClientResponse> answer =
      doJSONWithClient(ctx, client, "GET", "/capabilities", std::nullopt, identity);
  if (!answer) {
    return fail(wrap(std::move(answer).error(), "读取主项目能力失败"));
  }
  if (answer->status != 200) {
    return fail(answerError(answer->status, errorf("主项目能力接口返回 {}", answer->statusLine)));
  }
  Result<HostCapabilities> capabilities =
      json::decode<HostCapabilities>(answer->body, json::Members::Lenient);
  if (!capabilities) {
    return fail(wrap(std::move(capabilities).error(), "解析主项目能力失败"));
  }
  const auto selective = capabilities->capabilities.find("selectiveProcessStop");
  if (selective == capabilities->capabilities.end() || !selective->second) {
    return fail(errorf("主项目不支持按服务停止；为保护 tavu3tts，拒绝执行 stop-all"));
  }
  return {};
}

// Has three outcomes: an error when the caller should stop or ask again, nullopt when the image
// cannot be confirmed, and the status itself. A 503 gives the error, a 404 gives nullopt.
Result<std::optional<ImageStatusResponse>> HostBridge::fetchImageStatus(
    const Context& ctx, std::string_view serial, const ImageStatusRequest& request,
    std::string_view identity) const {
  Result<HttpClientResponse> answer =
      doJSONWithClient(ctx, client, "POST", devicePath(serial, "/images/status"),
                       encodeBody(request), identity, kImageStatusBodyLimit);
  if (!answer) {
    // The caller's own cancellation stops the caller, and a transient
    // failure is the caller's to ask again; any other failure just means the
    // image cannot be confirmed.
    if (std::optional<Error> reason = ctx.err()) {
      return fail(*std::move(reason));
    }
    if (answer.error().transient) {
      return fail(std::move(answer).error());
    }
    return std::nullopt;
  }
  if (answer->status != 200) {
    Error refused =
        answerError(answer->status, errorf("image status host returned {}", answer->statusLine));
    if (refused.transient) {
      return fail(std::move(refused));
    }
    return std::nullopt;
  }
  Result<ImageStatusResponse> status =
      json::decode<ImageStatusResponse>(answer->body, json::Members::Lenient);
  // An unreadable answer confirms nothing, so it is treated like a refusal and not as an error.
  if (!status) {
    return std::nullopt;
  }
  return *std::move(status);
}

// Starts a job or joins the answer the host gives for one. Even a refused request may carry a job
// record, which is returned beside the error.
Salvaged<ArtifactPrepareResponse> HostBridge::requestArtifactPreparation(
    const Context& ctx, const ArtifactPrepareRequest& request, std::string_view identity) const {
  return artifactJobAnswer(
      doJSONWithClient(ctx, client, "POST", "/artifacts/prepare", encodeBody(request), identity),
      /*accept202=*/true, "artifact preparation host returned");
}

// A job the host does not know answers 404, which becomes ErrorKind::NotFound, so a caller can
// tell a lost job from a failed poll.
Salvaged<ArtifactPrepareResponse> HostBridge::fetchArtifactPreparation(
    const Context& ctx, std::string_view job, std::string_view identity) const {
  return artifactJobAnswer(
      doJSONWithClient(ctx, client, "GET", "/artifacts/prepare/" + escapePathSegment(job),
                       std::nullopt, identity),
      /*accept202=*/false, "artifact preparation status host returned");
}

// Sends no body: the job in the path says it all. The record returned is the job as the host
// describes it in its answer to the cancel.
Result<ArtifactPrepareResponse> HostBridge::postArtifactPreparationCancel(
    const Context& ctx, std::string_view job, std::string_view identity) const {
  Result<HttpClientResponse> answer =
      callOK(ctx, "POST", "/artifacts/prepare/" + escapePathSegment(job) + "/cancel", identity,
             "artifact preparation cancel host returned {}: {}");
  if (!answer) {
    return fail(std::move(answer).error());
  }
  return json::decode<ArtifactPrepareResponse>(answer->body, json::Members::Lenient);
}

// Uses the deployment client instead of the ordinary one. A refused load can still return a job,
// while a 2xx answer that does not decode returns an empty one.
Salvaged<ImageLoadResponse> HostBridge::requestImageLoad(const Context& ctx,
                                                         std::string_view serial,
                                                         const ImageLoadRequest& request,
                                                         std::string_view identity) const {
  Result<HttpClientResponse> answer =
      doJSONWithClient(ctx, deploymentClient, "POST", devicePath(serial, "/images/load"),
                       encodeBody(request), identity);
  if (!answer) {
    return {{}, std::move(answer).error()};
  }
  if (!isSuccess(answer->status)) {
    // The host may have started the load before it failed; its job id is kept.
    Salvaged<ImageLoadResponse> failed = decodeSalvaged<ImageLoadResponse>(answer->body);
    // Set after the decode on purpose: a body that is not JSON leaves a decode error, and the
    // error of the status replaces it.
    failed.error = failedAnswerError(*answer);
    return failed;
  }
  Result<ImageLoadResponse> job =
      json::decode<ImageLoadResponse>(answer->body, json::Members::Lenient);
  if (!job) {
    return {{}, std::move(job).error()};
  }
  return {*std::move(job), std::nullopt};
}

// The job is escaped here because devicePath escapes the serial alone; an unescaped slash in it
// would change the route.
Result<ImageLoadResponse> HostBridge::fetchImageLoad(const Context& ctx, std::string_view serial,
                                                     std::string_view job,
                                                     std::string_view identity) const {
  Result<HttpClientResponse> answer =
      callOK(ctx, "GET", devicePath(serial, "/images/load/" + escapePathSegment(job)), identity,
             "image load status host returned {}: {}");
  if (!answer) {
    return fail(std::move(answer).error());
  }
  return json::decode<ImageLoadResponse>(answer->body, json::Members::Lenient);
}

// Needs both the pod and the job, since load jobs are addressed below their device, unlike the
// artifact jobs.
Result<ImageLoadResponse> HostBridge::postImageLoadCancel(const Context& ctx,
                                                          std::string_view serial,
                                                          std::string_view job,
                                                          std::string_view identity) const {
  Result<HttpClientResponse> answer =
      callOK(ctx, "POST", devicePath(serial, "/images/load/" + escapePathSegment(job) + "/cancel"),
             identity, "image load cancel host returned {}: {}");
  if (!answer) {
    return fail(std::move(answer).error());
  }
  return json::decode<ImageLoadResponse>(answer->body, json::Members::Lenient);
}

// Sent without a body on the stop client. How long it may take is also bounded by the context,
// which DeploymentsAPI::cleanup limits to 120 seconds.
Result<ImageCleanupResponse> HostBridge::cleanupImages(const Context& ctx, std::string_view serial,
                                                       std::string_view identity) const {
  return postForRecord<ImageCleanupResponse>(ctx, stopClient, devicePath(serial, "/images/cleanup"),
                                             std::nullopt, identity);
}

// The body of a 2xx answer is dropped; how the deployment goes on is read through
// fetchServiceDeployProgress.
Result<void> HostBridge::deployService(const Context& ctx, std::string_view serial,
                                       const DeployServiceRequest& request,
                                       std::string_view identity) const {
  Result<std::string> answer = postHostJSONWithClient(
      ctx, deploymentClient, devicePath(serial, "/services/deploy"), encodeBody(request), identity);
  if (!answer) {
    return fail(std::move(answer).error());
  }
  return {};
}

// The service ID stands in the query here, so it takes the query escape and not the path one. The
// question mark survives because devicePath leaves `rest` alone.
Result<HostServiceDeployStatus> HostBridge::fetchServiceDeployProgress(
    const Context& ctx, std::string_view serial, std::string_view identity) const {
  Result<HttpClientResponse> answer = callOK(
      ctx, "GET",
      devicePath(serial, "/services/progress?serviceId=" + escapeQueryComponent(kModelServiceId)),
      identity, "service deployment progress host returned {}: {}");
  if (!answer) {
    return fail(std::move(answer).error());
  }
  return json::decode<HostServiceDeployStatus>(answer->body, json::Members::Lenient);
}

// An error means that the probe got no usable answer. What the host found out about the service is
// in the record, so the caller has to read that too.
Result<HealthResponse> HostBridge::probeServiceHealth(const Context& ctx, std::string_view serial,
                                                      const HealthRequest& request,
                                                      std::string_view identity) const {
  return postForRecord<HealthResponse>(ctx, client, devicePath(serial, "/services/health"),
                                       encodeBody(request), identity);
}

// The request names what to stop, and any 2xx answer counts as done; the host's body is not looked
// at.
Result<void> HostBridge::stopProcesses(const Context& ctx, std::string_view serial,
                                       const ProcessStopRequest& request,
                                       std::string_view identity) const {
  Result<std::string> answer = postHostJSONWithClient(
      ctx, stopClient, devicePath(serial, "/process/stop"), encodeBody(request), identity);
  if (!answer) {
    return fail(std::move(answer).error());
  }
  return {};
}

// Names the model service as the one package to stop, so the request does not list other services
// on the pod.
Result<void> HostBridge::stopModelService(const Context& ctx, std::string_view serial,
                                          std::string_view identity) const {
  return stopProcesses(ctx, serial, {.packageIds = {std::string(kModelServiceId)}}, identity);
}

// Makes its own request because callOK would not read the host's error body in the same way. Only
// 200 is success, so a 204 is reported as an error, and a 404 carries ErrorKind::NotFound.
Result<void> HostBridge::removeService(const Context& ctx, std::string_view serial,
                                       std::string_view identity) const {
  Result<HttpClientResponse> answer = doJSONWithClient(
      ctx, client, "DELETE", devicePath(serial, "/services/" + escapePathSegment(kModelServiceId)),
      std::nullopt, identity);
  if (!answer) {
    return fail(std::move(answer).error());
  }
  if (answer->status != 200) {
    return fail(failedAnswerError(*answer));
  }
  return {};
}

}  // namespace nbx
