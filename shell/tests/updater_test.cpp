// The updater: versions, dates, manifests, feeds over https, downloads, install.
#include "framework/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "context/build_settings.hpp"
#include "framework/updater_plugin.hpp"
#include "support/update_fixtures.hpp"

namespace vantor::fw::updater {
namespace {

using test::MinisignKey;
using test::Reply;
using namespace test::files;
using test::TestCertificate;
using test::TestServer;

// Parses a version for a test. A parse failure is recorded as a non-fatal expectation that names
// the text, and the SemVer is still returned, so the calling test goes on with whatever `out`
// holds.
SemVer v(const char* text) {
  SemVer out;
  EXPECT_TRUE(context::parse_semver(text, out)) << text;
  return out;
}

// ---- Versions.

TEST(SemVerTest, ParsesOnlySemanticVersions) {
  // Accepted: a pre-release, build metadata, both together, multi-digit parts, a pre-release
  // identifier that starts with 0 but holds a letter (so it is alphanumeric and may lead with
  // zero), and a major of 18446744073709551615, the largest 64-bit unsigned value.
  for (const char* ok : {"0.13.1", "1.0.0-alpha.1", "1.0.0+build.5", "1.0.0-rc.1+sha.0a1", "10.20.30",
                         "1.0.0-0A.is.legal", "18446744073709551615.0.0"}) {
    SemVer s;
    EXPECT_TRUE(context::parse_semver(ok, s)) << ok;
  }
  // Refused: too few or too many core parts, a leading zero in a core or numeric pre-release part,
  // an empty pre-release, build or identifier, a "v" prefix, surrounding spaces, an underscore, a
  // second "+", and a major one past the 64-bit maximum.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0+", "1.0.0-01", "1.0.0-a..b",
                          "v1.0.0", " 1.0.0", "1.0.0 ", "1.0.0-a_b", "18446744073709551616.0.0", "1.0.0+a+b"}) {
    SemVer s;
    EXPECT_FALSE(context::parse_semver(bad, s)) << bad;
  }
}

// compare_semver_with_build ranks build metadata after precedence. No build sorts below any build,
// numeric build identifiers compare as numbers (2 below 10), numbers sort below text (9 below a),
// and a shorter identifier list sorts below a longer one with the same start. Equal numbers
// written differently still differ, 1 below 01, so distinct build strings never tie.
TEST(SemVerTest, OrdersByPrecedenceThenBuildMetadata) {
  // Each row: a ranks below b.
  const std::vector<std::pair<const char*, const char*>> below = {
      {"0.13.1", "0.13.2"},
      {"0.13.9", "0.14.0"},
      {"0.99.99", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-1", "1.0.0-99999999999999999999999"},
      {"1.0.0", "1.0.0+1"},
      {"1.0.0+1", "1.0.0+2"},
      {"1.0.0+2", "1.0.0+10"},
      {"1.0.0+1", "1.0.0+01"},
      {"1.0.0+9", "1.0.0+a"},
      {"1.0.0+a", "1.0.0+a.1"},
      {"1.0.0+zzz", "1.0.1"},
  };
  // Each pair is checked in both directions, so a comparison that returned a constant sign for
  // every input would fail one of the two checks.
  for (const auto& [a, b] : below) {
    EXPECT_LT(context::compare_semver_with_build(v(a), v(b)), 0) << a << " < " << b;
    EXPECT_GT(context::compare_semver_with_build(v(b), v(a)), 0) << b << " > " << a;
  }
  // Identical text, build included, is the only way to get 0 from the build-aware comparison among
  // these cases.
  EXPECT_EQ(context::compare_semver_with_build(v("1.0.0-a.1+b.2"), v("1.0.0-a.1+b.2")), 0);
  // Plain precedence still ignores build metadata.
  EXPECT_EQ(context::compare_semver(v("1.0.0+1"), v("1.0.0+2")), 0);
  // Printing keeps the pre-release and the build part exactly as parsed.
  EXPECT_EQ(context::to_string(v("1.2.3-rc.1+build.7")), "1.2.3-rc.1+build.7");
}

// ---- Package versions.

TEST(PackageVersionTest, ReadsEpochVersionAndRelease) {
  // `epoch` is the empty string when absent, while `release` is optional, because an absent
  // release and an empty one are told apart.
  struct Case {
    const char* text;
    const char* epoch;
    const char* version;
    std::optional<std::string> release;
  };
  // Worked example: "1:0.14.0-2" splits at the first ":" into epoch "1" and at the last "-" into
  // release "2", leaving version "0.14.0".
  const std::vector<Case> cases = {
      {"0.14.0", "", "0.14.0", std::nullopt},
      {"1:0.14.0-2", "1", "0.14.0", "2"},
      {"0.14.0~rc.1-1", "", "0.14.0~rc.1", "1"},
      {"2:1.0:beta-x-3", "2", "1.0:beta-x", "3"},  // the first ":" and the last "-"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The parser returns an optional-like value, empty on malformed input.
    auto p = parse_package_version(c.text);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->epoch, c.epoch);
    EXPECT_EQ(p->version, c.version);
    EXPECT_EQ(p->release, c.release);
    // Printing the parts again must rebuild the exact input, so no part may be normalised while
    // parsing.
    EXPECT_EQ(to_string(*p), c.text);
  }
  // Refused: empty input, an empty or non-numeric epoch, an empty version after the epoch, and an
  // empty release or an empty version around the "-".
  for (const char* bad : {"", ":1.0", "a:1.0", "1:", "1.0-", "-1", "1:-1"}) {
    EXPECT_FALSE(parse_package_version(bad)) << bad;
  }
  // package_version_of turns the SemVer pre-release "-" into "~", so that 0.14.0-rc.1+build.7
  // becomes 0.14.0~rc.1+build.7 and sorts before 0.14.0 in package tools; the build part stays
  // after "+".
  EXPECT_EQ(to_string(package_version_of(v("0.14.0"))), "0.14.0");
  EXPECT_EQ(to_string(package_version_of(v("0.14.0-rc.1+build.7"))), "0.14.0~rc.1+build.7");
}

// Reduces any comparison result to -1, 0 or 1, since the compare functions may return other
// magnitudes; for example sign_of(-5) is -1.
int sign_of(int n) { return (n > 0) - (n < 0); }

// Our order is the tools' own: each pair is put to dpkg and to rpm as well.
TEST(PackageVersionTest, OrdersAsDpkgAndRpmDo) {
  // The pairs carry no expected direction of their own: dpkg decides each one, so the test needs
  // dpkg and rpm on the machine. Both orders appear, for example "0.14.0~~" against "0.14.0~".
  const std::vector<std::pair<const char*, const char*>> deb_pairs = {
      {"0.14.0", "0.14.0"},   {"0.13.1", "0.14.0"},       {"0.14.0~rc.1", "0.14.0"}, {"0.14.0~rc.1", "0.14.0~rc.2"},
      {"0.14.0~~", "0.14.0~"}, {"0.14.0", "0.14.0a"},      {"0.14.0a", "0.14.0+1"},  {"0.14.0", "0.14.0.0"},
      {"1.0", "1.00"},        {"1.01", "1.1"},            {"1.9", "1.10"},          {"1.0a", "1.0.a"},
      {"1.0-1", "1.0"},       {"1.0-0", "1.0"},           {"1.0-1", "1.0-1.1"},     {"1:0.1", "2.0"},
      {"0:2.0", "2.0"},       {"1.0-a", "1.0-A"},         {"1.0+b.7", "1.0+b.10"},  {"2.0", "10.0"},
  };
  for (const auto& [a, b] : deb_pairs) {
    SCOPED_TRACE(std::string(a) + " vs " + b);
    const auto pa = parse_package_version(a), pb = parse_package_version(b);
    ASSERT_TRUE(pa && pb);
    // dpkg --compare-versions exits 0 when the relation holds, so two calls give lt, eq, or by
    // elimination gt.
    const bool lt = test::run_command({"dpkg", "--compare-versions", a, "lt", b}).exit_status == 0;
    const bool eq = test::run_command({"dpkg", "--compare-versions", a, "eq", b}).exit_status == 0;
    // Worked example: for "1.9" and "1.10" dpkg answers lt, so compare_deb_versions must be
    // negative.
    EXPECT_EQ(sign_of(compare_deb_versions(*pa, *pb)), lt ? -1 : eq ? 0 : 1);
  }
  // Both with a release, or neither: the order of rpm's own version objects.
  const std::vector<std::pair<const char*, const char*>> rpm_pairs = {
      {"0.14.0", "0.14.0"},      {"0.13.1", "0.14.0"},      {"0.14.0~rc.1", "0.14.0"}, {"0.14.0~rc.1", "0.14.0~rc.2"},
      {"0.14.0", "0.14.0a"},     {"1.0a", "1.0.a"},         {"1.0.a", "1.0a"},         {"1.0^git1", "1.0"},
      {"1.0^git1", "1.0.1"},     {"1.0~rc1^git1", "1.0~rc1"}, {"1.0", "1.00"},         {"1.01", "1.1"},
      {"1.9", "1.10"},           {"1_0", "1.0"},            {"a", "1"},                {"1.0+b.7", "1.0+b.10"},
      {"0.14.0-1", "0.14.0-2"},  {"0.14.0-1", "0.14.0-1.1"}, {"1:0.1-1", "2.0-1"},     {"0:2.0-1", "2.0-1"},
      {"0.14.0-1.fc39", "0.14.0-1"},
  };
  // Each pair is asked of rpm itself through its embedded Lua, so any change in how
  // compare_rpm_versions orders versions must agree with rpm.
  for (const auto& [a, b] : rpm_pairs) {
    SCOPED_TRACE(std::string(a) + " vs " + b);
    const auto pa = parse_package_version(a), pb = parse_package_version(b);
    ASSERT_TRUE(pa && pb);
    // The Lua expression compares two rpm.ver objects with < and == and prints -1, 0 or 1, which
    // std::stoi reads back.
    const auto r = test::run_command(
        {"rpm", "--eval", std::string("%{lua: print(rpm.ver('") + a + "') < rpm.ver('" + b + "') and -1 or rpm.ver('" +
                              a + "') == rpm.ver('" + b + "') and 0 or 1)}"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(sign_of(compare_rpm_versions(*pa, *pb)), std::stoi(r.out));
    // Without a release the text is a bare version, so compare_rpm_version_part is also checked
    // against rpm.vercmp, which compares single version strings.
    if (!pa->release) {
      const auto part =
          test::run_command({"rpm", "--eval", std::string("%{lua: print(rpm.vercmp('") + a + "', '" + b + "'))}"});
      ASSERT_EQ(part.exit_status, 0) << part.err;
      EXPECT_EQ(sign_of(compare_rpm_version_part(a, b)), std::stoi(part.out));
    }
  }
  // One side without a release matches any release, as a dependency on "= 0.14.0" does.
  EXPECT_EQ(compare_rpm_versions(*parse_package_version("0.14.0-1"), *parse_package_version("0.14.0")), 0);
  // The release-less match works from either side: "0.14.0" against "0.14.0-7" is also 0.
  EXPECT_EQ(compare_rpm_versions(*parse_package_version("0.14.0"), *parse_package_version("0.14.0-7")), 0);
  // A missing release still compares on the version: 0.13.9 sorts below 0.14.0 whatever its
  // release.
  EXPECT_LT(compare_rpm_versions(*parse_package_version("0.13.9-9"), *parse_package_version("0.14.0")), 0);
  // An epoch decides before the version: epoch 1 outranks the absent epoch, read as 0, even though
  // 0.13.0 is below 0.14.0.
  EXPECT_GT(compare_rpm_versions(*parse_package_version("1:0.13.0-1"), *parse_package_version("0.14.0")), 0);
}

// ---- Dates.

TEST(Rfc3339Test, ParsesDateTimesWithTheirOffset) {
  // `offset` is seconds east of UTC; `ns` is the fraction of a second in nanoseconds.
  struct Case {
    const char* text;
    int y, mo, d, h, mi, s;
    uint32_t ns;
    int offset;
  };
  // Worked numbers: "-05:30" is -(5*3600 + 30*60) = -19800 seconds, ".5" is 500000000 ns, a tenth
  // fraction digit is dropped rather than rounded, and second 60 is accepted for a leap second.
  // Lower-case "t" and "z" and a space separator are accepted too.
  const std::vector<Case> cases = {
      {"2025-09-01T09:05:00+02:00", 2025, 9, 1, 9, 5, 0, 0, 7200},
      {"2025-09-01T09:05:00Z", 2025, 9, 1, 9, 5, 0, 0, 0},
      {"2025-09-01t09:05:00z", 2025, 9, 1, 9, 5, 0, 0, 0},
      {"2025-09-01 23:59:59.5-05:30", 2025, 9, 1, 23, 59, 59, 500000000, -19800},
      {"2024-02-29T00:00:00.123456789Z", 2024, 2, 29, 0, 0, 0, 123456789, 0},
      {"2024-02-29T00:00:00.1234567891Z", 2024, 2, 29, 0, 0, 0, 123456789, 0},
      {"2016-12-31T23:59:60Z", 2016, 12, 31, 23, 59, 60, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse_rfc3339(c.text);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::vector<int>({d->year, d->month, d->day, d->hour, d->minute, d->second, d->offset_seconds}),
              std::vector<int>({c.y, c.mo, c.d, c.h, c.mi, c.s, c.offset}));
    EXPECT_EQ(d->nanosecond, c.ns);
  }
  // Refused: a missing time or offset, a one-digit month, month 13, 29 February of a common year,
  // 31 April, hour 24, minute 60, a dot without digits, a one-digit offset hour, an offset of 24
  // hours, trailing space, a wrong separator and free text.
  for (const char* bad : {"", "2025-09-01", "2025-09-01T09:05:00", "2025-9-01T09:05:00Z", "2025-13-01T00:00:00Z",
                          "2025-02-29T00:00:00Z", "2025-04-31T00:00:00Z", "2025-09-01T24:00:00Z",
                          "2025-09-01T09:60:00Z", "2025-09-01T09:05:00.Z", "2025-09-01T09:05:00+2:00",
                          "2025-09-01T09:05:00+24:00", "2025-09-01T09:05:00Z ", "2025-09-01X09:05:00Z",
                          "1 September 2025"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

// ---- Manifests.

TEST(ManifestTest, ReadsPlatformAndFlatManifests) {
  // The version "vv1.2.3" reads as 1.2.3: leading "v" characters, here two, are dropped before the
  // semantic-version parse.
  auto m = parse_manifest(R"({"version":"vv1.2.3","notes":"Fixes","pub_date":"2025-09-01T09:05:00+02:00",
    "platforms":{"linux-x86_64":{"url":"https://a/x.AppImage","signature":"c2ln"},
                 "linux-x86_64-deb":{"url":"https://a/x.deb","signature":"c2ln"}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(context::to_string(m->version), "1.2.3");
  EXPECT_EQ(m->notes, "Fixes");
  ASSERT_TRUE(m->pub_date);
  EXPECT_EQ(m->pub_date->offset_seconds, 7200);
  // A manifest with a "platforms" object is not flat; its entries are kept under their platform
  // keys.
  EXPECT_FALSE(m->flat);
  EXPECT_EQ(m->platforms.size(), 2u);

  // The flat form carries url and signature at the top level; a null "notes" reads as no notes,
  // and a missing pub_date is absent rather than an error.
  auto flat = parse_manifest(R"({"version":"2.0.0","url":"https://a/x","signature":"c2ln","notes":null})");
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_TRUE(flat->flat);
  EXPECT_FALSE(flat->notes);
  EXPECT_FALSE(flat->pub_date);
}

TEST(ManifestTest, RefusesInvalidManifests) {
  // The first element of each pair is only the label shown on failure; every body must be refused.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"not json", "{"},
      {"not an object", "[1]"},
      {"no version", R"({"url":"https://a","signature":"s"})"},
      {"version not text", R"({"version":1,"url":"https://a","signature":"s"})"},
      {"bad version", R"({"version":"1.2","url":"https://a","signature":"s"})"},
      {"bad date", R"({"version":"1.2.3","pub_date":"yesterday","url":"https://a","signature":"s"})"},
      {"date not text", R"({"version":"1.2.3","pub_date":5,"url":"https://a","signature":"s"})"},
      {"notes not text", R"({"version":"1.2.3","notes":[],"url":"https://a","signature":"s"})"},
      {"flat without signature", R"({"version":"1.2.3","url":"https://a"})"},
      {"flat without url", R"({"version":"1.2.3","signature":"s"})"},
      {"platform without signature", R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"https://a"}}})"},
      {"platforms not an object", R"({"version":"1.2.3","platforms":[]})"},
  };
  // Together with the null "notes" above, this shows that null is the only non-text value "notes"
  // may hold.
  for (const auto& [name, body] : cases) EXPECT_FALSE(parse_manifest(body)) << name;
}

// A default state has no bundle kind and gets only the plain key; with a kind, the kind's key
// comes first, so a package for that kind is preferred and the plain entry serves as fallback.
TEST(PlatformKeyTest, KindFirstThenPlain) {
  UpdaterState s;
  EXPECT_EQ(platform_keys(s), std::vector<std::string>({"linux-x86_64"}));
  s.bundle_kind = BundleKind::Rpm;
  EXPECT_EQ(platform_keys(s), std::vector<std::string>({"linux-x86_64-rpm", "linux-x86_64"}));
}

// Trailing NUL padding after the value is ignored. The `s` suffix builds std::string literals that
// keep those embedded NULs, which a plain C string would cut off.
TEST(BundleKindTest, ReadsTheRecordedKind) {
  using namespace std::string_literals;
  EXPECT_EQ(parse_recorded_bundle_kind("VANTOR_BUNDLE_KIND=appimage\0\0\0"s), BundleKind::AppImage);
  EXPECT_EQ(parse_recorded_bundle_kind("VANTOR_BUNDLE_KIND=deb\0\0\0\0\0\0"s), BundleKind::Deb);
  EXPECT_EQ(parse_recorded_bundle_kind("VANTOR_BUNDLE_KIND=rpm"), BundleKind::Rpm);
  // An empty value, an unknown kind and text without the prefix all read as no recorded kind.
  EXPECT_FALSE(parse_recorded_bundle_kind("VANTOR_BUNDLE_KIND=\0\0\0\0"s));
  EXPECT_FALSE(parse_recorded_bundle_kind("VANTOR_BUNDLE_KIND=snap"));
  EXPECT_FALSE(parse_recorded_bundle_kind("deb"));
}

// Runs itself again after the packaging step recorded a kind in a copy of it.
TEST(BundleKindTest, PackagingStepRecordsTheKindInTheExecutable) {
  // Set only in the re-run copy: that process checks the kind recorded in its own executable and
  // stops there.
  if (const char* expect = std::getenv("VANTOR_TEST_EXPECT_BUNDLE_KIND")) {
    auto kind = recorded_bundle_kind();
    ASSERT_TRUE(kind);
    EXPECT_EQ(bundle_kind_name(*kind), expect);
    return;
  }
  // The unpackaged test program carries no record, so a kind read here would come from somewhere
  // else.
  EXPECT_FALSE(recorded_bundle_kind()) << "this test program was never packaged";
  TempDir dir;
  const auto copy = dir.path() / "packaged";
  // The copy is made from /proc/self/exe, the running test program itself.
  std::filesystem::copy_file("/proc/self/exe", copy);
  // Both kinds are recorded into the same copy in turn, so the appimage run also shows that a
  // later recording replaces an earlier one.
  for (const char* kind : {"rpm", "appimage"}) {
    SCOPED_TRACE(kind);
    test::run_checked({std::string(VANTOR_SOURCE_DIR) + "/scripts/record-bundle-kind.sh", copy.string(), kind});
    test::ScopedEnv expect("VANTOR_TEST_EXPECT_BUNDLE_KIND", kind);
    // Only this test runs in the copy. The exit status and the "1 test" line are both checked,
    // because a filter matching no test would exit 0 as well.
    const auto r = test::run_command({copy.string(), "--gtest_filter=BundleKindTest.PackagingStepRecordsTheKindInTheExecutable"});
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
  }
}

TEST(ConfigStateTest, TakesKeyAndFeedsFromTheConfiguration) {
  // The AppImage location comes from the APPIMAGE environment variable.
  test::ScopedEnv appimage("APPIMAGE", "/opt/Vantor.AppImage");
  auto s = state_from_config(context::make_shell_config().plugins);
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->endpoints.size(), 1u);
  // The feed list and the public key come from the build settings.
  EXPECT_EQ(s->endpoints[0], context::build::kUpdaterEndpoint);
  EXPECT_EQ(s->pubkey, context::build::kUpdaterPubkey);
  EXPECT_EQ(context::to_string(s->current_version), "0.13.1");
  EXPECT_EQ(s->appimage, std::filesystem::path("/opt/Vantor.AppImage"));
  // Trust anchors come only from the system: the environment cannot add any.
  EXPECT_FALSE(s->request.ca_file);
  // The user agent is "vantor-updater/" followed by the running version.
  EXPECT_EQ(s->request.user_agent, "vantor-updater/0.13.1");
  {
    // Within this block APPIMAGE is unset, so the state records no AppImage path.
    test::ScopedEnv no_appimage("APPIMAGE", std::nullopt);
    auto plain = state_from_config(context::make_shell_config().plugins);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->appimage);
  }
  // A configuration without the updater's settings yields an error rather than a default state.
  EXPECT_FALSE(state_from_config(context::Json::object()));
}

// ---- Feeds over https.

class FeedTest : public ::testing::Test {
 protected:
  // The server is built with the test certificate, and `ca_file` points at the same certificate,
  // so TLS verification succeeds only through it; UntrustedCertificateIsATransportFailure clears
  // it to show this.
  FeedTest() : server_(&cert_) {
    // Signatures made by `key_` verify against this public key.
    state_.pubkey = key_.pub_base64();
    sig_ = key_.sign_base64("package");
    state_.current_version = v("0.13.1");
    state_.request.user_agent = "vantor-updater/test";
    state_.request.ca_file = cert_.cert_path();
    // Generous: the connect phase includes the TLS handshake with the test server, which
    // takes seconds on a loaded machine under the sanitizers. No test waits for them to pass.
    state_.request.connect_timeout_s = 120;
    state_.request.feed_timeout_s = 300;
  }
  // The Updater is made from state_ at call time, so a test changes state_ before calling. Setting
  // the endpoints must succeed before check() asks the feeds in order.
  Result<std::optional<PendingUpdate>> check(std::vector<std::string> feeds) {
    auto u = Updater::make(state_);
    EXPECT_TRUE(u);
    auto st = u->set_endpoints(std::move(feeds));
    EXPECT_TRUE(st) << st.error();
    return u->check();
  }
  // A reply with a JSON content type, status 200 unless given.
  static Reply json(const std::string& body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = body;
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }
  // A release of 0.14.0 for every Linux build and for the AppImage.
  std::string platform_manifest() const {
    // The manifest has entries for the plain key and the AppImage key only, with no deb or rpm
    // entry, which the fallback tests rely on.
    return R"({"version":"0.14.0","notes":"New","pub_date":"2025-09-01T09:05:00+02:00",
        "platforms":{"linux-x86_64":{"url":"https://x/plain","signature":")" + sig_ + R"("},
                     "linux-x86_64-appimage":{"url":"https://x/appimage","signature":")" + sig_ + R"("}}})";
  }
  // A flat manifest whose version and url vary per test, signed with sig_.
  std::string flat_manifest(const std::string& version, const std::string& url) const {
    return R"({"version":")" + version + R"(","url":")" + url + R"(","signature":")" + sig_ + R"("})";
  }
  // Declared before server_, so the certificate exists when server_'s constructor takes its
  // address.
  TestCertificate cert_;
  TestServer server_;
  UpdaterState state_;
  MinisignKey key_;
  std::string sig_;  // by key_, over no package in particular: a check downloads nothing
};

// The first feed yields a valid newer release, so the search stops there: the second feed is never
// requested. With no bundle kind the plain key's URL is chosen, and the release notes become
// `body`.
TEST_F(FeedTest, FirstValidManifestWins) {
  server_.set("/a.json", json(platform_manifest()));
  server_.set("/b.json", json(flat_manifest("9.9.9", "https://x/b")));
  auto r = check({server_.url("/a.json"), server_.url("/b.json")});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ(context::to_string((*r)->version), "0.14.0");
  EXPECT_EQ((*r)->download_url, "https://x/plain");
  EXPECT_EQ((*r)->body, "New");
  EXPECT_EQ(server_.hits(), std::vector<std::string>({"/a.json"}));
  // The feed request announces JSON and the configured user agent.
  const auto head = server_.requests().at(0).head;
  EXPECT_NE(head.find("Accept: application/json"), std::string::npos) << head;
  EXPECT_NE(head.find("User-Agent: vantor-updater/test"), std::string::npos) << head;
}

// An AppImage kind finds its own entry; a deb kind has none and falls back to the plain key.
TEST_F(FeedTest, PrefersThePackageOfTheRecordedKind) {
  server_.set("/a.json", json(platform_manifest()));
  state_.bundle_kind = BundleKind::AppImage;
  auto r = check({server_.url("/a.json")});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->download_url, "https://x/appimage");
  state_.bundle_kind = BundleKind::Deb;  // no deb entry: the plain key serves
  r = check({server_.url("/a.json")});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->download_url, "https://x/plain");
}

// Each of these failures of the first feed lets the search move on to the second feed, unlike a
// missing platform or a bad signature, which end it.
TEST_F(FeedTest, FailuresMoveOnToTheNextFeed) {
  const std::string good = flat_manifest("0.14.0", "https://x/flat");
  struct Case {
    const char* name;
    // An empty reply means nothing listens on the first URL, which gives a transport failure.
    std::optional<Reply> first;  // none: nothing listens
  };
  const std::vector<Case> cases = {
      {"failing status", json("{}", 500)},
      {"not found", json("nope", 404)},
      {"invalid manifest", json("<html>")},
      {"bad version", json(R"({"version":"next","url":"https://x","signature":"s"})")},
      {"bad date", json(R"({"version":"1.0.0","pub_date":"2025-09-01","url":"https://x","signature":"s"})")},
      {"transport failure", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so its hits hold only that case's requests.
    TestServer server(&cert_);
    server.set("/second.json", json(good));
    // closed_port supplies a port with nothing listening, for the transport failure case; the URL
    // is replaced when a reply is given.
    std::string first = "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/first.json";
    if (c.first) {
      server.set("/first.json", *c.first);
      first = server.url("/first.json");
    }
    auto u = Updater::make(state_);
    ASSERT_TRUE(u->set_endpoints({first, server.url("/second.json")}));
    auto r = u->check();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->download_url, "https://x/flat");
    // The last path requested must be the second feed, so the search went past the failing one.
    EXPECT_EQ(server.hits().back(), "/second.json");
  }
}

// Placeholders are filled from the running state: {{target}} becomes linux, {{arch}} x86_64,
// {{current_version}} 0.13.1 and {{bundle_type}} deb, the recorded kind's name.
TEST_F(FeedTest, FillsThePlaceholdersOfAFeedUrl) {
  server_.set("/linux/x86_64/0.13.1/deb.json", json(platform_manifest()));
  state_.bundle_kind = BundleKind::Deb;
  auto r = check({server_.url("/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}.json")});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server_.hits(), std::vector<std::string>({"/linux/x86_64/0.13.1/deb.json"}));
}

// Status 204 means no update: the check succeeds with no pending update, and no further feed is
// asked.
TEST_F(FeedTest, NoContentEndsTheSearch) {
  Reply none;
  none.status = 204;
  server_.set("/a.json", none);
  server_.set("/b.json", json(platform_manifest()));
  auto r = check({server_.url("/a.json"), server_.url("/b.json")});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(server_.hits(), std::vector<std::string>({"/a.json"}));
}

// A valid manifest that lacks both candidate keys fails the whole check whether its version is
// newer, equal or older. The error lists the keys tried, the kind's key first, and the second feed
// is never asked.
TEST_F(FeedTest, MissingPlatformFailsWithoutAskingFurther) {
  for (const char* version : {"0.14.0", "0.13.1", "0.1.0"}) {
    SCOPED_TRACE(version);
    TestServer server(&cert_);
    server.set("/a.json", json(std::string(R"({"version":")") + version +
                               R"(","platforms":{"darwin-aarch64":{"url":"https://x","signature":"s"}}})"));
    server.set("/b.json", json(platform_manifest()));
    state_.bundle_kind = BundleKind::Deb;
    auto u = Updater::make(state_);
    ASSERT_TRUE(u->set_endpoints({server.url("/a.json"), server.url("/b.json")}));
    auto r = u->check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The update feed has no package for this platform (linux-x86_64-deb or linux-x86_64).");
    EXPECT_EQ(server.hits(), std::vector<std::string>({"/a.json"}));
  }
}

// Newer is judged with build metadata: 0.13.1+1 ranks above 0.13.1 and counts as an update, while
// 0.13.1-rc.1 ranks below it. A "v" prefix is accepted, and a pre-release of 1.0.0 is still newer.
TEST_F(FeedTest, OnlyANewerVersionIsAnUpdate) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"0.13.1", false}, {"0.13.0", false}, {"0.13.1-rc.1", false}, {"0.13.1+1", true},
      {"v0.13.2", true}, {"1.0.0-alpha", true},
  };
  for (const auto& [version, newer] : cases) {
    SCOPED_TRACE(version);
    TestServer server(&cert_);
    server.set("/a.json", json(flat_manifest(version, "https://x")));
    auto u = Updater::make(state_);
    ASSERT_TRUE(u->set_endpoints({server.url("/a.json")}));
    auto r = u->check();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->has_value(), newer);
  }
}

// The signature is read with the feed: one that cannot verify fails the check, and
// the next feed is not asked instead.
TEST_F(FeedTest, SignatureThatCannotVerifyFailsTheCheck) {
  // The check decodes the signature and matches its key and, for an AppImage, the version named in
  // the signed comment. A newer release with a signature that fails any of this ends the search,
  // so only /a.json is requested in every case.
  MinisignKey other;
  struct Case {
    const char* name;
    std::optional<BundleKind> kind;
    std::string version;
    std::string signature;
    std::string error;  // empty: the update is found
  };
  const std::vector<Case> cases = {
      {"another key", std::nullopt, "0.14.0", other.sign_base64("package"),
       "The update was signed with a different key than this build trusts."},
      {"not a minisign signature", std::nullopt, "0.14.0", test::base64("sig"),
       "The update signature is not a minisign signature."},
      {"not Base64", std::nullopt, "0.14.0", "%%%", "The update signature is not valid Base64."},
      {"AppImage signed as another version", BundleKind::AppImage, "0.14.0",
       key_.sign_base64("package", false, "timestamp:1 version:0.13.0"),
       "The update signature names version 0.13.0, not the announced 0.14.0."},
      {"AppImage signed as the announced version", BundleKind::AppImage, "0.14.0",
       key_.sign_base64("package", false, "timestamp:1 version:0.14.0"), ""},
      // A deb or rpm is matched by the version it holds, after the download.
      {"deb signed as another version", BundleKind::Deb, "0.14.0",
       key_.sign_base64("package", false, "timestamp:1 version:0.13.0"), ""},
      // Nothing newer: nothing to download, whatever the signature.
      {"another key on the running version", std::nullopt, "0.13.1", other.sign_base64("package"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(&cert_);
    server.set("/a.json", json(R"({"version":")" + c.version + R"(","url":"https://x/pkg","signature":")" +
                               c.signature + R"("})"));
    server.set("/b.json", json(platform_manifest()));
    state_.bundle_kind = c.kind;
    auto u = Updater::make(state_);
    ASSERT_TRUE(u->set_endpoints({server.url("/a.json"), server.url("/b.json")}));
    auto r = u->check();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      // Where no error is expected, an update exists only when the announced version, 0.14.0, is
      // newer than the running 0.13.1.
      EXPECT_EQ(r->has_value(), c.version == "0.14.0");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(server.hits(), std::vector<std::string>({"/a.json"}));
  }
}

// When every feed fails by HTTP status, the error is a general one rather than either status.
TEST_F(FeedTest, NoValidManifestFailsWithTheLastError) {
  server_.set("/a.json", json("{}", 503));
  server_.set("/b.json", json("{}", 500));
  auto r = check({server_.url("/a.json"), server_.url("/b.json")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No update feed offered a release.");

  // Here the first feed asked gives an invalid manifest and the second a 503; the manifest error
  // is reported, so a later status failure does not replace it. The version is judged before the
  // missing url and signature.
  server_.set("/b.json", json(R"({"version":"1.2"})"));
  r = check({server_.url("/b.json"), server_.url("/a.json")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "The update feed did not give a valid release: the release version is not a semantic version");
}

// An empty feed list is refused, and one http URL refuses the whole list even when the rest are
// https; the error names that URL.
TEST_F(FeedTest, FeedsMustBeHttpsAlsoOnRedirect) {
  auto u = Updater::make(state_);
  EXPECT_FALSE(u->set_endpoints({}));
  auto st = u->set_endpoints({server_.url("/a.json"), "http://127.0.0.1:1/latest.json"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Update feeds must be https URLs: http://127.0.0.1:1/latest.json");

  // `plain` has no certificate and serves plain http. The https feed redirects to it, the redirect
  // is not followed, and the failure is reported as a transport error with no request reaching the
  // plain server.
  TestServer plain;
  plain.set("/a.json", json(platform_manifest()));
  server_.set("/a.json", test::redirect_to(plain.url("/a.json")));
  auto r = check({server_.url("/a.json")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Update feed request failed"), std::string::npos) << r.error();
  EXPECT_TRUE(plain.hits().empty());
}

// Without the test CA the server's certificate does not verify, and that is reported as a failed
// request rather than as a missing release.
TEST_F(FeedTest, UntrustedCertificateIsATransportFailure) {
  server_.set("/a.json", json(platform_manifest()));
  state_.request.ca_file.reset();
  auto r = check({server_.url("/a.json")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Update feed request failed"), std::string::npos) << r.error();
}

// ---- Download, verification, install.

std::string read(const std::filesystem::path& p) { return test::read_file(p); }

// A 300000-byte package arrives in several chunks. The existing AppImage holds "old build" with
// mode 0751, so tests can tell whether it was replaced and whether its mode was kept.
class DownloadTest : public FeedTest {
 protected:
  DownloadTest() {
    package_.resize(300000);
    // A fixed byte pattern, so a single changed byte alters the content the signature covers.
    for (size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>((i * 7919) % 251);
    appimage_ = dir_.path() / "Vantor.AppImage";
    test::write_file(appimage_, "old build");
    ::chmod(appimage_.c_str(), 0751);
    state_.bundle_kind = BundleKind::AppImage;
    state_.appimage = appimage_;
  }
  // Builds a pending update directly, without a feed check: running 0.13.1, announced 0.14.0, with
  // the settings copied from state_ at call time.
  PendingUpdate pending(const std::string& url, const std::string& signature) {
    PendingUpdate u;
    u.current_version = v("0.13.1");
    u.version = v("0.14.0");
    u.download_url = url;
    u.signature = signature;
    u.settings = state_;
    return u;
  }
  // A reply carrying only a body, with no content type set.
  static Reply bytes(const std::string& body) {
    Reply r;
    r.body = body;
    return r;
  }
  // `chunks` and `lengths` record each progress call: the bytes of that chunk and the announced
  // total, which is empty when the server sends no length.
  struct Events {
    std::vector<uint64_t> chunks;
    std::vector<std::optional<uint64_t>> lengths;
    size_t finished_after = SIZE_MAX;  // number of chunks seen when Finished came
  };
  // The first callback is called per chunk and flags any chunk after Finished; the second records
  // how many chunks came before Finished.
  Status run(const PendingUpdate& u, Events& e) {
    return download_and_install(
        u,
        [&](uint64_t n, std::optional<uint64_t> total) {
          EXPECT_EQ(e.finished_after, SIZE_MAX) << "chunk after the download was complete";
          e.chunks.push_back(n);
          e.lengths.push_back(total);
        },
        [&] { e.finished_after = e.chunks.size(); });
  }
  // An update to `package`, signed with the key, installed as `kind`.
  Status update_to(BundleKind kind, const std::string& package) {
    state_.bundle_kind = kind;
    server_.set("/pkg", bytes(package));
    Events e;
    return run(pending(server_.url("/pkg"), key_.sign_base64(package)), e);
  }
  static uint64_t sum(const std::vector<uint64_t>& v) {
    uint64_t s = 0;
    for (auto n : v) s += n;
    return s;
  }
  TempDir dir_;
  std::filesystem::path appimage_;
  std::string package_;
};

// On success the chunks sum to the package size, every call reports that size as the total, and
// Finished follows the last chunk. The AppImage holds the new bytes with its old mode 0751, and
// nothing staged remains beside it.
TEST_F(DownloadTest, ReplacesTheAppImageAfterAVerifiedDownload) {
  server_.set("/pkg", bytes(package_));
  Events e;
  const Status st = run(pending(server_.url("/pkg"), key_.sign_base64(package_)), e);
  ASSERT_TRUE(st) << st.error();
  EXPECT_GT(e.chunks.size(), 1u);
  EXPECT_EQ(sum(e.chunks), package_.size());
  for (const auto& l : e.lengths) EXPECT_EQ(l, package_.size());
  EXPECT_EQ(e.finished_after, e.chunks.size());
  EXPECT_EQ(read(appimage_), package_);
  struct stat st_new{};
  ASSERT_EQ(::stat(appimage_.c_str(), &st_new), 0);
  EXPECT_EQ(st_new.st_mode & 07777, 0751u);
  // Nothing staged is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
  // Package downloads ask for application/octet-stream, unlike the JSON feed requests.
  const auto head = server_.requests().at(0).head;
  EXPECT_NE(head.find("Accept: application/octet-stream"), std::string::npos) << head;
}

// With TMPDIR set to an empty folder, the first progress call lists what the download made there:
// one folder named "vantor-update-" plus a suffix, mode 0700, holding update.AppImage with mode
// 0600. substr(0, 14) keeps just that 14-character prefix.
TEST_F(DownloadTest, DownloadsIntoAPrivateFolderThatIsRemovedAfterwards) {
  TempDir tmp;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  server_.set("/pkg", bytes(package_));
  std::string tampered = package_;
  // Flipping the lowest bit of the last byte makes the signature over package_ fail, so the folder
  // must be removed after a failed verification as well.
  tampered.back() ^= 1;
  server_.set("/bad", bytes(tampered));
  for (const char* path : {"/pkg", "/bad"}) {
    SCOPED_TRACE(path);
    std::vector<std::string> seen;
    const Status st = download_and_install(
        pending(server_.url(path), key_.sign_base64(package_)),
        [&](uint64_t, std::optional<uint64_t>) {
          // Only the first progress call is recorded; later chunks leave `seen` as it is.
          if (!seen.empty()) return;
          for (const auto& folder : std::filesystem::directory_iterator(tmp.path())) {
            struct stat fs{};
            ::stat(folder.path().c_str(), &fs);
            seen.push_back(folder.path().filename().string().substr(0, 14) + " " + std::to_string(fs.st_mode & 0777));
            for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
              ::stat(file.path().c_str(), &fs);
              seen.push_back(file.path().filename().string() + " " + std::to_string(fs.st_mode & 0777));
            }
          }
        },
        [] {});
    EXPECT_EQ(st.ok(), std::string(path) == "/pkg");
    EXPECT_EQ(seen, std::vector<std::string>({"vantor-update- " + std::to_string(0700),
                                              "update.AppImage " + std::to_string(0600)}));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

// Without a Content-Length every reported total is empty, and a signature in the legacy minisign
// form is accepted.
TEST_F(DownloadTest, LegacySignatureAndEmptyPackageAndMissingLength) {
  Reply no_length = bytes(package_);
  no_length.content_length = false;
  server_.set("/pkg", no_length);
  Events e;
  Status st = run(pending(server_.url("/pkg"), key_.sign_base64(package_, /*legacy=*/true)), e);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(sum(e.chunks), package_.size());
  for (const auto& l : e.lengths) EXPECT_FALSE(l);

  // An empty package gives no chunk at all, yet Finished still comes, after zero chunks, and the
  // AppImage becomes an empty file.
  server_.set("/empty", bytes(""));
  Events empty;
  st = run(pending(server_.url("/empty"), key_.sign_base64("")), empty);
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(empty.chunks.empty());
  EXPECT_EQ(empty.finished_after, 0u);
  EXPECT_EQ(read(appimage_), "");
}

// One changed byte at offset 1234. A wrong key or an undecodable signature is refused before the
// package is requested; a signature that decodes with the right key only fails after the whole
// download.
TEST_F(DownloadTest, TamperedPackageIsNeverInstalled) {
  std::string tampered = package_;
  tampered[1234] ^= 0x20;
  server_.set("/pkg", bytes(tampered));
  MinisignKey other;
  struct Case {
    const char* name;
    std::string signature;
    std::string error;
    bool fetched;  // the package was asked for
  };
  const std::vector<Case> cases = {
      {"changed content", key_.sign_base64(package_), "The update package signature does not match its content.",
       true},
      {"another key", other.sign_base64(tampered), "The update was signed with a different key than this build trusts.",
       false},
      {"garbage signature", "bm90IGEgc2lnbmF0dXJl", "The update signature is not a minisign signature.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // server_ is shared by all cases, so the requests of one case are the growth of its hit list.
    const size_t asked_before = server_.hits().size();
    Events e;
    const Status st = run(pending(server_.url("/pkg"), c.signature), e);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    // `fetched` tells whether this case requested the package: a signature refused up front costs
    // no download.
    EXPECT_EQ(server_.hits().size() - asked_before, c.fetched ? 1u : 0u);
    if (c.fetched) {
      EXPECT_EQ(e.finished_after, e.chunks.size()) << "the bytes are verified after the whole download";
    } else {
      EXPECT_TRUE(e.chunks.empty());
      EXPECT_EQ(e.finished_after, SIZE_MAX);
    }
    EXPECT_EQ(read(appimage_), "old build");
  }
}

// The trusted comment is signed with the AppImage: one that names a version ties the
// file to that release.
TEST_F(DownloadTest, AppImageIsInstalledOnlyUnderTheVersionItsSignatureNames) {
  // key_.sign yields the text of a signature file; each case Base64-encodes it when building the
  // pending update.
  const auto sign = [&](const std::string& comment) { return key_.sign(package_, false, comment); };
  // A genuine signature of 0.13.0 whose comment was rewritten to name 0.14.0.
  std::string forged = sign("timestamp:1 file:Vantor.AppImage version:0.13.0");
  // The 14 characters of "version:0.13.0" are replaced, so the comment names 0.14.0 while its
  // signature still covers the 0.13.0 text.
  forged.replace(forged.find("version:0.13.0"), 14, "version:0.14.0");
  struct Case {
    const char* name;
    std::string signature;  // the file's text
    std::string error;      // empty: installed
    bool fetched;
  };
  // A version in the signed comment must equal the announced one exactly, build metadata included.
  // Words may be split by tabs, a comment without a version is accepted, and with two versions the
  // last one counts. A mismatch is refused before download; the rewritten comment passes that test
  // and fails after download, when the comment's own signature is checked.
  const std::vector<Case> cases = {
      {"the announced version", sign("timestamp:1 file:Vantor.AppImage version:0.14.0"), "", true},
      {"words apart by tabs", sign("timestamp:1\tfile:Vantor.AppImage\tversion:0.14.0\thashed"), "", true},
      {"no version", sign("timestamp:1 file:Vantor.AppImage"), "", true},
      {"an older version", sign("timestamp:1 file:Vantor.AppImage version:0.13.0"),
       "The update signature names version 0.13.0, not the announced 0.14.0.", false},
      {"other build metadata", sign("version:0.14.0+1"),
       "The update signature names version 0.14.0+1, not the announced 0.14.0.", false},
      {"two versions", sign("version:0.14.0 version:0.13.1"),
       "The update signature names version 0.13.1, not the announced 0.14.0.", false},
      {"not a version", sign("version:latest"),
       "The update signature names version latest, not the announced 0.14.0.", false},
      {"a rewritten comment", forged, "The trusted comment of the update signature is not authentic.", true},
  };
  server_.set("/pkg", bytes(package_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful case replaces the AppImage, so each case starts again from "old build".
    test::write_file(appimage_, "old build");
    const size_t asked_before = server_.hits().size();
    Events e;
    const Status st = run(pending(server_.url("/pkg"), test::base64(c.signature)), e);
    EXPECT_EQ(server_.hits().size() - asked_before, c.fetched ? 1u : 0u);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(read(appimage_), package_);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.error);
      EXPECT_EQ(read(appimage_), "old build");
    }
  }
}

// An http download URL is refused before any request. Redirects to http, redirect loops, failing
// statuses and connections cut after 100000 bytes all fail without Finished and leave the AppImage
// unchanged. Only the cut download reports chunks.
TEST_F(DownloadTest, FailedDownloadsInstallNothing) {
  TestServer plain;
  plain.set("/pkg", bytes(package_));
  Reply cut = bytes(package_);
  cut.cut_after = 100000;
  server_.set("/cut", cut);
  // An immediately called lambda builds the 404 reply in place.
  server_.set("/missing", [] { Reply r; r.status = 404; r.body = "no"; return r; }());
  server_.set("/to-http", test::redirect_to(plain.url("/pkg")));
  server_.set("/loop", test::redirect_to(server_.url("/loop")));
  const std::string sig = key_.sign_base64(package_);
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // a part of the error text
    bool some_chunks;
  };
  const std::vector<Case> cases = {
      {"http download URL", plain.url("/pkg"), "Update downloads must use https.", false},
      {"redirect to http", server_.url("/to-http"), "Update download failed", false},
      {"redirect loop", server_.url("/loop"), "Update download failed", false},
      {"failing status", server_.url("/missing"), "Update download failed with HTTP status 404", false},
      {"broken off", server_.url("/cut"), "Update download failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events e;
    const Status st = run(pending(c.url, sig), e);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    EXPECT_EQ(e.finished_after, SIZE_MAX) << "no Finished for a failed download";
    EXPECT_EQ(!e.chunks.empty(), c.some_chunks);
    EXPECT_EQ(read(appimage_), "old build");
  }
  // No request ever reaches the plain http server, neither directly nor by redirect.
  EXPECT_TRUE(plain.hits().empty());
  // Nine requests: one for each of the four cases served by server_, and five more as the loop is
  // followed until the redirect bound stops it.
  EXPECT_EQ(server_.hits().size(), 4u + 5u) << "the loop stops after the redirect bound";
}

// The update folders in a temporary folder, and the largest download file seen.
struct TempWatch {
  std::filesystem::path root;
  uint64_t largest = 0;
  std::vector<std::filesystem::path> folders() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(root)) {
      if (e.path().filename().string().starts_with("vantor-update-")) out.push_back(e.path());
    }
    return out;
  }
  void measure() {
    for (const auto& folder : folders()) {
      std::error_code ec;
      // The error_code overloads keep a folder or file that vanishes during the scan from throwing
      // inside a progress callback.
      for (const auto& f : std::filesystem::directory_iterator(folder, ec)) {
        largest = std::max<uint64_t>(largest, std::filesystem::file_size(f.path(), ec));
      }
    }
  }
};

// At one byte every 50 ms, the 300000 bytes would take 15000 seconds, so each case must be ended
// by the limit it sets. The other limit is pushed to 600 seconds out of the way, and the folder
// under TMPDIR must be gone afterwards.
TEST_F(DownloadTest, SlowDownloadsEndWithinTheirLimit) {
  using namespace std::chrono_literals;
  TempDir tmp;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  Reply slow = bytes(package_);
  slow.trickle = 50ms;  // 20 bytes a second
  server_.set("/slow", slow);
  struct Case {
    const char* name;
    long total_s, low_speed_bytes, low_speed_s;
    std::string error;
  };
  // Only what each limit promises is judged: how far the trickle got before it
  // ended depends on the machine's load (a loaded sanitizer build may still be
  // in the handshake when a short limit runs out).
  const std::vector<Case> cases = {
      {"total limit", 3, 1, 600, "The update download did not finish within 3 seconds."},
      {"too slow", 600, 1000, 1, "The update download stalled: less than 1000 bytes a second for 1 second."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.request.download_timeout_s = c.total_s;
    state_.request.download_low_speed_limit_bytes = c.low_speed_bytes;
    state_.request.download_low_speed_time_s = c.low_speed_s;
    Events e;
    const auto begin = std::chrono::steady_clock::now();
    const Status st = run(pending(server_.url("/slow"), key_.sign_base64(package_)), e);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    // 120 seconds lies well below the other limit's 600, so an end caused by that limit fails
    // here.
    EXPECT_LT(took, 120s) << "ended by its limit, not by the other one's 600 seconds";
    EXPECT_EQ(e.finished_after, SIZE_MAX);
    EXPECT_EQ(read(appimage_), "old build");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

// Encodes a body in HTTP chunked transfer encoding: 10000-byte pieces, each after its size in hex
// and CRLF, then the closing zero-size chunk. 300000 bytes give 30 pieces, each led by "2710".
std::string chunked(const std::string& body) {
  std::string out;
  for (size_t off = 0; off < body.size(); off += 10000) {
    const std::string piece = body.substr(off, 10000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// With a cap of 100000 bytes: an announced 300000 is refused before any byte is written; an
// unannounced length is written up to the cap and then refused. A chunked body longer than its
// stated Content-Length of 50000 is refused, and exactly 100000 bytes are installed, so the cap is
// inclusive.
TEST_F(DownloadTest, OversizedDownloadsAreCutAtTheCap) {
  TempDir tmp;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const uint64_t cap = 100000;
  state_.request.max_download_bytes = cap;
  const std::string exact = package_.substr(0, cap);
  Reply no_length = bytes(package_);
  no_length.content_length = false;
  Reply longer_than_announced = bytes(chunked(package_));
  longer_than_announced.content_length = false;
  longer_than_announced.headers = {{"Transfer-Encoding", "chunked"}, {"Content-Length", "50000"}};
  server_.set("/announced", bytes(package_));
  server_.set("/unannounced", no_length);
  server_.set("/longer", longer_than_announced);
  server_.set("/exact", bytes(exact));
  struct Case {
    const char* path;
    std::string error;  // empty: installed
    bool some_written;
  };
  const std::vector<Case> cases = {
      {"/announced", "The update package is 300000 bytes, larger than the limit of 100000 bytes.", false},
      {"/unannounced", "The update package is larger than the limit of 100000 bytes.", true},
      {"/longer", "The update download is longer than its announced 50000 bytes.", true},
      {"/exact", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::write_file(appimage_, "old build");
    TempWatch watch{tmp.path()};
    Events e;
    // Only the bytes-at-the-cap case is signed over `exact`; the others fail before the signature
    // matters.
    const Status st = download_and_install(
        pending(server_.url(c.path), key_.sign_base64(c.error.empty() ? exact : package_)),
        [&](uint64_t n, std::optional<uint64_t>) {
          e.chunks.push_back(n);
          watch.measure();
        },
        [] {});
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(read(appimage_), exact);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.error);
      EXPECT_EQ(read(appimage_), "old build");
    }
    EXPECT_EQ(!e.chunks.empty(), c.some_written);
    // Neither the reported chunks nor any file on disk ever exceed the cap, so the limit holds
    // while writing and not only at the end.
    EXPECT_LE(sum(e.chunks), cap);
    EXPECT_LE(watch.largest, cap);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

// A download that is killed mid-way leaves its folder; later runs sweep it,
// but never one a running download holds.
TEST_F(DownloadTest, FoldersLeftByAKilledDownloadAreSwept) {
  using namespace std::chrono_literals;
  // The child branch: the same test program, started below, downloads the slow package with the CA
  // passed in the environment and is killed during the trickle. Its result is ignored.
  if (const char* url = std::getenv("VANTOR_TEST_CHILD_DOWNLOAD")) {
    state_.request.ca_file = std::getenv("VANTOR_TEST_CHILD_CA");
    Events e;
    (void)run(pending(url, key_.sign_base64(package_)), e);
    return;
  }
  TempDir tmp, outside;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  TempWatch watch{tmp.path()};
  // Ten minutes back: old enough to be swept when nothing holds the folder.
  const auto old_time = std::filesystem::file_time_type::clock::now() - 10min;
  const auto left = tmp.path() / "vantor-update-left1";
  std::filesystem::create_directory(left);
  test::write_file(left / "update.AppImage", "partial");
  std::filesystem::last_write_time(left, old_time);
  // `fresh` keeps the current time: a new folder may not yet be held by its download, so a sweep
  // must leave it.
  const auto fresh = tmp.path() / "vantor-update-fresh";  // may be between creation and lock
  std::filesystem::create_directory(fresh);
  test::write_file(outside.path() / "keep", "keep");
  std::filesystem::last_write_time(outside.path(), old_time);
  // A link named like an update folder points at an old folder outside TMPDIR; its file "keep"
  // must survive, so the sweep does not remove through the link.
  std::filesystem::create_directory_symlink(outside.path(), tmp.path() / "vantor-update-link");

  Reply slow = bytes(package_);
  slow.trickle = 50ms;
  server_.set("/slow", slow);
  test::ScopedEnv child_url("VANTOR_TEST_CHILD_DOWNLOAD", server_.url("/slow"));
  test::ScopedEnv child_ca("VANTOR_TEST_CHILD_CA", cert_.cert_path());
  const std::string filter = "--gtest_filter=DownloadTest.FoldersLeftByAKilledDownloadAreSwept";
  // Runs only this test in a new process of this program, with its output silenced.
  const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) child = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error);
  ASSERT_NE(child, nullptr) << error->message;
  // Kills the child if a failed ASSERT leaves the test early, so no download is left running.
  struct KillOnExit {
    GSubprocess* p;
    ~KillOnExit() { g_subprocess_force_exit(p); }
  } kill_on_exit{child};

  // The child's folder, once bytes are in it.
  std::optional<std::filesystem::path> held;
  // Polls every 20 ms for up to 60 seconds for an update folder other than the three planted ones
  // that already holds bytes; that folder is the child's.
  for (auto until = std::chrono::steady_clock::now() + 60s; !held && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    for (const auto& f : watch.folders()) {
      std::error_code ec;
      if (f != left && f != fresh && f.filename() != "vantor-update-link" &&
          std::filesystem::file_size(f / "update.AppImage", ec) > 0 && !ec) {
        held = f;
      }
    }
  }
  ASSERT_TRUE(held) << "the child's download never began";
  // Aged like `left`, so only the child's hold on it keeps it from the sweep.
  std::filesystem::last_write_time(*held, old_time);

  // A download now sweeps what nobody holds, and only that.
  TestServer other(&cert_);
  other.set("/pkg", bytes(package_));
  Events e;
  // A second download, from another server, sweeps the old folder nobody holds and leaves the
  // child's, the fresh one and the file behind the link.
  const Status st = run(pending(other.url("/pkg"), key_.sign_base64(package_)), e);
  ASSERT_TRUE(st) << st.error();
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(*held));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_EQ(read(outside.path() / "keep"), "keep");

  // Killed: nothing of the child could clean up, and its folder stays.
  g_subprocess_force_exit(child);
  ASSERT_TRUE(g_subprocess_wait(child, nullptr, nullptr));
  EXPECT_TRUE(std::filesystem::exists(*held));
  // The next start of the shell sweeps it.
  UpdaterPlugin plugin(context::make_shell_config().plugins);
  EXPECT_FALSE(std::filesystem::exists(*held));
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

// A stand-in program that records its arguments, one a line, reads its input, prints
// `prints` and succeeds.
void stand_in(const std::filesystem::path& dir, const std::string& name, const std::filesystem::path& log,
              const std::string& prints = "") {
  const auto file = dir / name;
  test::write_file(file, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + log.string() +
                             "\"\n/bin/cat > /dev/null\nprintf '%s' '" + prints + "'\n");
  ::chmod(file.c_str(), 0755);
}

// Empties a folder by removing it and making it again.
void clear(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
}

// Every program an install may start, as root or before it.
constexpr const char* kInstallPrograms[] = {"dpkg", "dpkg-deb", "rpm", "pkexec", "sudo", "zenity", "kdialog"};

// Programs that must never run: each leaves a line in `tripwire` and fails.
void plant_tripwires(const std::filesystem::path& dir, const std::filesystem::path& tripwire) {
  for (const char* name : kInstallPrograms) {
    const auto file = dir / name;
    test::write_file(file, "#!/bin/sh\necho \"$0 $*\" >> '" + tripwire.string() + "'\nexit 1\n");
    ::chmod(file.c_str(), 0755);
  }
}

// The folders an install in a test takes its programs from: the stand-ins, then the
// system's version readers (behind scripts of a folder of their own, so that nothing a
// test writes reaches the system's files), and nothing that could run as root.
std::vector<std::filesystem::path> stand_ins_then_readers(const std::filesystem::path& stand_ins,
                                                          const std::filesystem::path& readers) {
  // For each reader found in the system folders, a script in `readers` execs the real program, so
  // the install finds it through a folder of the test's own. A reader not installed here is
  // skipped.
  for (const char* name : {"dpkg-deb", "rpm"}) {
    const auto real = find_program(system_program_folders(), name);
    if (!real) continue;
    test::write_file(readers / name, "#!/bin/sh\nexec '" + real->string() + "' \"$@\"\n");
    ::chmod((readers / name).c_str(), 0755);
  }
  // The recording scripts' folder comes first, so a script written there is found before a reader
  // of the same name.
  return {stand_ins, readers};
}

std::string make_deb(const std::filesystem::path& dir, const std::string& version) {
  // A root folder named by a hash of the version, so packages of different versions made in one
  // folder do not collide.
  const auto root = dir / ("root-" + std::to_string(std::hash<std::string>()(version)));
  std::filesystem::create_directories(root / "DEBIAN");
  test::write_file(root / "DEBIAN" / "control", "Package: vantor\nVersion: " + version +
                                                    "\nArchitecture: amd64\nMaintainer: Vantor <dev@vantor.invalid>\n"
                                                    "Description: Vantor desktop\n");
  test::write_file(root / "opt-marker", "x");
  const auto out = root.string() + ".deb";
  // Builds a gzip-compressed package owned by root, then returns its bytes.
  test::run_checked({"dpkg-deb", "-Zgzip", "--root-owner-group", "--build", root.string(), out});
  return test::read_file(out);
}

// A real rpm of "[epoch:]version-release" that installs nothing.
std::string make_rpm(const std::filesystem::path& dir, const std::string& evr) {
  const auto top = dir / ("rpm-" + std::to_string(std::hash<std::string>()(evr)));
  const size_t colon = evr.find(':'), dash = evr.rfind('-');
  const size_t from = colon == std::string::npos ? 0 : colon + 1;
  std::string spec = "Name: vantor-docs\n";
  if (colon != std::string::npos) spec += "Epoch: " + evr.substr(0, colon) + "\n";
  spec += "Version: " + evr.substr(from, dash - from) + "\nRelease: " + evr.substr(dash + 1) +
          "\nSummary: Vantor desktop\nLicense: LicenseRef-proprietary\nBuildArch: noarch\n"
          "%description\nVantor desktop\n%files\n";
  std::filesystem::create_directories(top);
  test::write_file(top / "vantor.spec", spec);
  test::run_checked(
      {"rpmbuild", "-bb", "--quiet", "--define", "_topdir " + top.string(), (top / "vantor.spec").string()});
  for (const auto& f : std::filesystem::recursive_directory_iterator(top / "RPMS")) {
    if (f.path().extension() == ".rpm") return test::read_file(f.path());
  }
  throw std::runtime_error("rpmbuild made no package for " + evr);
}

// Running 0.13.1, each package signed with the built-in key: only one that holds the
// announced version, newer than the running one, reaches the administrator step.
TEST_F(DownloadTest, SystemPackageIsInstalledOnlyWhenItHoldsTheAnnouncedNewerVersion) {
  // The install's programs come from `bin` first, with recording scripts for pkexec and dpkg, then
  // from the wrappers of the real dpkg-deb and rpm, which read each package's version.
  TempDir bin, readers, logs, packages;
  state_.program_folders = stand_ins_then_readers(bin.path(), readers.path());  // dpkg-deb and rpm stay the real ones
  stand_in(bin.path(), "pkexec", logs.path() / "pkexec");
  stand_in(bin.path(), "dpkg", logs.path() / "dpkg");
  // The install command names this rpm, but it only reaches the pkexec script, which records it;
  // nothing is installed.
  const auto rpm = readers.path() / "rpm";
  ASSERT_TRUE(std::filesystem::exists(rpm));
  // The two refusal texts, built in full so each case checks the exact message.
  const auto differs = [](const std::string& held, const std::string& announced) {
    return "The update package holds version " + held + ", not the announced " + announced +
           ", so it was not installed.";
  };
  const auto not_newer = [](const std::string& held) {
    return "The update package holds version " + held + ", not newer than the running 0.13.1, so it was not installed.";
  };
  struct Case {
    BundleKind kind;
    std::string held;       // the package's own version
    std::string announced;  // by the feed
    std::string error;      // empty: handed to the privilege stand-in
  };
  // The held version is matched to the announced one first, and newer-than-running second: held
  // 0.13.1 announced as 0.14.0 is "not the announced", while held and announced 0.13.0 is "not
  // newer". An announced 0.14.0-rc.1 matches a package holding 0.14.0~rc.1.
  const std::vector<Case> cases = {
      {BundleKind::Deb, "0.12.0", "0.14.0", differs("0.12.0", "0.14.0")},
      {BundleKind::Deb, "0.13.0", "0.13.0", not_newer("0.13.0")},
      {BundleKind::Deb, "0.13.0", "0.14.0", differs("0.13.0", "0.14.0")},
      {BundleKind::Deb, "0.13.1", "0.13.1", not_newer("0.13.1")},
      {BundleKind::Deb, "0.13.1", "0.14.0", differs("0.13.1", "0.14.0")},
      {BundleKind::Deb, "0.13.1~rc.1", "0.14.0", differs("0.13.1~rc.1", "0.14.0")},
      {BundleKind::Deb, "0.13.1-1", "0.14.0", differs("0.13.1-1", "0.14.0")},
      {BundleKind::Deb, "1:0.13.0-2", "0.14.0", differs("1:0.13.0-2", "0.14.0")},
      {BundleKind::Deb, "0.14.0", "0.14.0", ""},
      {BundleKind::Deb, "0.14.0", "0.14.1", differs("0.14.0", "0.14.1")},
      {BundleKind::Deb, "0.14.0-0", "0.14.0", ""},  // dpkg reads no revision as revision 0
      {BundleKind::Deb, "0.14.0-1", "0.14.0", differs("0.14.0-1", "0.14.0")},
      {BundleKind::Deb, "1:0.14.0", "0.14.0", differs("1:0.14.0", "0.14.0")},
      {BundleKind::Deb, "0.14.0~rc.1", "0.14.0-rc.1", ""},
      {BundleKind::Deb, "0.14.0~rc.1", "0.14.0", differs("0.14.0~rc.1", "0.14.0")},
      {BundleKind::Rpm, "0.13.0-1", "0.13.0", not_newer("0.13.0-1")},
      {BundleKind::Rpm, "0.13.1-1", "0.13.1", not_newer("0.13.1-1")},
      {BundleKind::Rpm, "0.13.1-1", "0.14.0", differs("0.13.1-1", "0.14.0")},
      {BundleKind::Rpm, "0.14.0-1", "0.14.0", ""},
      {BundleKind::Rpm, "0.14.0-7", "0.14.0", ""},  // a release is matched as "= 0.14.0" matches it
      {BundleKind::Rpm, "0.14.0-1", "0.14.1", differs("0.14.0-1", "0.14.1")},
      {BundleKind::Rpm, "1:0.14.0-1", "0.14.0", differs("1:0.14.0-1", "0.14.0")},
      {BundleKind::Rpm, "0.14.0~rc.1-1", "0.14.0-rc.1", ""},
  };
  for (const auto& c : cases) {
    const bool deb = c.kind == BundleKind::Deb;
    SCOPED_TRACE(std::string(deb ? "deb " : "rpm ") + c.held + " announced as " + c.announced);
    // The pkexec log is removed first, so its absence shows a refused package never reached the
    // privilege step.
    std::filesystem::remove(logs.path() / "pkexec");
    state_.bundle_kind = c.kind;
    const std::string package = deb ? make_deb(packages.path(), c.held) : make_rpm(packages.path(), c.held);
    server_.set("/pkg", bytes(package));
    // The signature covers the package's own bytes, so only the version check can refuse it.
    PendingUpdate update = pending(server_.url("/pkg"), key_.sign_base64(package));
    update.version = v(c.announced.c_str());
    Events e;
    const Status st = run(update, e);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error();
      const std::string args = test::read_file(logs.path() / "pkexec");
      // The recorded arguments must start with the tool's full path and its install flag, -i for
      // dpkg and -U for rpm.
      const std::string tool = deb ? bin.path().string() + "/dpkg\n-i\n" : rpm.string() + "\n-U\n";
      EXPECT_EQ(args.rfind(tool, 0), 0u) << args;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.error);
      EXPECT_FALSE(std::filesystem::exists(logs.path() / "pkexec"));
    }
  }
}

// A script named rpm answers any -qp query with the version under test and records how it was
// asked. The package bytes are no real rpm, and the announced version stays 0.14.0 from pending().
TEST_F(DownloadTest, RpmIsAskedForItsOwnVersion) {
  TempDir bin, logs;
  const std::string signature = key_.sign_base64(package_);
  state_.program_folders = {bin.path()};
  stand_in(bin.path(), "pkexec", logs.path() / "pkexec");
  state_.bundle_kind = BundleKind::Rpm;
  server_.set("/pkg.rpm", bytes(package_));
  for (const std::string version : {"0.12.3-1", "0.14.0-1"}) {
    SCOPED_TRACE(version);
    std::filesystem::remove(logs.path() / "pkexec");
    // Answers a query with the version; records how it was asked.
    const auto rpm = bin.path() / "rpm";
    test::write_file(rpm, "#!/bin/sh\nif [ \"$1\" = -qp ]; then printf '%s\\n' \"$@\" > \"" +
                              (logs.path() / "query").string() + "\"; printf '" + version + "'; fi\n");
    ::chmod(rpm.c_str(), 0755);
    Events e;
    const Status st = run(pending(server_.url("/pkg.rpm"), signature), e);
    const std::string query = test::read_file(logs.path() / "query");
    // The query format includes the epoch and a colon only when the package sets one, then version
    // and release.
    EXPECT_EQ(query.rfind("-qp\n--queryformat\n%|EPOCH?{%{EPOCH}:}:{}|%{VERSION}-%{RELEASE}\n", 0), 0u) << query;
    if (version == "0.12.3-1") {
      ASSERT_FALSE(st);
      // 0.12.3-1 is refused as not the announced 0.14.0, whereas 0.14.0-1 matches, its release
      // ignored, and is handed to pkexec.
      EXPECT_EQ(st.error(),
                "The update package holds version 0.12.3-1, not the announced 0.14.0, so it was not installed.");
      EXPECT_FALSE(std::filesystem::exists(logs.path() / "pkexec"));
    } else {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(test::read_file(logs.path() / "pkexec").rfind(rpm.string() + "\n-U\n", 0), 0u);
    }
  }
}

// The install's programs come from the system's folders, in their order, and only
// executable files count there; PATH has no say.
TEST(ProgramFolderTest, ProgramsComeFromTheSystemFoldersOnly) {
  // The programs planted first on PATH are tripwires: any run of them leaves a line in the log.
  TempDir planted, logs;
  plant_tripwires(planted.path(), logs.path() / "tripwire");
  test::ScopedEnv path("PATH", planted.path().string() + ":/usr/bin:/bin");
  const std::vector<std::filesystem::path> system = {"/usr/bin", "/usr/sbin", "/bin", "/sbin"};
  // The folder list is fixed and in this order, both for a default state and for one read from
  // configuration.
  EXPECT_EQ(system_program_folders(), system);
  EXPECT_EQ(UpdaterState{}.program_folders, system);
  auto configured = state_from_config(context::make_shell_config());
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_EQ(configured->program_folders, system);
  // Each install program found on this machine must lie directly in one of the system folders.
  for (const char* name : kInstallPrograms) {
    const auto found = find_program(system, name);
    if (found) {
      EXPECT_NE(std::find(system.begin(), system.end(), found->parent_path()), system.end()) << *found;
    }
  }

  // In `a`, dpkg is not executable, rpm is a folder and pkexec is executable; in `b` all three are
  // executable. A name is found only as an executable file, in the first folder that has one, so
  // folder order decides pkexec.
  TempDir a, b;
  test::write_file(a.path() / "dpkg", "#!/bin/sh\n");  // not executable
  ::chmod((a.path() / "dpkg").c_str(), 0644);
  std::filesystem::create_directory(a.path() / "rpm");  // not a file
  for (const char* name : {"dpkg", "rpm", "pkexec"}) {
    test::write_file(b.path() / name, "#!/bin/sh\n");
    ::chmod((b.path() / name).c_str(), 0755);
  }
  test::write_file(a.path() / "pkexec", "#!/bin/sh\n");
  ::chmod((a.path() / "pkexec").c_str(), 0755);
  EXPECT_EQ(find_program({a.path(), b.path()}, "dpkg"), b.path() / "dpkg");
  EXPECT_EQ(find_program({a.path(), b.path()}, "rpm"), b.path() / "rpm");
  EXPECT_EQ(find_program({a.path(), b.path()}, "pkexec"), a.path() / "pkexec");
  EXPECT_EQ(find_program({b.path(), a.path()}, "pkexec"), b.path() / "pkexec");
  // Nothing found, or no folders at all, gives nullopt.
  EXPECT_EQ(find_program({a.path()}, "dpkg"), std::nullopt);
  EXPECT_EQ(find_program({}, "dpkg"), std::nullopt);
}

// Once sealed, the copy keeps the bytes it was made with, for every process that opens
// it by its name, root included, whatever happens to the file it was copied from.
TEST(SealedPackageTest, NobodyChangesTheSealedBytes) {
  // The copy is taken before the source file is rewritten, so it keeps "verified bytes", 14 of
  // them.
  TempDir dir;
  const auto file = dir.path() / "update.deb";
  test::write_file(file, "verified bytes");
  auto sealed = SealedPackage::copy_of(file);
  ASSERT_TRUE(sealed) << sealed.error();
  test::write_file(file, "replaced");
  EXPECT_EQ(sealed->size(), 14u);
  // The copy carries every seal: no write, no shrinking, no growing, and no further seals.
  EXPECT_EQ(::fcntl(sealed->fd(), F_GET_SEALS), F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  const std::filesystem::path name = sealed->path();
  // The copy's name is its descriptor under /proc, so another process opening the name reaches the
  // sealed file itself rather than a file on disk.
  EXPECT_EQ(name, "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(sealed->fd()));
  {
    // Opening for read and write by the name succeeds, yet writing, truncating, growing, shared
    // writable mapping and adding seals all fail.
    Fd w(::open(name.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(w.valid()) << std::strerror(errno);
    EXPECT_EQ(::write(w.get(), "X", 1), -1);
    EXPECT_EQ(::pwrite(w.get(), "X", 1, 20), -1);
    EXPECT_NE(::ftruncate(w.get(), 0), 0);
    EXPECT_NE(::ftruncate(w.get(), 100), 0);
    EXPECT_EQ(::mmap(nullptr, 14, PROT_READ | PROT_WRITE, MAP_SHARED, w.get(), 0), MAP_FAILED);
    EXPECT_NE(::fcntl(w.get(), F_ADD_SEALS, 0), 0) << "the seals themselves are sealed";
  }
  // Opening with truncation fails, because the shrink seal forbids it.
  EXPECT_EQ(::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC), -1);
  EXPECT_EQ(read(name), "verified bytes");

  // A copy takes the bytes received, and no more than the file holds.
  auto part = SealedPackage::copy_of(file, 3);
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(read(part->path()), "rep");
  auto longer = SealedPackage::copy_of(file, 100);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), "Could not hold the update package in memory: The file ended after 8 of its 100 bytes.");
}

// A dpkg, or any other program an install starts, planted first on PATH never runs,
// whichever way the rights are asked for.
TEST_F(DownloadTest, ProgramsPlantedOnPathNeverRun) {
  // Both kinds of route to administrator rights are run with tripwires first on PATH: pkexec
  // alone, or a password prompt followed by sudo. The real package readers stay behind their
  // wrappers.
  TempDir planted, bin, readers, logs, packages;
  const std::string deb = make_deb(packages.path(), "0.14.0"), rpm = make_rpm(packages.path(), "0.14.0-1");
  const auto tripwire = logs.path() / "tripwire";
  plant_tripwires(planted.path(), tripwire);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  test::ScopedEnv env_path("PATH", planted.path().string() + ":" + path);
  state_.program_folders = stand_ins_then_readers(bin.path(), readers.path());
  struct Case {
    BundleKind kind;
    // Prompts come before sudo; the last program in the list receives the install command and its
    // arguments.
    std::vector<std::string> stand_ins;  // the last one is handed the tool
  };
  const Case cases[] = {
      {BundleKind::Deb, {"pkexec"}},
      {BundleKind::Rpm, {"pkexec"}},
      {BundleKind::Deb, {"zenity", "sudo"}},
      {BundleKind::Rpm, {"kdialog", "sudo"}},
  };
  for (const auto& c : cases) {
    const bool is_deb = c.kind == BundleKind::Deb;
    SCOPED_TRACE(c.stand_ins.back() + (is_deb ? " deb" : " rpm"));
    // `bin` is emptied each time, so only this case's privilege route is present.
    clear(bin.path());
    // Each script prints "pass word" plus a newline, which the prompt case passes on to sudo.
    for (const auto& name : c.stand_ins) stand_in(bin.path(), name, logs.path() / name, "pass word\n");
    stand_in(bin.path(), "dpkg", logs.path() / "dpkg");  // rpm is the system's, behind the stand-in
    const std::string& package = is_deb ? deb : rpm;
    const Status st = update_to(c.kind, package);
    ASSERT_TRUE(st) << st.error();
    const std::string args = test::read_file(logs.path() / c.stand_ins.back());
    // The command names the tool by its full path, its install flag, and a /proc name, which is
    // the sealed copy of the download.
    const std::string tool = is_deb ? (bin.path() / "dpkg").string() + "\n-i\n/proc/"
                                    : (readers.path() / "rpm").string() + "\n-U\n/proc/";
    EXPECT_NE(args.find(tool), std::string::npos) << args;
    EXPECT_FALSE(std::filesystem::exists(tripwire)) << test::read_file(tripwire);
  }
}

// Another process of the user swaps the download on disk for another release while the
// version is read or while the installer runs, and writes to the name the installer was
// handed: the version reader and the installer still read the bytes that were verified.
TEST_F(DownloadTest, TheVerifiedBytesAreWhatIsInstalled) {
  // Another process swaps the download on disk and writes to the name the installer receives, at
  // the moment the version is read or the install runs; the bytes installed must still be the
  // verified ones.
  TempDir tmp, bin, readers, logs, packages;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  state_.program_folders = stand_ins_then_readers(bin.path(), readers.path());
  const std::string deb = make_deb(packages.path(), "0.14.0"), rpm = make_rpm(packages.path(), "0.14.0-1");
  const auto other_deb = packages.path() / "other.deb", other_rpm = packages.path() / "other.rpm";
  test::write_file(other_deb, make_deb(packages.path(), "0.12.0"));
  test::write_file(other_rpm, make_rpm(packages.path(), "0.12.0-1"));
  const auto log = logs.path() / "swaps", handed = logs.path() / "handed", version = logs.path() / "version";
  // Swaps every download in the temporary folder, then writes to the package it is handed.
  const auto swap = [&](const std::filesystem::path& other) {
    return "for f in '" + tmp.path().string() + "'/vantor-update-*/update.*; do\n"
           "  [ -f \"$f\" ] && /bin/cat '" + other.string() + "' > \"$f\" && echo swapped >> '" + log.string() + "'\n"
           "done\n"
           "for a; do\n"
           "  case \"$a\" in /proc/*|'" + tmp.path().string() + "'/*) ;; *) continue ;; esac\n"
           "  { /bin/cat '" + other.string() + "' > \"$a\" || /bin/cat '" + other.string() + "' >> \"$a\"; } "
           "2>/dev/null && echo \"wrote $a\" >> '" + log.string() + "'\n"
           "done\n";
  };
  // Each script first discards its standard input, then runs `body`.
  const auto script = [&](const std::string& name, const std::string& body) {
    test::write_file(bin.path() / name, "#!/bin/sh\n/bin/cat > /dev/null\n" + body);
    ::chmod((bin.path() / name).c_str(), 0755);
  };
  struct Case {
    BundleKind kind;
    std::string installer;  // "pkexec", or "sudo" after a zenity prompt
    std::string swapper;    // the installer or the version reader
  };
  const Case cases[] = {
      {BundleKind::Deb, "pkexec", "pkexec"},  {BundleKind::Deb, "sudo", "sudo"},
      {BundleKind::Deb, "pkexec", "dpkg-deb"}, {BundleKind::Rpm, "pkexec", "pkexec"},
      {BundleKind::Rpm, "sudo", "sudo"},      {BundleKind::Rpm, "pkexec", "rpm"},
  };
  for (const auto& c : cases) {
    const bool is_deb = c.kind == BundleKind::Deb;
    SCOPED_TRACE(c.swapper + (is_deb ? " deb" : " rpm"));
    clear(bin.path());
    clear(logs.path());
    const auto& other = is_deb ? other_deb : other_rpm;
    const std::string reader = (readers.path() / (is_deb ? "dpkg-deb" : "rpm")).string();
    // Reports the bytes and the version of the package it is handed; installs nothing.
    const std::string query = is_deb ? " -f \"$pkg\" Version" : " -qp --queryformat '%{VERSION}-%{RELEASE}' \"$pkg\"";
    // "for pkg; do :; done" leaves pkg as the last argument, the package name. The installer
    // copies those bytes to `handed` and asks the real reader for their version.
    script(c.installer, (c.swapper == c.installer ? swap(other) : "") + "for pkg; do :; done\n/bin/cat \"$pkg\" > '" +
                            handed.string() + "'\n'" + reader + "'" + query + " > '" + version.string() + "'\n");
    if (c.installer == "sudo") script("zenity", "echo 'pass word'\n");
    if (is_deb) script("dpkg", "exit 1\n");  // handed to the installer, never run
    // A script of the reader's name in `bin` is found before the wrapper: it swaps, then execs the
    // wrapper.
    if (c.swapper != c.installer) script(c.swapper, swap(other) + "exec '" + reader + "' \"$@\"\n");
    const std::string& package = is_deb ? deb : rpm;
    const Status st = update_to(c.kind, package);
    ASSERT_TRUE(st) << st.error();
    // Exactly one "swapped" line and no "wrote": the file on disk could be changed, but the name
    // handed on could not.
    EXPECT_EQ(test::read_file(log), "swapped\n") << "the download on disk was swapped, and nothing else changed";
    EXPECT_TRUE(test::read_file(handed) == package) << "the installer was handed other bytes than those verified";
    // The version read from the bytes handed on must be the announced 0.14.0, not the swapped-in
    // 0.12.0.
    EXPECT_EQ(test::read_file(version), is_deb ? "0.14.0\n" : "0.14.0-1");
  }
}

// The time of a whole update of a 100 MiB package, download to install, for the bench
// notes: VANTOR_TEST_TIME_UPDATE=1 runs it; it judges nothing.
TEST_F(DownloadTest, TimesTheUpdateOfALargePackage) {
  // Runs only when VANTOR_TEST_TIME_UPDATE is set, so regular runs skip the 100 MiB work.
  if (std::getenv("VANTOR_TEST_TIME_UPDATE") == nullptr) GTEST_SKIP() << "set VANTOR_TEST_TIME_UPDATE=1";
  TempDir bin, readers, logs, packages;
  state_.program_folders = stand_ins_then_readers(bin.path(), readers.path());
  stand_in(bin.path(), "pkexec", logs.path() / "pkexec");
  stand_in(bin.path(), "dpkg", logs.path() / "dpkg");
  // 100 << 20 bytes is 100 MiB, filled with a pattern that varies from byte to byte.
  std::string payload(size_t{100} << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto root = packages.path() / "big";
  std::filesystem::create_directories(root / "DEBIAN");
  test::write_file(root / "DEBIAN" / "control",
                   "Package: vantor\nVersion: 0.14.0\nArchitecture: amd64\nMaintainer: Vantor <dev@vantor.invalid>\n"
                   "Description: Vantor desktop\n");
  test::write_file(root / "payload", payload);
  // -Znone leaves the payload uncompressed, so the deb is about as large as the AppImage case's
  // bytes.
  test::run_checked({"dpkg-deb", "-Znone", "--root-owner-group", "--build", root.string(), root.string() + ".deb"});
  const std::string deb = read(root.string() + ".deb");
  // The cap is raised to 512 MiB so that neither package hits it.
  state_.request.max_download_bytes = uint64_t{512} << 20;
  const std::pair<BundleKind, const std::string*> kinds[] = {{BundleKind::AppImage, &payload}, {BundleKind::Deb, &deb}};
  for (const auto& [kind, bytes_of] : kinds) {
    state_.bundle_kind = kind;
    server_.set("/big", bytes(*bytes_of));
    const PendingUpdate update = pending(server_.url("/big"), key_.sign_base64(*bytes_of));
    std::vector<double> ms;
    // Seven runs each; after sorting, index 3 is the median.
    for (int i = 0; i < 7; ++i) {
      Events e;
      const auto start = std::chrono::steady_clock::now();
      const Status st = run(update, e);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      ASSERT_TRUE(st) << st.error();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("update of %zu bytes as %s: median %.0f ms, fastest %.0f ms, slowest %.0f ms\n", bytes_of->size(),
                std::string(bundle_kind_name(kind)).c_str(), ms[ms.size() / 2], ms.front(), ms.back());
  }
}

// ---- System packages, with stand-in programs in the install's folders; PATH leads only
// to programs that must never run.

class SystemInstallTest : public ::testing::Test {
 protected:
  // PATH holds only tripwires. The member order puts planted_ before path_, so the folder exists
  // when the variable is set. The package is a sealed copy of a file holding just "package".
  SystemInstallTest() : path_("PATH", planted_.path().string()) {
    plant_tripwires(planted_.path(), tripwire());
    test::write_file(bin_.path() / "update.deb", "package");
    auto sealed = SealedPackage::copy_of(bin_.path() / "update.deb");
    if (!sealed) throw std::runtime_error(sealed.error());
    // Holding the sealed copy for the fixture's lifetime keeps the /proc name that tests compare
    // against valid.
    package_.emplace(std::move(*sealed));
  }
  // Checked after every test, so no test can let a program found through PATH run.
  void TearDown() override {
    EXPECT_FALSE(std::filesystem::exists(tripwire())) << test::read_file(tripwire());
  }
  std::filesystem::path tripwire() const { return logs_.path() / "tripwire"; }
  // A stand-in that records its arguments (one a line) and its standard input.
  void program(const std::string& name, int exit_status, const std::string& prints = "") {
    const auto file = bin_.path() / name;
    test::write_file(file, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + log(name) +
                               "\"\n/bin/cat > \"" + log(name) + ".stdin\"\nprintf '%s' '" + prints +
                               "'\nexit " + std::to_string(exit_status) + "\n");
    ::chmod(file.c_str(), 0755);
  }
  std::string log(const std::string& name) const { return (logs_.path() / name).string(); }
  // Empty when the program never ran, since only a run writes its log.
  std::optional<std::string> args_of(const std::string& name) const {
    if (!std::filesystem::exists(log(name))) return std::nullopt;
    return test::read_file(log(name));
  }
  std::string bin(const std::string& name) const { return (bin_.path() / name).string(); }
  // Installs the sealed package with `s`, searching only `bin_`. These tests succeed with the
  // bytes "package", so install_package hands the file on without reading its version.
  Status install(BundleKind kind, UpdaterState s = {}) {
    s.bundle_kind = kind;
    s.program_folders = {bin_.path()};
    return install_package(s, *package_);
  }
  // The name the sealed package is handed by.
  std::string handed() const { return package_->path().string(); }
  TempDir bin_, logs_, planted_;
  test::ScopedEnv path_;
  std::optional<SealedPackage> package_;
};

TEST_F(SystemInstallTest, PkexecRunsDpkgOrRpm) {
  program("pkexec", 0);
  program("dpkg", 0);
  program("rpm", 0);
  ASSERT_TRUE(install(BundleKind::Deb));
  // pkexec receives exactly the tool's full path, its install flag and the sealed name, and
  // nothing else.
  EXPECT_EQ(args_of("pkexec"), bin("dpkg") + "\n-i\n" + handed() + "\n");
  ASSERT_TRUE(install(BundleKind::Rpm));
  EXPECT_EQ(args_of("pkexec"), bin("rpm") + "\n-U\n" + handed() + "\n");
}

TEST_F(SystemInstallTest, RefusedAuthenticationFails) {
  // Exit status 126 from pkexec is reported as refused or cancelled authentication.
  program("pkexec", 126);
  program("dpkg", 0);
  const Status st = install(BundleKind::Deb);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Administrator authentication was refused or cancelled.");
}

TEST_F(SystemInstallTest, FailingInstallReportsTheTool) {
  // Any other failing status, 1 here, is blamed on the tool, with the tool's path and the status
  // at the start of the error.
  program("pkexec", 1);
  program("dpkg", 0);
  const Status st = install(BundleKind::Deb);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind(bin("dpkg") + " failed to install the update (exit status 1)", 0), 0u) << st.error();
}

// Without pkexec, a password prompt feeds sudo: -S reads the password from standard input, -k
// drops cached credentials, and -p sets an empty prompt. Standard input gets exactly what the
// prompt printed.
TEST_F(SystemInstallTest, WithoutPkexecAPromptFeedsSudo) {
  for (const char* prompt : {"zenity", "kdialog"}) {
    SCOPED_TRACE(prompt);
    // Removing the zenity script makes the kdialog round go through kdialog.
    std::filesystem::remove(bin("zenity"));
    program(prompt, 0, "pass word\n");
    program("sudo", 0);
    program("dpkg", 0);
    ASSERT_TRUE(install(BundleKind::Deb));
    EXPECT_EQ(args_of("sudo"), "-S\n-k\n-p\n\n" + bin("dpkg") + "\n-i\n" + handed() + "\n");
    EXPECT_EQ(test::read_file(log("sudo") + ".stdin"), "pass word\n");
  }
  // Both prompts were run in password mode; the zenity log still holds its first round.
  EXPECT_NE(args_of("zenity")->find("--password"), std::string::npos);
  EXPECT_NE(args_of("kdialog")->find("--password"), std::string::npos);
}

// A prompt exiting 1 counts as cancelled: sudo never runs and the rpm is not installed.
TEST_F(SystemInstallTest, CancelledPromptRunsNothing) {
  program("zenity", 1);
  program("sudo", 0);
  program("rpm", 0);
  const Status st = install(BundleKind::Rpm);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Administrator authentication was cancelled.");
  EXPECT_FALSE(args_of("sudo"));
}

// The prompt names the product from configuration; with no name it says "Update" and "This
// application" instead. zenity gets only a title, while kdialog also gets a message.
TEST_F(SystemInstallTest, ThePromptNamesTheApplicationAsTheConfigurationDoes) {
  auto configured = state_from_config(context::make_shell_config());
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_EQ(configured->product_name, "Vantor");
  UpdaterState unnamed;
  struct Case {
    const char* prompt;
    UpdaterState state;
    std::string args;
  };
  const Case cases[] = {
      {"zenity", *configured, "--password\n--title=Vantor update\n"},
      {"kdialog", *configured,
       "--title\nVantor update\n--password\nVantor needs administrator rights to install the update.\n"},
      {"zenity", unnamed, "--password\n--title=Update\n"},
      {"kdialog", unnamed,
       "--title\nUpdate\n--password\nThis application needs administrator rights to install the update.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prompt) + " for \"" + c.state.product_name + "\"");
    std::filesystem::remove(bin("zenity"));
    std::filesystem::remove(bin("kdialog"));
    program(c.prompt, 0, "pass word\n");
    program("sudo", 0);
    program("dpkg", 0);
    ASSERT_TRUE(install(BundleKind::Deb, c.state));
    EXPECT_EQ(args_of(c.prompt), c.args);
    EXPECT_EQ(test::read_file(log("sudo") + ".stdin"), "pass word\n");
  }
}

// With only dpkg and no pkexec, prompt or sudo, the install fails and dpkg never runs. A state
// without a bundle kind fails as well, even with programs to search.
TEST_F(SystemInstallTest, NoWayToBecomeAdministrator) {
  program("dpkg", 0);
  EXPECT_FALSE(install(BundleKind::Deb));
  EXPECT_FALSE(args_of("dpkg"));
  UpdaterState unknown;
  unknown.program_folders = {bin_.path()};
  EXPECT_FALSE(install_package(unknown, *package_));
}

}  // namespace
}  // namespace vantor::fw::updater
