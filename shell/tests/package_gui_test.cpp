// The .deb and .rpm this build makes (scripts/package.sh): what they install, what they
// depend on, that the desktop sees a valid application, that the updater installs each with
// its own tool, and that the unpacked shell runs as installed.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "framework/tray.hpp"
#include "framework/updater.hpp"
#include "support/gui_session.hpp"
#include "support/update_fixtures.hpp"

namespace vantor::test {
namespace {

const fs::path kPackages = VANTOR_PACKAGES_DIR;
const fs::path kDeb = kPackages / "vantor-docs_0.13.1_amd64.deb";
const fs::path kRpm = kPackages / "vantor-docs-0.13.1-1.x86_64.rpm";
constexpr const char* kExtension = "usr/lib/vantor/web-extensions/libvantor-web-extension.so";
constexpr const char* kDesktopEntry = "usr/share/applications/com.vantor.docs.desktop";
constexpr const char* kMetainfo = "usr/share/metainfo/com.vantor.docs.metainfo.xml";
const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

std::string icon_path(int size) {
  return "usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/com.vantor.docs.png";
}

// Gives the regular files both packages must ship. There are seven fixed paths plus one PNG per
// entry of kIconSizes, 16 in all, each relative so it can be joined onto an unpacked root.
// Directories are left out; the rpm test adds its own.
std::set<std::string> expected_files() {
  std::set<std::string> out = {"usr/bin/vantor", kExtension, kDesktopEntry, kMetainfo,
                               "usr/share/icons/hicolor/scalable/apps/com.vantor.docs.svg",
                               "usr/share/doc/vantor-docs/copyright", "usr/share/doc/vantor-docs/changelog.gz"};
  for (int size : kIconSizes) out.insert(icon_path(size));
  return out;
}

// A non-zero exit is recorded as a non-fatal failure that names the tool and its first argument.
// The result is still returned, so callers go on parsing whatever output came back.
CommandResult run_ok(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  EXPECT_EQ(r.exit_status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ":\n" << r.out << r.err;
  return r;
}

// The sonames an ELF file links directly.
std::vector<std::string> needed(const fs::path& elf) {
  std::vector<std::string> out;
  // Matches readelf -d lines such as "(NEEDED) Shared library: [libc.so.6]" and captures the
  // soname between the brackets, here libc.so.6.
  const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (const auto& line : lines(run_ok({"readelf", "-d", elf.string()}).out)) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) out.push_back(m[1]);
  }
  return out;
}

// The package kind recorded in an executable, read back from its section.
std::string recorded_kind(const fs::path& exe) {
  TempDir dir;
  const fs::path section = dir.path() / "section";
  // objcopy dumps the raw bytes of that one section into a scratch file. When the bytes hold no
  // recognised kind, the result is "none", so the callers' comparisons fail showing a readable
  // value.
  run_ok({"objcopy", "-O", "binary", "--only-section=.vantor_bundle_kind", exe.string(), section.string()});
  const auto kind = fw::updater::parse_recorded_bundle_kind(read_file(section));
  return kind ? std::string(fw::updater::bundle_kind_name(*kind)) : "none";
}

// The .deb unpacked once, as dpkg would lay it out.
class Deb : public ::testing::Test {
 protected:
  // Runs once before the first Deb test, so every test in the suite reads the same extraction.
  // root_ is a heap-allocated static that TearDownTestSuite deletes and resets to null.
  static void SetUpTestSuite() {
    root_ = new TempDir();
    run_ok({"dpkg-deb", "-x", kDeb.string(), root_->path().string()});
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static fs::path root() { return root_->path(); }
  static TempDir* root_;
};
TempDir* Deb::root_ = nullptr;

TEST_F(Deb, InstallsExactlyTheProgramItsExtensionAndItsDesktopFiles) {
  std::set<std::string> files;
  std::string exe_line;
  for (const auto& line : lines(run_ok({"dpkg-deb", "-c", kDeb.string()}).out)) {
    // dpkg-deb -c prints a tar-style listing with paths such as "./usr/bin/vantor". Everything
    // after "./" is the relative path.
    const auto path = line.substr(line.find("./") + 2);
    // A leading '-' in the mode column marks a regular file, so directories and links stay out of
    // the set.
    if (line[0] == '-') files.insert(path);
    if (path == "usr/bin/vantor") exe_line = line;
  }
  EXPECT_EQ(files, expected_files());
  // rfind(..., 0) == 0 is a starts-with test: the program's line must begin with these permissions
  // and this owner.
  EXPECT_EQ(exe_line.rfind("-rwxr-xr-x root/root", 0), 0u) << exe_line;
}

TEST_F(Deb, ControlNamesThePackageAndEveryLibraryItNeeds) {
  const std::string info = run_ok({"dpkg-deb", "-I", kDeb.string()}).out;
  // The leading space and trailing newline make each field match a whole line of the indented
  // control output, so "Version: 0.13.1" cannot match a longer version.
  EXPECT_NE(info.find(" Package: vantor-docs\n"), std::string::npos) << info;
  EXPECT_NE(info.find(" Version: 0.13.1\n"), std::string::npos) << info;
  EXPECT_NE(info.find(" Architecture: amd64\n"), std::string::npos) << info;
  const std::string depends = run_ok({"dpkg-deb", "-f", kDeb.string(), "Depends"}).out;
  std::set<std::string> named;
  // Collects every name-like word of Depends, including version numbers and both sides of
  // alternatives. named is only used for membership, so the extra words do no harm.
  for (const std::regex word(R"(([a-z0-9][a-z0-9.+-]+))"); const auto& m :
       std::vector(std::sregex_iterator(depends.begin(), depends.end(), word), std::sregex_iterator())) {
    named.insert(m[1]);
  }
  // What it opens at run time: either tray library, and xdg-open.
  EXPECT_NE(depends.find("libayatana-appindicator3-1 | libappindicator3-1"), std::string::npos) << depends;
  EXPECT_TRUE(named.count("xdg-utils")) << depends;
  // Every library the program and its extension link comes from a package it depends on.
  for (const char* elf : {"usr/bin/vantor", kExtension}) {
    for (const auto& soname : needed(root() / elf)) {
      SCOPED_TRACE(std::string(elf) + " needs " + soname);
      // dpkg-query -S prints "owner: path" or "owner1, owner2: path". Cutting at the first ':' or
      // ',' keeps the first owner and also drops a multiarch qualifier such as ":amd64".
      const auto owners = run_ok({"dpkg-query", "-S", "*/" + soname}).out;
      const std::string owner = owners.substr(0, owners.find_first_of(":,"));
      EXPECT_TRUE(named.count(owner)) << owner << " is missing from: " << depends;
    }
  }
}

TEST_F(Deb, DesktopEntryAndMetainfoAreValid) {
  const auto entry = run_command({"desktop-file-validate", (root() / kDesktopEntry).string()});
  EXPECT_EQ(entry.exit_status, 0);
  // Output on either stream fails the test, so any message from desktop-file-validate counts, not
  // just a non-zero exit.
  EXPECT_EQ(entry.out + entry.err, "");
  const auto meta = run_command({"appstreamcli", "validate", "--no-net", (root() / kMetainfo).string()});
  EXPECT_EQ(meta.exit_status, 0) << meta.out << meta.err;
  const std::string text = read_file(root() / kDesktopEntry);
  // Each key is searched with its newline, so its value must end the line exactly.
  for (const char* line : {"Exec=vantor\n", "Icon=com.vantor.docs\n", "Name=Vantor\n", "Categories=Office;\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_NE(read_file(root() / kMetainfo).find("<launchable type=\"desktop-id\">com.vantor.docs.desktop</launchable>"),
            std::string::npos);
}

// The theme's pictures are one drawing: each PNG has its size, the SVG draws the same.
TEST_F(Deb, IconsHaveTheirSizesAndTheSvgDrawsTheSamePicture) {
  for (int size : kIconSizes) {
    const std::string bytes = read_file(root() / icon_path(size));
    auto png = fw::decode_png({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(png) << size;
    EXPECT_EQ(png->width, unsigned(size));
    EXPECT_EQ(png->height, unsigned(size));
  }
  const fs::path svg = root() / "usr/share/icons/hicolor/scalable/apps/com.vantor.docs.svg";
  g_autoptr(GError) error = nullptr;
  // gdk-pixbuf renders the SVG at 64×64. error->message is only streamed when the assertion fails,
  // which is when error has been set.
  g_autoptr(GdkPixbuf) drawn = gdk_pixbuf_new_from_file_at_size(svg.c_str(), 64, 64, &error);
  ASSERT_TRUE(drawn) << error->message;
  const std::string bytes = read_file(root() / icon_path(64));
  auto png = fw::decode_png({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(png);
  // Only width and channel count are checked. Source rows are indexed by rowstride, which may
  // exceed 64*4, while the decoded PNG is read as tightly packed 64*4-byte rows.
  ASSERT_EQ(gdk_pixbuf_get_width(drawn), 64);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(drawn), 4);
  const guchar* px = gdk_pixbuf_read_pixels(drawn);
  const int stride = gdk_pixbuf_get_rowstride(drawn);
  double diff = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      for (int c = 0; c < 4; ++c) diff += std::abs(int(px[y * stride + x * 4 + c]) - int(png->rgba[(y * 64 + x) * 4 + c]));
    }
  }
  // diff sums 64*64*4 = 16384 absolute channel differences. A total of 60000, for example,
  // averages about 3.66 and passes.
  EXPECT_LT(diff / (64 * 64 * 4), 4.0) << "mean difference per channel";
}

TEST_F(Deb, ProgramRecordsThatItCameInADeb) { EXPECT_EQ(recorded_kind(root() / "usr/bin/vantor"), "deb"); }

// ---------------------------------------------------------------- rpm

TEST(Rpm, ListsTheSameFilesAndRequiresWhatItLinksAndOpens) {
  std::set<std::string> files;
  // rpm -qpl prints absolute paths; dropping the first character removes the '/' so they compare
  // with the relative set.
  for (const auto& line : lines(run_ok({"rpm", "-qpl", kRpm.string()}).out)) files.insert(line.substr(1));
  std::set<std::string> expected = expected_files();
  // Its own folders only; those of the file system and the icon theme belong to other packages.
  expected.insert({"usr/lib/vantor", "usr/lib/vantor/web-extensions", "usr/share/doc/vantor-docs"});
  EXPECT_EQ(files, expected);

  // Each --requires line is kept verbatim, so has() needs exact strings, including the "()(64bit)"
  // suffix rpm gives soname dependencies.
  const auto requires_ = lines(run_ok({"rpm", "-qp", "--requires", kRpm.string()}).out);
  const auto has = [&](const std::string& r) { return std::find(requires_.begin(), requires_.end(), r) != requires_.end(); };
  EXPECT_TRUE(has("(libayatana-appindicator3.so.1()(64bit) or libappindicator3.so.1()(64bit))"));
  EXPECT_TRUE(has("xdg-utils"));
  const std::string provides = run_ok({"rpm", "-qp", "--provides", kRpm.string()}).out;
  EXPECT_EQ(provides.find("libvantor-web-extension"), std::string::npos) << "a private module: " << provides;
  const std::string info = run_ok({"rpm", "-qpi", kRpm.string()}).out;
  EXPECT_EQ(info.find("Relocations : /"), std::string::npos) << "installs only where it was built for: " << info;
  EXPECT_NE(info.find("Offline-first knowledge workspace"), std::string::npos) << info;
  TempDir root;
  const auto unpacked = run_command({"sh", "-c", "cd '" + root.path().string() + "' && rpm2cpio '" + kRpm.string() +
                                                     "' | cpio -idm --quiet"});
  ASSERT_EQ(unpacked.exit_status, 0) << unpacked.err;
  for (const char* elf : {"usr/bin/vantor", kExtension}) {
    // Each NEEDED soname of both binaries must be required in rpm's form, e.g. libc.so.6 as
    // "libc.so.6()(64bit)".
    for (const auto& soname : needed(root.path() / elf)) EXPECT_TRUE(has(soname + "()(64bit)")) << soname;
  }
  EXPECT_EQ(recorded_kind(root.path() / "usr/bin/vantor"), "rpm");
}

// ---------------------------------------------------------------- the updater

// The updater installs each package with its own tool, as it would on the user's machine; a
// stand-in pkexec grants the rights and the real dpkg and rpm install into a scratch root.
TEST(UpdaterInstall, EachPackageIsInstalledByItsOwnTool) {
  // Each case pairs a bundle kind with its package, the tool name written into the scratch bin
  // folder, and the wrapper script body.
  const struct {
    fw::updater::BundleKind kind;
    fs::path package;
    const char* tool;
    std::string wrapper;  // the tool, confined to the scratch root ("ROOT" in the text)
  } cases[] = {
      {fw::updater::BundleKind::Deb, kDeb, "dpkg",
       "exec /usr/bin/dpkg --root='ROOT' --force-depends --log=/dev/null \"$@\""},
      {fw::updater::BundleKind::Rpm, kRpm, "rpm", "exec /usr/bin/rpm --root 'ROOT' --nodeps \"$@\""},
  };
  // Every case gets its own bin and root folders, so the first install leaves nothing for the
  // second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    TempDir bin, root;
    // dpkg --root looks for its database folders and status file under the root. They are created
    // in both cases, and the empty status file stands for no installed packages.
    for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log"}) {
      fs::create_directories(root.path() / d);
    }
    write_file(root.path() / "var/lib/dpkg/status", "");
    const auto script = [&](const std::string& name, const std::string& body) {
      write_file(bin.path() / name, "#!/bin/sh\n" + body + "\n");
      ::chmod((bin.path() / name).c_str(), 0755);
    };
    // pkexec writes its arguments to pkexec.args before running them, so the check below sees
    // which command install_package chose.
    script("pkexec", "echo \"$@\" > \"" + (bin.path() / "pkexec.args").string() + "\"\nexec \"$@\"");
    // Every "ROOT" in the wrapper text is replaced by the scratch root's path before the script is
    // written.
    script(c.tool, std::regex_replace(c.wrapper, std::regex("ROOT"), root.path().string()));
    // rpm needs an initialised database under the root before it can install there.
    if (c.kind == fw::updater::BundleKind::Rpm) run_ok({"/usr/bin/rpm", "--root", root.path().string(), "--initdb"});
    fw::updater::UpdaterState state;
    state.bundle_kind = c.kind;
    // The check on pkexec.args expects install_package to run pkexec and the tool from these
    // folders.
    state.program_folders = {bin.path()};
    // The tool reads the package from its sealed copy, by its name under /proc.
    auto package = fw::updater::SealedPackage::copy_of(c.package);
    ASSERT_TRUE(package) << package.error();
    const fw::Status st = fw::updater::install_package(state, *package);
    ASSERT_TRUE(st) << st.error();
    // The recorded arguments must start with the wrapper's full path in bin followed by a space:
    // the tool comes first, by absolute path.
    EXPECT_EQ(read_file(bin.path() / "pkexec.args").rfind((bin.path() / c.tool).string() + " ", 0), 0u);
    for (const auto& f : expected_files()) EXPECT_TRUE(fs::is_regular_file(root.path() / f)) << f;
    // The installed copy must keep the kind recorded at build time: dpkg gives "deb", rpm gives
    // "rpm".
    EXPECT_EQ(recorded_kind(root.path() / "usr/bin/vantor"), c.tool == std::string("dpkg") ? "deb" : "rpm");
  }
}

// ---------------------------------------------------------------- the unpacked shell

std::string x_output(const std::string& cmd) { return GuiSession::get().output_of(cmd); }

// Whether a process the shell started maps the file.
bool child_maps(pid_t parent, const fs::path& file) {
  // Only numeric /proc entries are processes; everything else is skipped.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name in stat is parenthesised and may itself hold spaces or ')', so parsing
    // starts after the last ')'. close + 2 skips ") ", and "%*c %d" skips the state letter to read
    // the parent pid. Only direct children of parent match.
    const size_t close = text.rfind(')');
    int ppid = 0;
    if (close == std::string::npos || std::sscanf(text.c_str() + close + 2, "%*c %d", &ppid) != 1 || ppid != parent) {
      continue;
    }
    std::ifstream maps(e.path() / "maps");
    // A plain substring test on maps, which lists mapped files by their resolved paths; callers
    // therefore pass canonical paths.
    if (std::string(std::istreambuf_iterator<char>(maps), {}).find(file.string()) != std::string::npos) return true;
  }
  return false;
}

bool is_initialized(const json& e) {
  return e.value("area", "") == "lifecycle" && e.value("message", "") == "Desktop runtime initialized";
}

TEST_F(Deb, TheUnpackedShellRunsWithItsExtensionPageLogAndWindowClass) {
  ShellProcess shell((root() / "usr/bin/vantor").string());
  // The log goes to the XDG data directory.
  ASSERT_TRUE(shell.wait_for_entry(is_initialized, 60s)) << shell.output();
  EXPECT_TRUE(fs::is_regular_file(shell.home() / "data/com.vantor.docs/diagnostics/desktop-runtime.jsonl"));

  // The web process loaded the extension from where the package put it.
  const fs::path extension = fs::canonical(root() / kExtension);
  auto deadline = Clock::now() + 60s;
  while (!child_maps(shell.pid(), extension) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(child_maps(shell.pid(), extension)) << shell.output();

  // The main window carries the class the desktop entry names.
  std::string window;
  deadline = Clock::now() + 30s;
  while (window.empty() && Clock::now() < deadline) {
    // Among the shell's visible windows, the one reporting WIDTH=1280 is taken as the main window;
    // if several do, the last one listed wins.
    for (const auto& id : lines(x_output("xdotool search --onlyvisible --pid " + std::to_string(shell.pid())))) {
      const auto geometry = x_output("xdotool getwindowgeometry --shell " + id);
      if (geometry.find("WIDTH=1280") != std::string::npos) window = id;
    }
    if (window.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(window.empty()) << shell.output();
  const std::string wm_class = x_output("xprop -id " + window + " WM_CLASS");
  std::smatch m;
  // WM_CLASS holds two strings; the capture takes the second, which must match StartupWMClass in
  // the desktop entry.
  ASSERT_TRUE(std::regex_search(wm_class, m, std::regex(R"re(WM_CLASS\(STRING\) = "[^"]*", "([^"]*)")re"))) << wm_class;
  EXPECT_NE(read_file(root() / kDesktopEntry).find("\nStartupWMClass=" + m[1].str() + "\n"), std::string::npos)
      << wm_class;

  // The start page shows, with its stylesheet: its background around a card of its colour.
  const fs::path shot = shell.home() / "window.png";
  // Runs ImageMagick convert on the latest screenshot with alpha dropped and prints the requested
  // format through info:.
  const auto measure = [&](const std::string& format) {
    return x_output("convert '" + shot.string() + "' -alpha off " + format + " info:");
  };
  std::string corner, card_share;
  const auto shows_page = [&] {
    // The pixel at (4,4) decides which card colour to count. Any other corner colour means the
    // page has not rendered yet, and the loop retries.
    const std::string card = corner == "F6F1EC" ? "#FFFFFF" : corner == "1D1813" ? "#2A231C" : "";
    if (card.empty()) return false;
    // Card-coloured pixels become white and all others black, so the mean is the card's share of
    // the window. A share of 0.12, for example, passes the 0.05 threshold.
    card_share = measure("-fill black +opaque '" + card + "' -fill white -opaque '" + card + "' -format '%[fx:mean]'");
    return std::atof(card_share.c_str()) > 0.05;
  };
  deadline = Clock::now() + 60s;
  bool shown = false;
  while (!shown && Clock::now() < deadline) {
    // Each attempt captures a fresh screenshot of the chosen window with import.
    x_output("import -window " + window + " '" + shot.string() + "'");
    corner = measure("-format '%[hex:p{4,4}]'");
    shown = shows_page();
    if (!shown) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(shown) << "corner " << corner << ", card share " << card_share;
}

// A large file read in the installed layout: the fixture page's shell placed where the package
// puts the program, so its bytes reach the page through the extension the package installed.
TEST_F(Deb, ALargeReadInTheInstalledLayoutGoesThroughTheInstalledExtension) {
  TempDir layout;
  fs::create_directories(layout.path() / "usr/bin");
  fs::create_directories(layout.path() / "usr/lib");
  // The recursive copy brings over the installed extension, so the fixture finds it beside usr/bin
  // exactly as the program would.
  fs::copy(root() / "usr/lib/vantor", layout.path() / "usr/lib/vantor", fs::copy_options::recursive);
  fs::copy_file(VANTOR_FIXTURE_BINARY, layout.path() / "usr/bin/vantor-fixture");
  // 3 << 20 is 3145728 bytes, which is what the seeded file is named after and how the report's
  // detail is keyed.
  const size_t size = 3 << 20;
  std::string bytes(size, '\0');
  // For i = 1000: 1000*131 = 131000, plus 1000>>9 = 1, gives 131001, and 131001 & 255 = 185.
  for (size_t i = 0; i < size; ++i) bytes[i] = char(((i * 131) + (i >> 9)) & 255);  // the page's pattern
  // The last argument seeds the home before the shell starts, writing r-3145728.bin into the
  // fixture root named "bytes".
  ShellProcess shell((layout.path() / "usr/bin/vantor-fixture").string(), {}, {}, [&](const fs::path& home) {
    const fs::path folder = seed_fixture_root(home, "bytes");
    write_file(folder / ("r-" + std::to_string(size) + ".bin"), bytes);
  });
  const auto reads = shell.wait_for_entry([](const json& e) {
    return e.value("area", "") == "fixture" && e.value("message", "") == "bytes-reads";
  }, 90s);
  ASSERT_TRUE(reads) << shell.output();
  // detail holds a JSON string; it is parsed and the entry for "3145728" taken.
  const json got = json::parse(reads->value("detail", "null"))[std::to_string(size)];
  unsigned char digest[32];
  g_autoptr(GChecksum) sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  std::string hex;
  // Each of the 32 digest bytes becomes two lowercase hex digits, high nibble first, giving 64
  // characters.
  for (unsigned char b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  // The page must report an array of exactly size bytes, every byte matching, with the same
  // SHA-256 as the written data.
  EXPECT_EQ(got, json({{"isArray", true}, {"length", size}, {"allBytes", true}, {"sha256", hex}}));
  // The mapping must come from the copy in layout, not from the suite's extraction, so the read
  // went through this layout's extension.
  EXPECT_TRUE(child_maps(shell.pid(), fs::canonical(layout.path() / kExtension))) << shell.output();
}

}  // namespace
}  // namespace vantor::test
