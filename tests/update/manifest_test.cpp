/*
 * Builds one valid update manifest as JSON, changes one thing at a time and checks what parsing
 * and validation make of it. The helpers outcome and outcome_of run parse_ota_manifest and then
 * validate_ota_manifest and fold both results into one string, empty when the manifest is
 * accepted. Tests that need the underlying cause call the parser directly and look at the error
 * chain.
 */
#include <gtest/gtest.h>

#include "json/write.hpp"
#include "update/manifest.hpp"
#include "update/paths.hpp"

using namespace bv;

namespace {

// Has the 64 hex digits of a SHA-256. Nothing is hashed in these tests, so the form is all that
// counts.
const std::string kDigest(64, 'a');

// Returns a fresh value on every call, so a test may change its copy freely. Optional fields such
// as publishedAt, asset, fromSha256 and fallbackUrl are left out, and the platform entry uses the
// key of the machine running the tests.
json::Json base_manifest() {
  json::Json m = {{"schema", 1},
                  {"version", "0.3.0"},
                  {"uiVersion", "0.3.0"},
                  {"uiBaseUrl", "https://cdn.example.com/ui/"},
                  {"uiFiles", json::Json::array({{{"path", "index.html"}, {"size", 10}, {"sha256", kDigest}}})}};
  m["platforms"][std::string(update_platform_key())] = {
      {"binarySha256", kDigest},
      {"patches", json::Json::array({{{"patchSha256", kDigest}, {"patchSize", 5}, {"patchUrl", "p.bin"}}})}};
  return m;
}

// Parses and checks: "" for a valid manifest, else the first message.
std::string outcome(const std::string& text) {
  // Gives the outermost message without its causes, so different parse errors look the same here.
  auto m = parse_ota_manifest(text);
  if (!m) return m.error().message;
  auto bad = validate_ota_manifest(*m);
  return bad ? *bad : "";
}

std::string outcome_of(const json::Json& v) { return outcome(json::write(v)); }

TEST(UpdateManifest, ReadsFieldsAndDefaults) {
  auto m = parse_ota_manifest(json::write(base_manifest()));
  ASSERT_TRUE(m) << m.error().chain();
  EXPECT_EQ(m->version, "0.3.0");
  // An absent text field reads as an empty string, while asset and fallbackUrl stay unset.
  EXPECT_EQ(m->publishedAt, "");
  ASSERT_EQ(m->uiFiles.size(), 1u);
  EXPECT_FALSE(m->uiFiles[0].asset);
  const auto& p = m->platforms.at(std::string(update_platform_key()));
  EXPECT_EQ(p.patches.at(0).fromSha256, "");
  EXPECT_FALSE(p.fallbackUrl);

  // Only the required keys: valid, and the base address goes unchecked.
  EXPECT_EQ(outcome(R"({"schema":1,"version":"1.0.0","uiVersion":"1.0.0","uiBaseUrl":""})"), "");
}

TEST(UpdateManifest, RefusalTable) {
  const std::string parse_failed = "OTA 清单 JSON 解析失败";
  const std::string key(update_platform_key());
  struct Case {
    const char* name;
    std::function<void(json::Json&)> change;
    std::string message;
  };
  // Wrong types, missing keys and numbers out of range end in the general parse message;
  // 4294967296 is 2^32, one more than 32 bits hold. Bad contents get a message naming the field.
  // The asset "//../x" is reported as "../x", so leading slashes are dropped before the path is
  // checked.
  const std::vector<Case> cases = {
      {"schema 2", [](json::Json& m) { m["schema"] = 2; }, "不支持的 OTA 清单版本 2"},
      {"negative schema", [](json::Json& m) { m["schema"] = -1; }, parse_failed},
      {"fractional schema", [](json::Json& m) { m["schema"] = 1.5; }, parse_failed},
      {"schema over u32", [](json::Json& m) { m["schema"] = 4294967296ull; }, parse_failed},
      {"missing version", [](json::Json& m) { m.erase("version"); }, parse_failed},
      {"null notes", [](json::Json& m) { m["notes"] = nullptr; }, parse_failed},
      {"null platforms", [](json::Json& m) { m["platforms"] = nullptr; }, parse_failed},
      {"version with space", [](json::Json& m) { m["version"] = "0.3.0 "; }, "version 字段包含非法字符：0.3.0 "},
      {"uiVersion with slash", [](json::Json& m) { m["uiVersion"] = "a/b"; }, "uiVersion 字段包含非法字符：a/b"},
      {"plain http base", [](json::Json& m) { m["uiBaseUrl"] = "http://cdn.example.com/"; }, "uiBaseUrl 地址无效"},
      {"escaping path", [](json::Json& m) { m["uiFiles"][0]["path"] = "../../bin/sh"; },
       "路径包含非法跳转或前缀：../../bin/sh"},
      {"absolute path", [](json::Json& m) { m["uiFiles"][0]["path"] = "/etc/x"; }, "不允许绝对路径：/etc/x"},
      {"duplicate path", [](json::Json& m) { m["uiFiles"].push_back(m["uiFiles"][0]); },
       "uiFiles 存在重复路径 index.html"},
      {"short sha256", [](json::Json& m) { m["uiFiles"][0]["sha256"] = std::string(63, 'a'); },
       "uiFiles「index.html」的 sha256 无效"},
      {"empty asset", [](json::Json& m) { m["uiFiles"][0]["asset"] = ""; }, "asset 路径无效"},
      {"escaping asset", [](json::Json& m) { m["uiFiles"][0]["asset"] = "//../x"; }, "路径包含非法跳转或前缀：../x"},
      {"bad binary digest", [key](json::Json& m) { m["platforms"][key]["binarySha256"] = "xyz"; },
       "平台 " + key + " 的 binarySha256 无效"},
      {"bad from digest", [key](json::Json& m) { m["platforms"][key]["patches"][0]["fromSha256"] = "1"; },
       "平台 " + key + " 的 patch fromSha256 无效"},
      {"empty patch digest", [key](json::Json& m) { m["platforms"][key]["patches"][0]["patchSha256"] = ""; },
       "平台 " + key + " 的 patchSha256 无效"},
      {"blank patch url", [key](json::Json& m) { m["platforms"][key]["patches"][0]["patchUrl"] = "   "; },
       "平台 " + key + " 的 patchUrl 不能为空"},
      {"other platform's bad digest", [](json::Json& m) { m["platforms"]["macos-x86_64"]["binarySha256"] = "no"; },
       "平台 macos-x86_64 的 binarySha256 无效"},
  };
  for (const auto& c : cases) {
    // Rebuilt for each row so that one row's change cannot hide or cause another's message.
    json::Json m = base_manifest();
    c.change(m);
    EXPECT_EQ(outcome_of(m), c.message) << c.name;
  }
}

TEST(UpdateManifest, AcceptedVariants) {
  auto with = [](std::function<void(json::Json&)> f) {
    json::Json m = base_manifest();
    f(m);
    return outcome_of(m);
  };
  EXPECT_EQ(with([](json::Json& m) { m["uiFiles"][0]["sha256"] = std::string(64, 'F'); }), "");
  EXPECT_EQ(with([](json::Json& m) { m["uiFiles"][0]["asset"] = nullptr; }), "");
  // Leading slashes alone are no fault; what remains is an ordinary relative path.
  EXPECT_EQ(with([](json::Json& m) { m["uiFiles"][0]["asset"] = "///assets/i.html"; }), "");
  // A full https address is not held to the rules for relative paths, so its ".." is accepted.
  EXPECT_EQ(with([](json::Json& m) { m["uiFiles"][0]["asset"] = "https://other.example.com/../x"; }), "");
  // The duplicate check distinguishes letter case: INDEX.html and index.html are two files.
  EXPECT_EQ(with([](json::Json& m) {
              m["uiFiles"].push_back({{"path", "INDEX.html"}, {"size", 1}, {"sha256", kDigest}});
            }),
            "");
  EXPECT_EQ(with([](json::Json& m) { m["unknownKey"] = {1, 2}; }), "");
}

TEST(UpdateManifest, DuplicateKeysTrailingTextAndSizeLimit) {
  const std::string text = json::write(base_manifest());
  const std::string parse_failed = "OTA 清单 JSON 解析失败";
  // A repeated top-level key, a repeated key inside an entry, a repeated platform key.
  std::string dup_top = text;
  // Position 1 is just after the opening brace, so the repeated key comes before the real one.
  dup_top.insert(1, R"("version":"9.9.9",)");
  EXPECT_EQ(outcome(dup_top), parse_failed);
  std::string dup_entry = text;
  // 19 is the length of the text being replaced. The search relies on json::write putting no space
  // after the colon.
  dup_entry.replace(dup_entry.find(R"("path":"index.html")"), 19, R"("path":"index.html","path":"x.html")");
  EXPECT_EQ(outcome(dup_entry), parse_failed);
  const std::string key(update_platform_key());
  std::string dup_platform = text;
  // 13 is the length of the searched text, so the insertion lands just inside the platforms
  // object, ahead of the real entry.
  dup_platform.replace(dup_platform.find("\"platforms\":{") + 13, 0, "\"" + key + "\":{},");
  auto dp = parse_ota_manifest(dup_platform);
  ASSERT_FALSE(dp);
  // The general message would not tell a repeated key from any other parse error, so the chain is
  // searched.
  EXPECT_NE(dp.error().chain().find("duplicate field"), std::string::npos) << dp.error().chain();

  EXPECT_EQ(outcome(text + " x"), parse_failed);
  auto trailing = parse_ota_manifest(text + " x");
  ASSERT_TRUE(trailing.error().cause);

  std::string big = text;
  // The padding goes in before the closing brace, so the text is still well-formed JSON with an
  // unknown key, which is otherwise accepted. That leaves its size as the reason for refusal.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(kManifestLimit, ' ') + "\"");
  auto over = parse_ota_manifest(big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().chain(), parse_failed + ": 响应超过限制（2 MB）");
}

}  // namespace
