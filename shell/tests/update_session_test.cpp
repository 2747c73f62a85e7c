// The update session: channels and feeds, ids, answers, progress events, logs.
#include "src/update_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "framework/app.hpp"
#include "framework/updater_plugin.hpp"
#include "src/command_bodies.hpp"
#include "support/update_fixtures.hpp"

namespace vantor {
namespace {

using fw::updater::BundleKind;
using fw::updater::PubDate;
using fw::updater::UpdaterState;
using test::Reply;

// One parsed line of the diagnostics log; detail is null when the line has no "detail" key.
struct LogEntry {
  std::string level, message;
  Json detail;
};

TEST(UpdateChannelTest, OnlyExactlyPreviewIsPreview) {
  // Only the exact lowercase string "preview" selects preview; a missing value, an empty string,
  // other case, surrounding spaces or any other name all resolve to stable.
  const std::vector<std::pair<std::optional<std::string>, const char*>> cases = {
      {std::nullopt, "stable"}, {"", "stable"},         {"Preview", "stable"}, {" preview", "stable"},
      {"preview ", "stable"},   {"stable", "stable"},   {"beta", "stable"},    {"preview", "preview"},
  };
  for (const auto& [arg, channel] : cases) {
    EXPECT_EQ(resolve_update_channel(arg), channel) << arg.value_or("(none)");
  }
  // Stable reads its channel feed first and then the root feed; preview reads only its own feed.
  EXPECT_EQ(channel_feed_paths("stable"), std::vector<std::string_view>({"/stable/latest.json", "/latest.json"}));
  EXPECT_EQ(channel_feed_paths("preview"), std::vector<std::string_view>({"/preview/latest.json"}));
}

TEST(UpdateEndpointTest, FeedsOnTheServerOfTheConfiguredFeed) {
  // Endpoints must be absolute URLs; a bare path fails with the error checked below.
  auto url = parse_update_endpoint("https://updates.example.test/stable/latest.json");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), "https://updates.example.test/stable/latest.json");
  auto relative = parse_update_endpoint("/stable/latest.json");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "relative URL without a base");

  // The origin lowercases the host, keeps a non-default port (8443) and drops the path; it is
  // taken from the configured endpoints.
  auto origin = update_server_origin({"https://Updates.Example.test:8443/latest.json"});
  ASSERT_TRUE(origin) << origin.error();
  EXPECT_EQ(*origin, "https://updates.example.test:8443");
  EXPECT_EQ(*update_server_origin({"https://updates.example.test/latest.json"}), "https://updates.example.test");
  // No endpoints, or one that is not an absolute URL, gives an error rather than an origin.
  EXPECT_FALSE(update_server_origin({}));
  EXPECT_FALSE(update_server_origin({"latest.json"}));
}

TEST(UpdateDateTest, TextFormKeepsThePublishedOffset) {
  // The text form writes the hour without padding (09 → 9), trims trailing zeros of the fraction
  // but keeps one digit (.000 → .0, .120 → .12), appends seconds to the offset, and turns Z or
  // -00:00 into +00:00:00.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2025-09-01T09:05:00+02:00", "2025-09-01 9:05:00.0 +02:00:00"},
      {"2025-01-02T13:04:05.120Z", "2025-01-02 13:04:05.12 +00:00:00"},
      {"0999-12-31T00:00:09.123456789-05:30", "0999-12-31 0:00:09.123456789 -05:30:00"},
      {"2025-06-30T23:59:59.000000001-00:00", "2025-06-30 23:59:59.000000001 +00:00:00"},
  };
  for (const auto& [feed, text] : cases) {
    auto d = fw::updater::parse_rfc3339(feed);
    ASSERT_TRUE(d) << feed;
    EXPECT_EQ(format_update_date(*d), text);
  }
}

// No update serializes to JSON null. Otherwise the keys keep the order updateId, currentVersion,
// version, date, body, channel, and an absent date or body becomes null instead of being left out.
TEST(UpdateInfoTest, CompactObjectInKeyOrderOrNull) {
  EXPECT_EQ(serialize_update_info(std::nullopt).dump(), "null");
  DesktopUpdateInfo info{"desktop-update-7", "0.13.1", "0.14.0", std::nullopt, std::nullopt, "preview"};
  EXPECT_EQ(serialize_update_info(info).dump(),
            R"({"updateId":"desktop-update-7","currentVersion":"0.13.1","version":"0.14.0","date":null,)"
            R"("body":null,"channel":"preview"})");
}

// Every call emits the same event name, and the data object always holds both contentLength and
// chunkLength, null where no value was passed.
TEST(UpdateProgressTest, PayloadCarriesBothDataKeys) {
  std::vector<std::pair<std::string, std::string>> seen;
  const EmitEvent record = [&](const std::string& e, const Json& p) { seen.emplace_back(e, p.dump()); };
  emit_update_progress(record, "desktop-update-1", "Started", 42, std::nullopt);
  emit_update_progress(record, "desktop-update-1", "Progress", std::nullopt, 7);
  emit_update_progress(record, "desktop-update-1", "Finished", std::nullopt, std::nullopt);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [event, _] : seen) EXPECT_EQ(event, "vantor-desktop-update-progress");
  EXPECT_EQ(seen[0].second,
            R"({"updateId":"desktop-update-1","event":"Started","data":{"contentLength":42,"chunkLength":null}})");
  EXPECT_EQ(seen[1].second,
            R"({"updateId":"desktop-update-1","event":"Progress","data":{"contentLength":null,"chunkLength":7}})");
  EXPECT_EQ(seen[2].second,
            R"({"updateId":"desktop-update-1","event":"Finished","data":{"contentLength":null,"chunkLength":null}})");
  // An emitter that fails changes nothing for the caller.
  emit_update_progress([](const std::string&, const Json&) { throw std::runtime_error("no windows"); }, "x",
                       "Finished", std::nullopt, std::nullopt);
}

// The fixture points HOME and XDG_DATA_HOME into a temporary directory so the diagnostics log
// lands under data/com.vantor.docs. It runs a TLS test server with its own certificate, serves a
// signed 200000-byte package at /pkg, and writes a placeholder AppImage whose text "running build"
// shows whether an install replaced it.
class UpdateSessionTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so data_ exists before the environment overrides read
  // its path and cert_ exists before server_ takes its address.
  UpdateSessionTest()
      : home_("HOME", data_.path().string()),
        xdg_("XDG_DATA_HOME", (data_.path() / "data").string()),
        server_(&cert_) {
    package_.assign(200000, '\0');
    // Each byte is i * 31 mod 256 (byte 1 is 31, byte 9 is 279 mod 256 = 23), so the content is
    // not uniform and a flipped or missing byte changes it.
    for (size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>(i * 31 % 256);
    appimage_ = data_.path() / "Vantor.AppImage";
    test::write_file(appimage_, "running build");
    UpdaterState s;
    // Only the root feed is configured; the channel feed paths are resolved on the same server.
    s.endpoints = {server_.url("/latest.json")};
    s.pubkey = key_.pub_base64();
    // With 0.13.1 as the running version, manifests announcing 0.14.0 count as newer and 0.13.1
    // does not.
    context::parse_semver("0.13.1", s.current_version);
    s.bundle_kind = BundleKind::AppImage;
    s.appimage = appimage_;
    s.request.user_agent = "vantor-updater/test";
    // Trusting the test certificate's file lets TLS to the local server verify.
    s.request.ca_file = cert_.cert_path();
    // Generous: the connect phase includes the TLS handshake with the test server, which
    // takes seconds on a loaded machine under the sanitizers. No test waits for them to pass.
    s.request.connect_timeout_s = 120;
    s.request.feed_timeout_s = 300;
    // state_ is a Result so that a test can replace it with an error, as
    // UpdaterThatCannotBeMadeIsAnsweredUnlogged does.
    state_ = s;
    server_.set("/pkg", bytes(package_));
  }

  static Reply bytes(const std::string& body) {
    Reply r;
    r.body = body;
    return r;
  }
  // Builds a manifest with a single linux-x86_64 platform; extra is spliced in right after the
  // version string, so it must begin with a comma.
  std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                       const std::string& extra = "") const {
    return R"({"version":")" + version + "\"" + extra + R"(,"platforms":{"linux-x86_64":{"url":")" + url +
           R"(","signature":")" + signature + R"("}}})";
  }
  std::string good_manifest(const std::string& version = "v0.14.0") const {
    // The URL points at /pkg and the signature is key_'s over package_, so both the check and the
    // install can succeed.
    return manifest(version, server_.url("/pkg"), key_.sign_base64(package_));
  }
  void serve(const std::string& path, const std::string& body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = body;
    server_.set(path, r);
  }
  fw::Result<Json> check(const std::optional<std::string>& channel, DesktopUpdateSessionState& session) {
    // Every check reads the shared state_, so a test that reassigns state_ changes all later
    // checks.
    return check_update_with_channel(channel, session, state_);
  }
  fw::Result<Json> check(const std::optional<std::string>& channel) { return check(channel, session_); }
  // A stable check that must find an update; its error otherwise.
  ::testing::AssertionResult finds_update() {
    auto r = check(std::nullopt);
    if (!r) return ::testing::AssertionFailure() << r.error();
    // A successful check with a null result means no newer update was found.
    if (!r->is_object()) return ::testing::AssertionFailure() << "no update: " << r->dump();
    return ::testing::AssertionSuccess();
  }

  struct Event {
    std::string name;
    Json payload;
  };
  fw::Result<Json> install(const std::string& id, std::vector<Event>& events) {
    // Every emitted event is recorded in order, so tests can check what comes first and last.
    return download_and_install_update(id, session_, [&](const std::string& e, const Json& p) {
      events.push_back({e, p});
    });
  }

  std::vector<LogEntry> updater_log() const {
    std::vector<LogEntry> out;
    std::ifstream in(data_.path() / "data" / "com.vantor.docs" / "diagnostics" / "desktop-runtime.jsonl");
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions marks a bad line as discarded; such lines and lines from other
      // areas are skipped.
      const Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("area", "") != "updater") continue;
      out.push_back({j.value("level", ""), j.value("message", ""), j.contains("detail") ? j["detail"] : Json()});
    }
    return out;
  }
  // Level, message and detail must all match one entry exactly; the detail is compared as a JSON
  // value, here a string.
  bool logged(const std::string& level, const std::string& message, const Json& detail) const {
    for (const auto& e : updater_log()) {
      if (e.level == level && e.message == message && e.detail == detail) return true;
    }
    return false;
  }
  bool has_entry(const std::string& id) {
    // The lock is the session's own updates_mutex, so the lookup cannot race with a check or
    // install that changes the map.
    std::lock_guard lock(session_.updates_mutex);
    return session_.updates.contains(id);
  }
  // Adds up chunkLength over Progress events only; the tests expect this to equal the package
  // length.
  static uint64_t chunk_sum(const std::vector<Event>& events) {
    uint64_t sum = 0;
    for (const auto& e : events) {
      if (e.payload["event"] == "Progress") sum += e.payload["data"]["chunkLength"].get<uint64_t>();
    }
    return sum;
  }

  test::TempDir data_;
  test::ScopedEnv home_, xdg_;
  test::TestCertificate cert_;
  test::TestServer server_;
  test::MinisignKey key_;
  // Starts as an error until the constructor assigns the real settings.
  fw::Result<UpdaterState> state_ = fw::err("unset");
  DesktopUpdateSessionState session_;
  std::string package_;
  std::filesystem::path appimage_;
};

TEST_F(UpdateSessionTest, StableFallsBackToTheConfiguredFeed) {
  // Each reply is a reason for the stable feed to be unusable: a 502 status, a version that is not
  // semver, and a pub_date without seconds or offset.
  const std::vector<std::pair<const char*, Reply>> first_answers = {
      {"failing status", [] { Reply r; r.status = 502; return r; }()},
      {"invalid manifest", bytes(R"({"version":"soon"})")},
      {"bad date", bytes(R"({"version":"1.0.0","pub_date":"2025-09-01T09:05","url":"https://x","signature":"s"})")},
  };
  int number = 0;
  for (const auto& [name, first] : first_answers) {
    SCOPED_TRACE(name);
    // A fresh server per case gives its own hit list; the package itself still comes from server_.
    test::TestServer server(&cert_);
    state_ = [&] { auto s = state_.value(); s.endpoints = {server.url("/latest.json")}; return s; }();
    server.set("/stable/latest.json", first);
    Reply latest = bytes(manifest("v0.14.0", server_.url("/pkg"), key_.sign_base64(package_),
                                  R"(,"pub_date":"2025-09-01T09:05:00+02:00","notes":"Faster start")"));
    server.set("/latest.json", latest);
    auto r = check(std::nullopt);
    ASSERT_TRUE(r) << r.error();
    // session_ is shared across the cases, so the three found updates are numbered 1, 2 and 3.
    ++number;
    EXPECT_EQ(r->dump(), R"({"updateId":"desktop-update-)" + std::to_string(number) +
                             R"(","currentVersion":"0.13.1","version":"0.14.0","date":"2025-09-01 9:05:00.0 +02:00:00",)"
                             R"("body":"Faster start","channel":"stable"})");
    // The channel feed is asked first and the root feed only after it fails.
    EXPECT_EQ(server.hits(), std::vector<std::string>({"/stable/latest.json", "/latest.json"}));
  }
}

TEST_F(UpdateSessionTest, NoContentOnStableEndsWithNull) {
  // A 204 answer on the stable feed ends the check with null, so the valid root feed is never
  // requested.
  Reply none;
  none.status = 204;
  server_.set("/stable/latest.json", none);
  serve("/latest.json", good_manifest());
  auto r = check("stable");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(server_.hits(), std::vector<std::string>({"/stable/latest.json"}));
  EXPECT_TRUE(logged("info", "Checking for desktop updates", "channel=stable"));
  EXPECT_TRUE(logged("info", "No desktop update available", "channel=stable"));
}

TEST_F(UpdateSessionTest, MissingPlatformFailsAndIsLogged) {
  // This feed has only a Windows package; the error names both Linux keys that were tried, and the
  // check does not fall back to the root feed.
  serve("/stable/latest.json",
        R"({"version":"0.14.0","platforms":{"windows-x86_64":{"url":"https://x","signature":"s"}}})");
  serve("/latest.json", good_manifest());
  auto r = check(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update feed has no package for this platform (linux-x86_64-appimage or linux-x86_64).");
  EXPECT_EQ(server_.hits(), std::vector<std::string>({"/stable/latest.json"}));
  EXPECT_TRUE(logged("error", "Desktop update check failed", r.error()));
  // A failed check takes no update number.
  EXPECT_EQ(session_.next_update_number, 0u);
}

TEST_F(UpdateSessionTest, PreviewReadsOnlyThePreviewFeed) {
  // This manifest has no pub_date and no notes, so date and body come back null.
  serve("/preview/latest.json", good_manifest("0.15.0-beta.1"));
  auto r = check("preview");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["version"], "0.15.0-beta.1");
  EXPECT_EQ((*r)["channel"], "preview");
  EXPECT_TRUE((*r)["date"].is_null());
  EXPECT_TRUE((*r)["body"].is_null());
  EXPECT_EQ(server_.hits(), std::vector<std::string>({"/preview/latest.json"}));
  EXPECT_TRUE(logged("info", "Checking for desktop updates", "channel=preview"));
  EXPECT_TRUE(logged("info", "Desktop update available: 0.15.0-beta.1", "channel=preview"));

  // A preview failure is an error with no fallback, since preview has only the one feed.
  serve("/preview/latest.json", "{}", 500);
  r = check("preview");
  ASSERT_FALSE(r);
  EXPECT_EQ(server_.hits().back(), "/preview/latest.json");
}

// Only found updates advance the counter: the not-newer null result and the failed check in
// between leave it alone, so the next found update gets 3.
TEST_F(UpdateSessionTest, IdsGrowOnlyWithFoundUpdates) {
  serve("/stable/latest.json", good_manifest());
  auto a = check(std::nullopt);
  auto b = check(std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["updateId"], "desktop-update-1");
  EXPECT_EQ((*b)["updateId"], "desktop-update-2");
  EXPECT_TRUE(has_entry("desktop-update-1") && has_entry("desktop-update-2"));

  // Equal to the running 0.13.1, so not newer.
  serve("/stable/latest.json", good_manifest("0.13.1"));  // not newer
  auto none = check(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  serve("/stable/latest.json", "{}", 500);
  serve("/latest.json", "{}", 500);
  EXPECT_FALSE(check(std::nullopt));
  serve("/stable/latest.json", good_manifest());
  auto c = check(std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["updateId"], "desktop-update-3");

  // A new run starts again at 1 and knows nothing of the ids before.
  DesktopUpdateSessionState restarted;
  auto again = check(std::nullopt, restarted);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["updateId"], "desktop-update-1");
  auto old = download_and_install_update("desktop-update-3", restarted, [](const std::string&, const Json&) {});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), "Desktop update session was not found.");
}

// Four concurrent checks on one session must get exactly ids 1 to 4 once each; a failed thread
// would leave an empty string and break the comparison.
TEST_F(UpdateSessionTest, ConcurrentChecksGetDifferentIds) {
  serve("/stable/latest.json", good_manifest());
  std::vector<std::string> ids(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = check(std::nullopt);
      if (r) ids[i] = (*r)["updateId"];
    });
  }
  for (auto& t : threads) t.join();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, std::vector<std::string>({"desktop-update-1", "desktop-update-2", "desktop-update-3",
                                           "desktop-update-4"}));
}

// A successful install emits Started with the full content length, one or more Progress events,
// then Finished, replaces the AppImage with the package, and removes the id so a second install
// finds nothing and emits no events.
TEST_F(UpdateSessionTest, InstallReportsProgressAndSpendsTheId) {
  serve("/stable/latest.json", good_manifest());
  auto found = check(std::nullopt);
  ASSERT_TRUE(found) << found.error();
  std::vector<Event> events;
  auto r = install("desktop-update-1", events);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().payload["event"], "Started");
  EXPECT_EQ(events.front().payload["data"]["contentLength"], package_.size());
  EXPECT_EQ(events[1].payload["event"], "Progress");
  EXPECT_EQ(events.back().payload["event"], "Finished");
  for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].payload["event"], "Progress");
  EXPECT_EQ(chunk_sum(events), package_.size());
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "vantor-desktop-update-progress");
    EXPECT_EQ(e.payload["updateId"], "desktop-update-1");
    EXPECT_TRUE(e.payload["data"].contains("contentLength") && e.payload["data"].contains("chunkLength"));
  }
  EXPECT_EQ(test::read_file(appimage_), package_);
  EXPECT_TRUE(logged("info", "Starting desktop update install desktop-update-1", "version=0.14.0"));

  EXPECT_FALSE(has_entry("desktop-update-1"));
  std::vector<Event> again_events;
  auto again = install("desktop-update-1", again_events);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Desktop update session was not found.");
  EXPECT_TRUE(again_events.empty());
}

TEST_F(UpdateSessionTest, TamperedPackageIsNotInstalledAndTheIdIsGone) {
  std::string tampered = package_;
  // Flipping one bit in the middle keeps the length the same, so only signature verification can
  // catch the change.
  tampered[package_.size() / 2] ^= 1;
  server_.set("/pkg", bytes(tampered));
  serve("/stable/latest.json", good_manifest());
  ASSERT_TRUE(finds_update());
  std::vector<Event> events;
  auto r = install("desktop-update-1", events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update package signature does not match its content.");
  ASSERT_FALSE(events.empty());
  // The full download finishes before the signature check fails; the AppImage is untouched and the
  // id is removed even on failure.
  EXPECT_EQ(events.back().payload["event"], "Finished") << "verification comes after the download";
  EXPECT_EQ(test::read_file(appimage_), "running build");
  EXPECT_FALSE(has_entry("desktop-update-1"));
  EXPECT_TRUE(logged("error", "Desktop update install failed desktop-update-1", r.error()));
}

TEST_F(UpdateSessionTest, BrokenDownloadHasNoFinished) {
  Reply cut = bytes(package_);
  // The reply is cut after 50000 of the 200000 bytes: Started and some progress are reported, but
  // no Finished, the id is dropped and the AppImage is unchanged.
  cut.cut_after = 50000;
  server_.set("/pkg", cut);
  serve("/stable/latest.json", good_manifest());
  ASSERT_TRUE(finds_update());
  std::vector<Event> events;
  auto r = install("desktop-update-1", events);
  ASSERT_FALSE(r);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().payload["event"], "Started");
  for (const auto& e : events) EXPECT_NE(e.payload["event"], "Finished");
  EXPECT_FALSE(has_entry("desktop-update-1"));
  EXPECT_TRUE(logged("error", "Desktop update install failed desktop-update-1", r.error()));
  EXPECT_EQ(test::read_file(appimage_), "running build");
}

TEST_F(UpdateSessionTest, UnknownLengthAndEmptyPackage) {
  Reply unknown = bytes(package_);
  // Without a Content-Length header, Started carries a null contentLength, yet the chunks still
  // add up to the whole package.
  unknown.content_length = false;
  server_.set("/pkg", unknown);
  serve("/stable/latest.json", good_manifest());
  ASSERT_TRUE(finds_update());
  std::vector<Event> events;
  ASSERT_TRUE(install("desktop-update-1", events));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front().payload["data"]["contentLength"].is_null());
  EXPECT_EQ(chunk_sum(events), package_.size());

  server_.set("/empty", bytes(""));
  // Signing the empty string makes a valid zero-byte package; the second found update is id 2.
  serve("/stable/latest.json", manifest("0.14.0", server_.url("/empty"), key_.sign_base64("")));
  ASSERT_TRUE(finds_update());
  std::vector<Event> empty;
  ASSERT_TRUE(install("desktop-update-2", empty));
  // An empty package yields only a Finished event, with no Started or Progress.
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].payload["event"], "Finished");
}

// A signature that cannot verify is refused at the check, before any byte of the
// package is asked for; an install of an update stored earlier is refused at its start.
TEST_F(UpdateSessionTest, SignatureThatCannotVerifyIsRefusedWithoutADownload) {
  test::MinisignKey other;
  struct Case {
    const char* name;
    std::string signature;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another key", other.sign_base64(package_),
       "The update was signed with a different key than this build trusts."},
      {"not a minisign signature", test::base64("untrusted comment: x\nnot a signature\n"),
       "The update signature is not a minisign signature."},
      {"another version", key_.sign_base64(package_, false, "timestamp:1 version:0.13.0"),
       "The update signature names version 0.13.0, not the announced 0.14.0."},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    serve("/stable/latest.json", manifest("0.14.0", server_.url("/pkg"), c.signature));
    auto r = check(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(logged("error", "Desktop update check failed", c.error));

    // The same update held from before: its install ends at the start.
    fw::updater::PendingUpdate held;
    context::parse_semver("0.13.1", held.current_version);
    context::parse_semver("0.14.0", held.version);
    held.download_url = server_.url("/pkg");
    held.signature = c.signature;
    held.settings = state_.value();
    const std::string id = "desktop-update-" + std::to_string(100 + i);
    // Inserting the pending update directly simulates one stored earlier; ids from 100 upward stay
    // clear of the numbers the session hands out.
    session_.updates.emplace(id, held);
    std::vector<Event> events;
    auto installed = install(id, events);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    // No events means the install stopped before any download began.
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(has_entry(id));
    EXPECT_TRUE(logged("error", "Desktop update install failed " + id, c.error));
  }
  // None of the failed checks took an update number, and /pkg was never requested.
  EXPECT_EQ(session_.next_update_number, 0u);
  const auto hits = server_.hits();
  EXPECT_EQ(std::count(hits.begin(), hits.end(), "/pkg"), 0) << "the package was never asked for";
  EXPECT_EQ(test::read_file(appimage_), "running build");
}

TEST_F(UpdateSessionTest, UpdaterThatCannotBeMadeIsAnsweredUnlogged) {
  // When the updater settings cannot be made, the check returns that error verbatim.
  state_ = fw::err("The updater public key is missing.");
  auto r = check(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The updater public key is missing.");
  const auto log = updater_log();
  // Only the "Checking for desktop updates" entry is written; no failure entry follows for this
  // error.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].message, "Checking for desktop updates");
}

TEST_F(UpdateSessionTest, CommandBodiesUseTheUpdaterPluginAndTheApplicationsEvents) {
  fw::App app;
  // Without the updater plugin registered on the App, the command body fails at once.
  auto missing = tauri_check_update_with_channel(app, std::nullopt, session_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The updater plugin is not registered.");

  app.add_plugin(std::make_unique<fw::updater::UpdaterPlugin>(state_.value()));
  std::vector<Json> heard;
  app.listen("vantor-desktop-update-progress", [&](const Json& p) { heard.push_back(p); });
  serve("/preview/latest.json", good_manifest());
  auto found = tauri_check_update_with_channel(app, "preview", session_);
  ASSERT_TRUE(found) << found.error();
  const std::string id = (*found)["updateId"];
  auto installed = tauri_download_and_install_update(app, id, session_);
  ASSERT_TRUE(installed) << installed.error();
  // g_main_context_iteration with FALSE does not block and returns TRUE while it dispatched
  // something, so this loop drains the pending events before the listener's list is checked.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard.front()["event"], "Started");
  EXPECT_EQ(heard.back()["event"], "Finished");
  uint64_t sum = 0;
  for (const auto& p : heard) {
    EXPECT_EQ(p["updateId"], id);
    if (p["event"] == "Progress") sum += p["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(sum, package_.size());
  EXPECT_EQ(test::read_file(appimage_), package_);
}

}  // namespace
}  // namespace vantor
