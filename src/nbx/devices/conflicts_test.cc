/*
 * Pins how raw process and service names become the lists shown before a deployment. The first
 * test feeds host data through classifyProcessConflicts, the second checks the IDs a caller sends
 * back, and the third checks the set and list helpers. Expected lists are compared element by
 * element, so order is part of the contract.
 */
#include "nbx/devices/conflicts.h"

#include <gtest/gtest.h>

namespace nbx {
namespace {

using Strings = std::vector<std::string>;
constexpr std::uint64_t kGiB = 1073741824;

TEST(ConflictsTest, ClassifiesServicesAndOllamaProcesses) {
  const std::vector<HostOllamaProcess> ollama = {
      {"pkg.b", "qwen", "qwen", 1}, {" pkg.a ", "llama", "llama", 2}, {"  ", "x", "x", 3}};
  // Sizes decide some cases: comfy at 2 GiB is protected while webui at half a GiB is in neither
  // list. my-llama-box is protected at only 100 MiB, and tavu3tts-voice is left out despite its 8
  // GiB.
  const std::map<std::string, HostServiceStatus> services = {
      {" Tavu52-Brisk-Origin ", {0}},
      {"tavu52-brisk-origin-debug-v3", {0}},
      {"tavu3tts-voice", {8 * kGiB}},
      {"webui", {kGiB / 2}},
      {"comfy", {2 * kGiB}},
      {"my-llama-box", {100 << 20}},
      {"  ", {9 * kGiB}},
  };
  const ProcessConflicts c = classifyProcessConflicts(ollama, services);
  // The first ID was given with outer blanks and capitals, so a match here shows both are
  // normalized.
  EXPECT_EQ(c.replaceableIDs, (Strings{"tavu52-brisk-origin", "tavu52-brisk-origin-debug-v3"}));
  EXPECT_EQ(c.replaceableReasons, (Strings{"检测到可替换的旧调试服务：tavu52-brisk-origin-debug-v3",
                                           "检测到本项目已部署的模型服务：tavu52-brisk-origin"}));
  // Blank names are dropped, even the one holding 9 GiB, and IDs from both inputs merge into one
  // sorted list.
  EXPECT_EQ(c.protectedIDs, (Strings{"comfy", "my-llama-box", "pkg.a", "pkg.b"}));
  EXPECT_EQ(c.protectedReasons,
            (Strings{"检测到受保护的 Ollama 模型服务", "检测到受保护的模型服务"}));
  // Empty lists encode as null, not [].
  EXPECT_EQ(
      json::encode(classifyProcessConflicts({}, {})),
      R"({"replaceableIDs":null,"replaceableReasons":null,"protectedIDs":null,"protectedReasons":null})");
}

TEST(ConflictsTest, NormalizesConfirmedIDs) {
  struct Case {
    std::string name;
    Strings input;
    std::optional<Strings> want;
    std::string error;
  };
  // The limit counts entries before duplicates are removed: 129 copies of "x" fail although they
  // would reduce to one ID.
  const std::vector<Case> cases = {
      {"trim and dedupe", {" x ", "x", "y"}, Strings{"x", "y"}, ""},
      {"128 repeated entries pass", Strings(128, "x"), Strings{"x"}, ""},
      {"129 entries fail", Strings(129, "x"), std::nullopt,
       "protectedProcessIds exceeds the limit of 128 processes"},
      {"slash", {"ok", "a/b"}, std::nullopt, R"(invalid protected process ID "a/b")"},
      {"line break", {"a\nb"}, std::nullopt, R"(invalid protected process ID "a\nb")"},
      {"blank", {"  "}, std::nullopt, R"(invalid protected process ID "")"},
      {"too long",
       {std::string(129, 'a')},
       std::nullopt,
       "invalid protected process ID \"" + std::string(129, 'a') + "\""},
      {"128 bytes pass", {std::string(128, 'a')}, Strings{std::string(128, 'a')}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Strings> ids = normalizeProcessIDs(c.input);
    if (c.want) {
      ASSERT_TRUE(ids.has_value()) << ids.error().text;
      EXPECT_EQ(*ids, *c.want);
    } else {
      ASSERT_FALSE(ids.has_value());
      EXPECT_EQ(ids.error().text, c.error);
    }
  }
}

TEST(ConflictsTest, SetsAndUniqueLists) {
  EXPECT_EQ(processIDSet({" a ", "", "  ", "a", "b"}), (std::set<std::string>{"a", "b"}));
  // Unlike processIDSet, this does not trim: " a" stays distinct from "a", and first-seen order is
  // kept.
  EXPECT_EQ(uniqueStrings({"b", "", "a", "b", " a"}), (Strings{"b", "a", " a"}));
}

}  // namespace
}  // namespace nbx
