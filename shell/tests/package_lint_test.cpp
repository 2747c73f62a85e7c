// The .deb and .rpm this build makes (scripts/package.sh), judged as a distribution judges
// them: lintian and rpmlint report no error, hardening-check passes on the program and its
// extension, and both packages carry the same copyright and changelog.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include "support/test_support.hpp"
#include "support/update_fixtures.hpp"

namespace vantor::test {
namespace {

namespace fs = std::filesystem;

const fs::path kPackages = VANTOR_PACKAGES_DIR;
const fs::path kDeb = kPackages / "vantor-docs_0.13.1_amd64.deb";
const fs::path kRpm = kPackages / "vantor-docs-0.13.1-1.x86_64.rpm";
const fs::path kSource = VANTOR_SOURCE_DIR;
const std::string kDoc = "usr/share/doc/vantor-docs/";
constexpr const char* kElves[] = {"usr/bin/vantor", "usr/lib/vantor/web-extensions/libvantor-web-extension.so"};

bool installed(const char* tool) {
  g_autofree char* path = g_find_program_in_path(tool);
  return path != nullptr;
}

CommandResult run_ok(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  EXPECT_EQ(r.exit_status, 0) << argv[0] << ":\n" << r.out << r.err;
  return r;
}

// Both packages unpacked once, as their own tools lay them out.
class Unpacked : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    fs::create_directories(deb());
    fs::create_directories(rpm());
    run_ok({"dpkg-deb", "-x", kDeb.string(), deb().string()});
    run_ok({"sh", "-c", "cd '" + rpm().string() + "' && rpm2cpio '" + kRpm.string() + "' | cpio -idm --quiet"});
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static fs::path deb() { return root_->path() / "deb"; }
  static fs::path rpm() { return root_->path() / "rpm"; }
  static TempDir* root_;
};
TempDir* Unpacked::root_ = nullptr;

// ---------------------------------------------------------------- the linters

struct Linter {
  const char* tool;
  std::vector<std::string> argv;
  std::regex tag_line;           // groups: severity letter, tag name
  std::set<int> finished;        // exit statuses of a check that ran to its end
  std::set<std::string> waived;  // error tags that need facts the project does not have
};

// Runs the linter on its package: no error tag outside its waived ones; every tag it
// reports is listed in the test's output.
void expect_no_error(const Linter& linter) {
  if (!installed(linter.tool)) GTEST_SKIP() << linter.tool << " is not installed";
  const auto r = run_command(linter.argv);
  ASSERT_TRUE(linter.finished.count(r.exit_status)) << linter.tool << " exited " << r.exit_status << ":\n"
                                                    << r.out << r.err;
  std::vector<std::string> errors;
  int tags = 0;
  for (const auto& line : lines(r.out)) {
    std::smatch m;
    if (!std::regex_search(line, m, linter.tag_line)) continue;
    ++tags;
    const bool waived = linter.waived.count(m[2]) > 0;
    std::cout << linter.tool << ": " << line << (waived ? "  (waived)" : "") << "\n";
    if (m[1] == "E" && !waived) errors.push_back(line);
  }
  // A run that finished with errors said which.
  if (r.exit_status != 0) {
    EXPECT_GT(tags, 0) << r.out << r.err;
  }
  EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
}

TEST(Lint, LintianFindsNoErrorInTheDeb) {
  expect_no_error({"lintian",
                   {"lintian", "--display-info", "--tag-display-limit", "0", kDeb.string()},
                   std::regex(R"(^([EWIPXO]): [^:]+: (\S+))"),
                   {0, 2},
                   // The Maintainer field and the changelog's trailer need an address, and
                   // Pellum Labs publish none (the trailer keeps the slot empty, so that
                   // dpkg still reads the entry).
                   {"malformed-contact", "bogus-mail-host-in-debian-changelog"}});
}

TEST(Lint, RpmlintFindsNoErrorInTheRpm) {
  expect_no_error({"rpmlint",
                   {"rpmlint", kRpm.string()},
                   std::regex(R"(^[^:]+: ([EW]): (\S+))"),
                   {0, 64, 65, 66},
                   // Signing needs the packager's key, which no build holds.
                   {"no-signature"}});
}

// ---------------------------------------------------------------- the binaries

TEST_F(Unpacked, HardeningCheckPassesOnTheProgramAndItsExtensionInBothPackages) {
  if (!installed("hardening-check")) GTEST_SKIP() << "hardening-check is not installed";
  const struct {
    const char* elf;
    std::vector<std::string> not_asked;
  } cases[] = {
      // Control-flow marks: Debian 12's C start files carry none, so no program linked
      // there is marked (its own /usr/bin/ls neither); the instructions are checked below.
      {kElves[0], {"--nocfprotection"}},
      // Its one fortifiable call copies into the JavaScript engine's buffer, whose size the
      // compiler cannot know: there is nothing for the fortified functions to check.
      {kElves[1], {"--nocfprotection", "--nofortify"}},
  };
  for (const auto& root : {deb(), rpm()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((root.filename() / c.elf).string());
      std::vector<std::string> argv = {"hardening-check"};
      argv.insert(argv.end(), c.not_asked.begin(), c.not_asked.end());
      argv.push_back((root / c.elf).string());
      const auto r = run_command(argv);
      EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
      std::cout << r.out;
    }
  }
}

// Built with -fcf-protection, (nearly) every function starts with endbr64; without it only
// the few of the compiler's start files do.
TEST_F(Unpacked, ProgramAndExtensionAreBuiltWithControlFlowProtection) {
  for (const char* elf : kElves) {
    const std::string code = run_ok({"objdump", "-d", "--no-show-raw-insn", (deb() / elf).string()}).out;
    int landing_pads = 0, returns = 0;
    for (const auto& line : lines(code)) {
      const size_t tab = line.find(":\t");
      if (tab == std::string::npos) continue;
      const std::string insn = line.substr(tab + 2);
      if (insn.rfind("endbr64", 0) == 0) ++landing_pads;
      if (insn.rfind("ret", 0) == 0) ++returns;
    }
    EXPECT_GT(returns, 0) << elf;
    EXPECT_GE(2 * landing_pads, returns) << elf << ": " << landing_pads << " endbr64 for " << returns << " returns";
  }
}

TEST_F(Unpacked, ShippedBinariesCarryNoCommentSection) {
  for (const auto& root : {deb(), rpm()}) {
    for (const char* elf : kElves) {
      const std::string sections = run_ok({"readelf", "-S", "-W", (root / elf).string()}).out;
      EXPECT_NE(sections.find(" .text "), std::string::npos) << sections;
      EXPECT_EQ(sections.find(" .comment "), std::string::npos) << (root.filename() / elf).string();
    }
  }
}

// ---------------------------------------------------------------- copyright and changelog

TEST_F(Unpacked, BothCarryTheMachineReadableCopyrightWithTheLicenceTheyDeclare) {
  const std::string copyright = read_file(kSource / "packaging/copyright");
  EXPECT_EQ(read_file(deb() / kDoc / "copyright"), copyright);
  EXPECT_EQ(read_file(rpm() / kDoc / "copyright"), copyright);
  EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
  EXPECT_TRUE(std::regex_search(copyright, std::regex(R"(\nFiles: \*\nCopyright: \d{4}(-\d{4})? Pellum Labs\n)")))
      << copyright;
  // One licence wherever the packages name it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(copyright, m, std::regex(R"(\nLicense: (\S+)\n)"))) << copyright;
  const std::string licence = m[1];
  EXPECT_EQ(run_ok({"rpm", "-qp", "--qf", "%{LICENSE}", kRpm.string()}).out, licence);
  EXPECT_NE(read_file(deb() / "usr/share/metainfo/com.vantor.docs.metainfo.xml")
                .find("<project_license>" + licence + "</project_license>"),
            std::string::npos);
}

struct Entry {
  std::string version, day, author;
  std::vector<std::string> changes;  // each change's words, one space apart
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  os << e.version << " " << e.day << " " << e.author;
  for (const auto& c : e.changes) os << "\n  " << c;
  return os;
}

std::string words(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string w; in >> w;) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Each change of a changelog body whose changes start with the bullet.
std::vector<std::string> changes(const std::vector<std::string>& body, const std::string& bullet) {
  std::vector<std::string> out;
  for (const auto& line : body) {
    const std::string text = words(line);
    if (text == ".") continue;  // a blank line inside the entry
    if (text.rfind(bullet + " ", 0) == 0) {
      out.push_back(text.substr(bullet.size() + 1));
    } else if (!out.empty()) {
      out.back() += " " + text;
    }
  }
  return out;
}

TEST_F(Unpacked, TheDebsChangelogIsTheRepositorysCompressedAndTheRpmCarriesItsEntries) {
  const fs::path gz = deb() / kDoc / "changelog.gz";
  const std::string bytes = read_file(gz);
  ASSERT_GT(bytes.size(), 10u);
  // gzip -9n: no file name, no time stamp, the best compression.
  EXPECT_EQ(bytes.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  EXPECT_EQ(bytes[3] & 0x08, 0) << "names the file";
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "carries a time stamp";
  EXPECT_EQ(bytes[8], 2) << "not the best compression";
  const std::string text = run_ok({"gzip", "-dc", gz.string()}).out;
  EXPECT_EQ(text, read_file(kSource / "packaging/changelog"));

  // The entries as dpkg reads them.
  const fs::path plain = deb() / "changelog";
  write_file(plain, text);
  const auto parsed = run_ok({"dpkg-parsechangelog", "-l", plain.string(), "--all", "--format", "rfc822"});
  EXPECT_EQ(parsed.err, "");
  std::vector<Entry> deb_entries;
  std::vector<std::string> body;
  const auto field = [](const std::string& line, const char* name) {
    const std::string prefix = std::string(name) + ": ";
    return line.rfind(prefix, 0) == 0 ? std::optional(line.substr(prefix.size())) : std::nullopt;
  };
  for (const auto& line : lines(parsed.out + "\n")) {
    if (auto v = field(line, "Version")) {
      deb_entries.push_back({*v, "", "", {}});
      body.clear();
    } else if (auto date = field(line, "Date")) {
      // "Wed, 16 Dec 2026 12:00:00 +0000" is the rpm's "Wed Dec 16 2026".
      std::smatch m;
      ASSERT_TRUE(std::regex_match(*date, m, std::regex(R"((\w+), (\d+) (\w+) (\d+) .*)"))) << *date;
      deb_entries.back().day = m[1].str() + " " + m[3].str() + " " + (m[2].length() == 1 ? "0" : "") + m[2].str() +
                               " " + m[4].str();
    } else if (auto who = field(line, "Maintainer")) {
      deb_entries.back().author = std::regex_replace(*who, std::regex(" <>$"), "");
    } else if (line.rfind(" ", 0) == 0 && !deb_entries.empty()) {
      body.push_back(line);
      deb_entries.back().changes = changes(body, "*");
    }
  }
  ASSERT_FALSE(deb_entries.empty()) << parsed.out;
  EXPECT_EQ(deb_entries.front().version, "0.13.1");

  // The rpm's entries: a "* <day> <author> - <version>-<release>" line, then the changes.
  std::vector<Entry> rpm_entries;
  const std::regex header(R"(^\* (\w+ \w+ \d+ \d+) (.*) - (\S+)-1$)");
  for (const auto& line : lines(run_ok({"rpm", "-qp", "--changelog", kRpm.string()}).out)) {
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      rpm_entries.push_back({m[3], m[1], m[2], {}});
      body.clear();
    } else {
      ASSERT_FALSE(rpm_entries.empty()) << line;
      body.push_back(line);
      rpm_entries.back().changes = changes(body, "-");
    }
  }
  EXPECT_EQ(rpm_entries, deb_entries);
}

}  // namespace
}  // namespace vantor::test
