/*
 * Builds the description of the runtime image archive and checks it before use. The embedded JSON
 * document gives the base values, non-blank environment overrides replace them one field at a
 * time, and validation then runs over the merged result. The building step reports no errors, so a
 * bad override only shows up when validateRuntimeImageDescriptor is called. The helpers parse just
 * the URL and number forms these steps need.
 */
#include "nbx/catalog/runtime_image.h"

#include <charconv>
#include <limits>
#include <optional>

#include "base/env.h"
#include "base/text.h"
#include "nbx/build_settings.h"
#include "resources/nbx_resources.h"

namespace nbx {

namespace {

// True for empty text too, so each caller settles the length first.
bool isHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The port is checked by parseUrl but not kept, so it plays no part in later comparisons.
struct UrlParts {
  std::string scheme;
  std::string hostname;  // without port and brackets
  std::string path;
  bool hasQuery = false;
  bool hasFragment = false;
};

// Just enough of URL parsing to check where the archive comes from: scheme,
// host name, decoded path, and whether a query or fragment is present.
std::optional<UrlParts> parseUrl(std::string_view url) {
  // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and be
  // rejected as control characters.
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ' ') {
      return std::nullopt;
    }
  }
  UrlParts parts;
  // The fragment is cut off before the query is looked for, so a "?" after "#" belongs to the
  // fragment. A bare "#" or "?" at the end sets no flag.
  if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    parts.hasFragment = hash + 1 < url.size();
    url = url.substr(0, hash);
  }
  if (const std::size_t question = url.find('?'); question != std::string_view::npos) {
    parts.hasQuery = question + 1 < url.size();
    url = url.substr(0, question);
  }
  const std::size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) {
    return std::nullopt;
  }
  parts.scheme = asciiLower(url.substr(0, colon));
  url.remove_prefix(colon + 1);
  if (!url.starts_with("//")) {
    return parts;  // no authority: no host
  }
  url.remove_prefix(2);
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  // Drops user information before the host is read, so that its colon is not taken for the port
  // separator.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  // A bracketed host may hold colons itself: "[::1]:8443" gives the host "::1" and the port
  // "8443". After the bracket only a port may follow.
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    parts.hostname = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') {
      return std::nullopt;
    }
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    const std::size_t portColon = authority.rfind(':');
    parts.hostname = std::string(authority.substr(0, portColon));
    port =
        portColon == std::string_view::npos ? std::string_view() : authority.substr(portColon + 1);
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string path;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') {
      path += url[i];
      continue;
    }
    // Both digits must be there: "%41" decodes to "A", while "%4" at the end or "%zz" makes the
    // whole URL unreadable.
    if (i + 2 >= url.size() || !isHex(url.substr(i + 1, 2))) {
      return std::nullopt;
    }
    path += static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  parts.path = std::move(path);
  return parts;
}

// A size override read as a base-10 64-bit integer: 0 when blank or not a
// number, clamped to the 64-bit range when it overflows.
std::int64_t parseImageSize(std::string_view text) {
  // The sign is taken off by hand because from_chars does not accept a leading "+". With only
  // digits left, overflow is the one way the conversion can fail, and the remembered sign picks
  // which limit to return.
  text = trimSpace(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return 0;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return negative ? -value : value;
}

}  // namespace

RuntimeImageOverrides runtimeImageOverrides() {
  return {.name = std::string(environment("TAVU_RUNTIME_IMAGE_NAME")),
          .url = std::string(environment("TAVU_RUNTIME_IMAGE_URL")),
          .size = std::string(environment("TAVU_RUNTIME_IMAGE_SIZE")),
          .sha256 = std::string(environment("TAVU_RUNTIME_IMAGE_SHA256")),
          .imageId = std::string(environment("TAVU_RUNTIME_IMAGE_ID"))};
}

std::int64_t runtimeImageSize() { return parseImageSize(environment("TAVU_RUNTIME_IMAGE_SIZE")); }

// When the embedded document cannot be decoded, this starts from an empty descriptor, which
// validation rejects unless overrides fill in the required fields.
RuntimeImageDescriptor runtimeImageDescriptor(const RuntimeImageOverrides& overrides) {
  RuntimeImageDescriptor image =
      json::decode<RuntimeImageDescriptor>(resources::runtimeImageDocument, json::Members::Lenient)
          .value_or(RuntimeImageDescriptor{});
  if (std::string_view name = trimSpace(overrides.name); !name.empty()) {
    image.name = name;
  }
  if (std::string_view url = trimSpace(overrides.url); !url.empty()) {
    image.url = url;
  }
  // The parser's 0 for blank or unreadable text and any negative number both leave the embedded
  // size in place.
  if (const std::int64_t size = parseImageSize(overrides.size); size > 0) {
    image.size = size;
  }
  if (std::string_view sha256 = trimSpace(overrides.sha256); !sha256.empty()) {
    image.sha256 = sha256;
  }
  if (std::string_view imageId = trimSpace(overrides.imageId); !imageId.empty()) {
    image.imageId = imageId;
  }
  return image;
}

RuntimeImageDescriptor runtimeImageDescriptor() {
  return runtimeImageDescriptor(runtimeImageOverrides());
}

// The order of the checks decides which message a descriptor with several problems gets. The
// digest's length and digits are settled before the URL check, which cuts the digest up to build
// the expected path.
Result<void> validateRuntimeImageDescriptor(const RuntimeImageDescriptor& image) {
  const std::string_view name = image.name;
  const std::string_view lastComponent =
      name.find('/') == std::string_view::npos ? name : name.substr(name.rfind('/') + 1);
  // The explicit length 5 keeps the NUL byte in the set; a plain literal would end before it.
  if (name.empty() || name != lastComponent ||
      name.find_first_of(std::string_view("\\/\r\n\0", 5)) != std::string_view::npos) {
    return fail(errorf("runtime image archive name is invalid"));
  }
  if (image.size <= 0 || image.sha256.size() != 64) {
    return fail(errorf("runtime image metadata is incomplete"));
  }
  if (!isHex(image.sha256)) {
    return fail(errorf("runtime image SHA256 is invalid"));
  }
  if (!image.imageId.empty()) {
    const std::string id = asciiLower(image.imageId);
    // 71 is the 7 bytes of "sha256:" plus 64 digits. The ID is lower-cased first, so an upper-case
    // prefix passes as well.
    if (!id.starts_with("sha256:") || id.size() != 71 || !isHex(std::string_view(id).substr(7))) {
      return fail(errorf("runtime image ID is invalid"));
    }
  }
  const std::optional<UrlParts> url = parseUrl(image.url);
  if (!url || url->scheme != "https" ||
      asciiLower(url->hostname) != asciiLower(build::kRegistryCdnHost)) {
    return fail(errorf("runtime image must be downloaded over https from the registry CDN {}",
                       build::kRegistryCdnHost));
  }
  // Only the digest is lower-cased, not the URL's path. A digest starting "aa11" therefore needs a
  // path with "/aa/aa11" in it, and the same path in capitals fails.
  const std::string digest = asciiLower(image.sha256);
  const std::string wantedPath =
      fmt::format("/docker/registry/v2/blobs/sha256/{}/{}/data", digest.substr(0, 2), digest);
  if (url->path != wantedPath || url->hasQuery || url->hasFragment) {
    return fail(errorf("runtime image CDN URL does not match its SHA256"));
  }
  return {};
}

}  // namespace nbx
