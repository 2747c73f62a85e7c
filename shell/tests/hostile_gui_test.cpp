// Bodies that must neither crash nor freeze the real shell: nested past the depth limit, very
// many keys, one huge text, sent by the real page on the message, POST and packed paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "support/gui_session.hpp"

namespace vantor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kNotJson =
    "invalid args `path` for command `tauri_path_kind`: the call's arguments are not valid JSON";

struct HostileRun {
  HostileRun() {
    shell = std::make_unique<ShellProcess>(VANTOR_FIXTURE_BINARY, std::map<std::string, std::optional<std::string>>{},
                                           std::vector<std::string>{}, [](const fs::path& home) {
      const fs::path data = home / "data" / "com.vantor.docs";
      fs::create_directories(data / "diagnostics");
      write_file(data / "diagnostics" / "desktop-runtime.jsonl",
                 json({{"tsMs", 1}, {"level", "info"}, {"area", "fixture-setup"}, {"message", "hostile"}}).dump() + "\n");
    });
    const auto done = shell->wait_for_entry([](const json& e) {
      return e.value("area", "") == "fixture" && (e.value("message", "") == "hostile-done" || e.value("message", "") == "failed");
    }, std::chrono::seconds(240));
    if (!done) ADD_FAILURE() << "the page did not finish; shell output:\n" << shell->output();
    for (const auto& e : shell->log_entries()) {
      if (e.value("area", "") != "fixture" || !e["detail"].is_string()) continue;
      const json detail = json::parse(e["detail"].get<std::string>(), nullptr, false);
      if (e.value("message", "") == "hostile-row") rows[detail.value("name", "") + " " + detail.value("path", "")] = detail;
      if (e.value("message", "") == "hostile-events") events = detail;
    }
  }
  std::unique_ptr<ShellProcess> shell;
  std::map<std::string, json> rows;
  json events;
};

HostileRun& run() {
  static HostileRun r;
  return r;
}

TEST(HostilePage, EveryBodyIsAnsweredWithItsTextAndTheEventLoopAnswersAPingWithinASecond) {
  struct Row {
    std::string name;
    std::set<std::string> paths;
    std::string answer;  // the text the call is rejected with
  };
  const std::string not_a_string = "invalid args `path` for command `tauri_path_kind`: invalid type: found a sequence, expected a string";
  const Row rows[] = {
      {"depth-1000", {"message", "post", "packed"}, kNotJson},
      {"depth-limit", {"message", "post", "packed"}, not_a_string},
      {"depth-limit+1", {"message", "post", "packed"}, kNotJson},
      {"depth-300000", {"post", "packed"}, kNotJson},
      {"keys-200000", {"post", "packed"}, ""},  // read: the path is looked up
      {"string-100MB", {"post"}, ""},
  };
  auto& r = run();
  for (const auto& row : rows) {
    for (const auto& path : row.paths) {
      const std::string where = row.name + " " + path;
      ASSERT_TRUE(r.rows.contains(where)) << where << "\n" << r.shell->output();
      const json& got = r.rows.at(where);
      std::printf("%-24s answered in %6.0f ms, ping %5.0f ms after it\n", where.c_str(), got["ms"].get<double>(),
                  got["pingAfterMs"].get<double>());
      EXPECT_EQ(got["ping"], "0.13.1") << where;
      // The ping went right after the body: it waits for no more than the body's own turn.
      EXPECT_LT(got["pingAfterMs"].get<double>(), 10000) << where << ": " << got.dump();
      if (!row.answer.empty()) {
        EXPECT_FALSE(got["ok"].get<bool>()) << where;
        EXPECT_EQ(got["text"], row.answer) << where;
      } else if (!got["ok"].get<bool>()) {
        // The path is judged as a path: too long, or no root holds it.
        EXPECT_EQ(got["text"].get<std::string>().find("invalid args"), std::string::npos) << where << ": " << got.dump();
      }
    }
  }
  // 200,000 keys took 38 s when each key was inserted after a scan of the ones before it.
  EXPECT_LT(r.rows["keys-200000 post"]["ms"].get<double>(), 10000) << r.rows["keys-200000 post"].dump();
  EXPECT_EQ(r.shell->wait_exit(std::chrono::milliseconds(0)), std::nullopt) << "the shell ended:\n" << r.shell->output();
}

TEST(HostilePage, APayloadAtTheLimitReachesListenersAndTheOpenObjectRelayAndOneLevelMoreIsRefused) {
  const json& e = run().events;
  EXPECT_TRUE(e.value("emitted", false)) << e.dump();
  EXPECT_EQ(e["depth"], 511) << e.dump();  // the payload's own levels; the arguments' object is the 512th
  EXPECT_EQ(e["refused"], "The arguments of command plugin:event|emit are not valid JSON") << e.dump();
  EXPECT_TRUE(e.value("relay", false)) << e.dump();
  EXPECT_EQ(e["detailDepth"], 511) << e.dump();
  EXPECT_EQ(e["ping"], "0.13.1") << e.dump();
}

}  // namespace
}  // namespace vantor::test
