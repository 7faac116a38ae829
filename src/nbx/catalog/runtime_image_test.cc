/*
 * Checks how the runtime image description reacts to its environment variables, from the untouched
 * embedded values to single and combined overrides. The table tests set variables for one case at
 * a time, then build the descriptor through the same calls that read the environment, so parsing,
 * merging and validation are exercised together. Expected messages are compared as whole strings,
 * so rewording one in the validator means changing it here too.
 */
#include "nbx/catalog/runtime_image.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>

#include "nbx/build_settings.h"
#include "support/test_env.h"

namespace nbx {
namespace {

using testing::ScopedEnv;

// 64 hex digits, so it passes the length and digit checks and a case can reach the URL checks.
constexpr std::string_view kOtherDigest =
    "aa11bb22cc33dd44ee55ff6600112233445566778899aabbccddeeff00112233";

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Mirrors the path the validator builds but keeps the digest's case, which lets a case ask for an
// upper-case path. The host may carry a port.
std::string cdnUrl(std::string_view digest, std::string_view host = build::kRegistryCdnHost) {
  return fmt::format("https://{}/docker/registry/v2/blobs/sha256/{}/{}/data", host,
                     digest.substr(0, 2), digest);
}

// Needs the TAVU_RUNTIME_IMAGE_* variables to be unset, since the descriptor is built from the
// environment.
TEST(RuntimeImageTest, EmbeddedDescriptionIsValid) {
  const RuntimeImageDescriptor image = runtimeImageDescriptor();
  EXPECT_EQ(image.name, "tavu-5.2-brisk-origin-r5000-0.1.7.tar");
  EXPECT_EQ(image.size, 136913408000);
  EXPECT_EQ(image.url, cdnUrl(image.sha256));
  EXPECT_TRUE(validateRuntimeImageDescriptor(image).has_value());
}

// Each case has two results because the parser and the descriptor differ: "-5" reads as -5, yet
// the descriptor keeps the embedded size, which only a positive number replaces.
TEST(RuntimeImageTest, SizeOverrideReadsOnlyPositiveNumbers) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t wantSize, wantDescriptorSize;
  };
  const std::int64_t embedded = 136913408000;
  const Case cases[] = {
      {std::nullopt, 0, embedded},
      {"letters", 0, embedded},
      {"0", 0, embedded},
      {"-5", -5, embedded},
      {" 42 ", 42, 42},
      {"99999999999999999999", std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min(), embedded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Lives for one iteration, so both calls below see the same value.
    ScopedEnv env("TAVU_RUNTIME_IMAGE_SIZE", c.value);
    EXPECT_EQ(runtimeImageSize(), c.wantSize);
    EXPECT_EQ(runtimeImageDescriptor().size, c.wantDescriptorSize);
  }
}

// Every case starts from the embedded description and changes only the listed variables. Cases
// aimed at the scheme, host, query or fragment also set a digest, and their URLs carry that
// digest, so the part under test is the only mismatch.
TEST(RuntimeImageTest, OverridesAreCheckedInOrder) {
  const std::string cdn = std::string(build::kRegistryCdnHost);
  const std::string cdnMessage =
      "runtime image must be downloaded over https from the registry CDN " + cdn;
  // Prefix and digits are both in capitals, to show that the whole ID is compared without regard
  // to case.
  const std::string upperId = "SHA256:" + std::string(64, 'A');
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string wantError;  // empty: valid
  };
  // For the "http scheme" case, substr(5) removes "https" from the URL, and "http" is put in its
  // place.
  const std::vector<Case> cases = {
      {"name with slash",
       {{"TAVU_RUNTIME_IMAGE_NAME", "a/b.tar"}},
       "runtime image archive name is invalid"},
      {"name with backslash",
       {{"TAVU_RUNTIME_IMAGE_NAME", "a\\b.tar"}},
       "runtime image archive name is invalid"},
      {"short digest",
       {{"TAVU_RUNTIME_IMAGE_SHA256", "abc"}},
       "runtime image metadata is incomplete"},
      {"non-hex digest",
       {{"TAVU_RUNTIME_IMAGE_SHA256", std::string(64, 'g')}},
       "runtime image SHA256 is invalid"},
      {"bad image id", {{"TAVU_RUNTIME_IMAGE_ID", "sha256:abc"}}, "runtime image ID is invalid"},
      {"upper-case image id", {{"TAVU_RUNTIME_IMAGE_ID", upperId}}, ""},
      {"blank image id keeps the embedded one", {{"TAVU_RUNTIME_IMAGE_ID", "   "}}, ""},
      {"digest without matching url",
       {{"TAVU_RUNTIME_IMAGE_SHA256", std::string(kOtherDigest)}},
       "runtime image CDN URL does not match its SHA256"},
      {"digest with matching url",
       {{"TAVU_RUNTIME_IMAGE_SHA256", std::string(kOtherDigest)},
        {"TAVU_RUNTIME_IMAGE_URL", cdnUrl(kOtherDigest)}},
       ""},
      {"http scheme",
       {{"TAVU_RUNTIME_IMAGE_SHA256", std::string(kOtherDigest)},
        {"TAVU_RUNTIME_IMAGE_URL", "http" + cdnUrl(kOtherDigest).substr(5)}},
       cdnMessage},
      {"other host",
       {{"TAVU_RUNTIME_IMAGE_SHA256", std::string(kOtherDigest)},
        {"TAVU_RUNTIME_IMAGE_URL", cdnUrl(kOtherDigest, "mirror.example")}},
       cdnMessage},
      {"same host with port and capitals",
       {{"TAVU_RUNTIME_IMAGE_SHA256", std::string(kOtherDigest)},
        {"TAVU_RUNTIME_IMAGE_URL", cdnUrl(kOtherDigest, fmt::format("{}:8443", asciiUpper(cdn)))}},
       ""},
      {"upper-case digest in the path",
       {{"TAVU_RUNTIME_IMAGE_SHA256", asciiUpper(kOtherDigest)},
        {"TAVU_RUNTIME_IMAGE_URL", cdnUrl(asciiUpper(kOtherDigest))}},
       "runtime image CDN URL does not match its SHA256"},
      {"upper-case digest, lower-case path",
       {{"TAVU_RUNTIME_IMAGE_SHA256", asciiUpper(kOtherDigest)},
        {"TAVU_RUNTIME_IMAGE_URL", cdnUrl(kOtherDigest)}},
       ""},
      {"query",
       {{"TAVU_RUNTIME_IMAGE_SHA256", std::string(kOtherDigest)},
        {"TAVU_RUNTIME_IMAGE_URL", cdnUrl(kOtherDigest) + "?x=1"}},
       "runtime image CDN URL does not match its SHA256"},
      {"fragment",
       {{"TAVU_RUNTIME_IMAGE_SHA256", std::string(kOtherDigest)},
        {"TAVU_RUNTIME_IMAGE_URL", cdnUrl(kOtherDigest) + "#x"}},
       "runtime image CDN URL does not match its SHA256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps all of a case's variables set until its checks are done; creating each one as a
    // loop-local object would end it before the descriptor is built.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    const Result<void> valid = validateRuntimeImageDescriptor(runtimeImageDescriptor());
    if (c.wantError.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error().text;
    } else {
      // Stops the test here if validation succeeded, because there would be no error to read on
      // the next line.
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().text, c.wantError);
    }
  }
}

}  // namespace
}  // namespace nbx
