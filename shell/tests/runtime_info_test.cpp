/*
 * Tests the desktop runtime report and the updater configuration check. desktop_runtime_info calls
 * its secure-store probe once, reports the answer, and reports the updater result for the shell
 * config. check_updater_config runs its checks in a fixed order and reports the reason from the
 * first one that fails. The constants below are the exact reason texts, and kBadUrl is a prefix
 * followed by the URL parser's own message.
 */
#include "src/runtime_info.hpp"

#include <gtest/gtest.h>

namespace vantor {
namespace {

using Json = nlohmann::ordered_json;

const std::string kNoUpdater = "This desktop build does not include updater configuration.";
const std::string kNoKey = "Updater signing verification is missing in this desktop build.";
const std::string kNoEndpoints = "Updater feed endpoints are missing in this desktop build.";
const std::string kNonString = "Updater feed configuration contains a non-string endpoint.";
// Only a prefix: the parser's message is appended after it.
const std::string kBadUrl = "Updater feed URL is invalid for this build: ";

TEST(RuntimeInfo, ShippedConfigurationIsUpdatable) {
  int probes = 0;
  // The probe counts its calls, so the check below shows the report asks it exactly once.
  const auto info = desktop_runtime_info(context::make_shell_config(), [&] {
    ++probes;
    return true;
  });
  EXPECT_EQ(probes, 1);
#if defined(__x86_64__)
  // The exact JSON is checked only on x86_64 because the arch field depends on the build. The key
  // order of the report is part of what is checked.
  EXPECT_EQ(to_json(info).dump(),
            R"({"appVersion":"0.13.1","platform":"linux","arch":"x86_64","secureStoreSupported":true,)"
            R"("updaterConfigured":true,"updaterReason":null})");
#endif
  // The reported version is the package's.
  const auto v = context::make_package_metadata().version;
  EXPECT_EQ(info.app_version,
            std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch));
}

TEST(RuntimeInfo, BrokenSecureStoreStillAnswers) {
  // A probe that answers false changes only secureStoreSupported and still gives a full report.
  const auto info = desktop_runtime_info(context::make_shell_config(), [] { return false; });
  EXPECT_FALSE(info.secure_store_supported);
  EXPECT_TRUE(info.updater_configured);
  EXPECT_EQ(to_json(info)["secureStoreSupported"], false);
}

// Builds a minimal config whose plugins.updater is the given value, so each case varies only the
// updater part.
Json with_updater(Json updater) { return Json{{"productName", "Vantor"}, {"plugins", {{"updater", updater}}}}; }

TEST(RuntimeInfo, FirstFailedUpdaterTestGivesTheReason) {
  const Json good_key = "dW50cnVzdGVk";
  // Checks run in this order. First, plugins must be an object holding "updater" (else
  // kNoUpdater). Next, pubkey must be a string that is not all whitespace, the non-ASCII space and
  // newline included (else kNoKey). Then endpoints must be a non-empty array (else kNoEndpoints).
  // Last, its elements are checked in order. Any URL scheme parses, and a key with spaces around
  // other text is accepted.
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {Json{{"productName", "Vantor"}}, kNoUpdater},
      {Json{{"plugins", Json::array({1})}}, kNoUpdater},
      {Json{{"plugins", Json::object()}}, kNoUpdater},
      {Json{{"plugins", {{"other", 1}}}}, kNoUpdater},
      {Json::array(), kNoUpdater},
      {with_updater("not an object"), kNoKey},
      {with_updater(nullptr), kNoKey},
      {with_updater({{"endpoints", {"https://u.example/latest.json"}}}), kNoKey},
      {with_updater({{"pubkey", "   "}, {"endpoints", {"https://u.example/latest.json"}}}), kNoKey},
      {with_updater({{"pubkey", "\u3000\n"}, {"endpoints", {"https://u.example/latest.json"}}}), kNoKey},
      {with_updater({{"pubkey", 5}, {"endpoints", {"https://u.example/latest.json"}}}), kNoKey},
      {with_updater({{"pubkey", good_key}}), kNoEndpoints},
      {with_updater({{"pubkey", good_key}, {"endpoints", Json::array()}}), kNoEndpoints},
      {with_updater({{"pubkey", good_key}, {"endpoints", "https://u.example/latest.json"}}), kNoEndpoints},
      {with_updater({{"pubkey", good_key}, {"endpoints", {"https://u.example/latest.json", 5}}}), kNonString},
      {with_updater({{"pubkey", good_key}, {"endpoints", {5, "/relative"}}}), kNonString},
      {with_updater({{"pubkey", good_key}, {"endpoints", {"ftp://any.scheme/x", "urn:isbn:1"}}}), std::nullopt},
      {with_updater({{"pubkey", " k "}, {"endpoints", {"https://u.example/latest.json"}}}), std::nullopt},
  };
  // configured must be true exactly when no reason is given.
  for (const auto& [config, reason] : cases) {
    const auto check = check_updater_config(config);
    EXPECT_EQ(check.configured, !reason.has_value()) << config.dump();
    EXPECT_EQ(check.reason, reason) << config.dump();
  }
}

TEST(RuntimeInfo, UnparsableEndpointNamesTheParserProblemAndHidesLaterOnes) {
  const Json good_key = "dW50cnVzdGVk";
  // Endpoints are checked one by one in order, and the first bad one ends the check. A relative
  // URL before a non-string one gives the URL reason, and a bad host after a good URL is still
  // found.
  for (const Json& endpoints : {Json{"/relative/latest.json"}, Json{"/relative/latest.json", 5},
                                Json{"https://ok.example/", "https://bad host/"}}) {
    const auto check = check_updater_config(with_updater({{"pubkey", good_key}, {"endpoints", endpoints}}));
    EXPECT_FALSE(check.configured);
    ASSERT_TRUE(check.reason) << endpoints.dump();
    EXPECT_TRUE(check.reason->starts_with(kBadUrl)) << *check.reason;
    EXPECT_GT(check.reason->size(), kBadUrl.size());
  }
  const auto relative = check_updater_config(with_updater({{"pubkey", good_key}, {"endpoints", {"/latest.json"}}}));
  // The parser's message for a path with no scheme is appended verbatim after the prefix.
  EXPECT_EQ(relative.reason, kBadUrl + "relative URL without a base");
}

// The shell config is inspected through its serialised form, so an empty plugins object or a null
// plugins value both give kNoUpdater, and an empty pubkey gives kNoKey.
TEST(RuntimeInfo, InspectsTheSerialisedShellConfig) {
  auto config = context::make_shell_config();
  config.plugins = Json::object();
  auto info = desktop_runtime_info(config, [] { return true; });
  EXPECT_FALSE(info.updater_configured);
  EXPECT_EQ(to_json(info)["updaterReason"], kNoUpdater);

  config.plugins = nullptr;
  EXPECT_EQ(check_updater_config(config).reason, kNoUpdater);

  config = context::make_shell_config();
  config.plugins["updater"]["pubkey"] = "";
  EXPECT_EQ(check_updater_config(config).reason, kNoKey);
}

}  // namespace
}  // namespace vantor
