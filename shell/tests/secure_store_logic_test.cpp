// The secure store's guard, read-back and compare-and-delete logic on an
// in-memory backend whose faults the tests choose.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/secure_store.hpp"
#include "support/test_support.hpp"

namespace vantor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An in-memory secret store shared by FakeBackend and every FakeEntry it creates. Its switches
// inject faults, and ops and trace record every call for assertions. The mutex guards all fields
// because tests call the store from several threads.
struct FakeStore {
  std::mutex m;
  std::map<std::string, std::string> items;  // account -> secret
  std::map<std::string, std::string> fail;   // "entry" | "set" | "get" | "remove" -> error text
  bool drop_writes = false;      // set succeeds but stores nothing
  bool truncate_at_nul = false;  // set stores the text up to its first NUL
  bool vanish_on_get = false;    // the entry disappears right after a read
  std::vector<std::string> ops;  // "op account", in call order
  // Thread id and op name for each call, in order, used to check that guarded spans do not
  // interleave across threads.
  std::vector<std::pair<std::thread::id, std::string>> trace;

  // Called with m held by every entry point, so ops and trace stay in call order.
  void record(const std::string& op, const std::string& account) {
    ops.push_back(op + " " + account);
    trace.emplace_back(std::this_thread::get_id(), op);
  }
};

class FakeEntry final : public SecretEntry {
 public:
  FakeEntry(FakeStore& s, std::string account) : s_(s), account_(std::move(account)) {}

  // A configured "set" failure wins over drop_writes and truncate_at_nul. The call is still
  // recorded first.
  fw::Status set(std::string_view secret) override {
    std::lock_guard lock(s_.m);
    s_.record("set", account_);
    if (auto f = s_.fail.find("set"); f != s_.fail.end()) return fw::err(f->second);
    if (s_.drop_writes) return {};
    std::string stored(secret);
    // Copying through c_str keeps only the bytes before the first NUL, e.g. "ab\0c" is stored as
    // "ab".
    if (s_.truncate_at_nul) stored = stored.c_str();
    s_.items[account_] = stored;
    return {};
  }

  fw::Result<std::optional<std::string>> get() override {
    std::lock_guard lock(s_.m);
    s_.record("get", account_);
    if (auto f = s_.fail.find("get"); f != s_.fail.end()) return fw::err(f->second);
    auto it = s_.items.find(account_);
    // A missing account is a success with an empty optional, not an error.
    if (it == s_.items.end()) return std::optional<std::string>();
    std::string value = it->second;
    // The value is copied before erasing, so this read still returns it and only the next call
    // finds nothing.
    if (s_.vanish_on_get) s_.items.erase(it);
    return std::optional<std::string>(value);
  }

  fw::Result<bool> remove() override {
    std::lock_guard lock(s_.m);
    s_.record("remove", account_);
    if (auto f = s_.fail.find("remove"); f != s_.fail.end()) return fw::err(f->second);
    // true only if something was actually erased, so removing a missing entry answers false.
    return s_.items.erase(account_) > 0;
  }

 private:
  FakeStore& s_;
  std::string account_;
};

class FakeBackend final : public SecretBackend {
 public:
  explicit FakeBackend(FakeStore& s) : s_(s) {}
  // The call is recorded, and the service name is checked against kSecureStoreService, inside the
  // locked block. The lock is released before the entry is built. A wrong service name fails
  // before any configured "entry" fault.
  fw::Result<std::unique_ptr<SecretEntry>> entry(std::string_view service,
                                                 std::string_view account) override {
    {
      std::lock_guard lock(s_.m);
      s_.record("entry", std::string(account));
      if (service != kSecureStoreService) return fw::err("wrong service " + std::string(service));
      if (auto f = s_.fail.find("entry"); f != s_.fail.end()) return fw::err(f->second);
    }
    return std::unique_ptr<SecretEntry>(std::make_unique<FakeEntry>(s_, std::string(account)));
  }

 private:
  FakeStore& s_;
};

// One parsed line of the diagnostics log. Defaulted equality lets ElementsAre compare whole lines.
struct LogLine {
  std::string level, area, message, detail;
  bool operator==(const LogLine&) const = default;
};

// gtest uses this overload to print LogLine values in failure messages.
void PrintTo(const LogLine& l, std::ostream* os) {
  *os << "{" << l.level << ", " << l.area << ", " << l.message << ", " << l.detail << "}";
}

// A missing log file reads as empty text, so tests that log nothing see no lines.
std::string read_raw_log(const std::filesystem::path& app_dir) {
  auto p = app_dir / "diagnostics" / "desktop-runtime.jsonl";
  return std::filesystem::exists(p) ? test::read_file(p) : "";
}

// Each line must be a JSON object. A missing field reads as empty, and a non-string detail reads
// as "<null>".
std::vector<LogLine> read_log(const std::filesystem::path& app_dir) {
  std::vector<LogLine> out;
  std::istringstream in(read_raw_log(app_dir));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    out.push_back({j.value("level", ""), j.value("area", ""), j.value("message", ""),
                   j["detail"].is_string() ? j["detail"].get<std::string>() : "<null>"});
  }
  return out;
}

// The lowercase "s3cr3t" part is what the no-secret-in-log checks search for, and the multi-byte
// ending keeps a non-ASCII character in the value.
constexpr char kSecret[] = "s3cr3t-VALUE-\xE2\x9C\x93";
// Expected post-write failure text is kPostWrite, then the backend's error, then kPostWriteTail.
const std::string kPostWrite =
    "Secure-store write for auth-session reported success but the entry is unreadable (";
const std::string kPostWriteTail =
    "). Most often this means the app signature changed since the entry was created — common "
    "with ad-hoc-signed local builds.";
const std::string kMismatch =
    "Secure-store write for auth-session round-tripped a different value — the OS keychain "
    "accepted the write but cannot return it back. If this is an ad-hoc-signed build, try a "
    "signed bundle or use a per-session secret instead.";

class SecureStoreLogic : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // XDG_DATA_HOME points the app data folder, where the log and lock file go, into the temporary
  // tree, so each test starts without either file.
  test::ScopedEnv data_home{"XDG_DATA_HOME", (tmp.path() / "data").string()};
  FakeStore store;
  FakeBackend backend{store};

  std::filesystem::path app_dir() const { return tmp.path() / "data" / "com.vantor.docs"; }

  std::string raw_log() const { return read_raw_log(app_dir()); }
  std::vector<LogLine> log() const { return read_log(app_dir()); }

  // Whatever happened, no secret may reach the log.
  void TearDown() override { EXPECT_EQ(raw_log().find("s3cr3t"), std::string::npos) << raw_log(); }
};

// Store failures are logged at level "error" in area "secure-store"; this builds such a line.
LogLine error_line(std::string message, std::string detail) {
  return {"error", "secure-store", std::move(message), std::move(detail)};
}

// ---------------------------------------------------------------------------
// get

TEST_F(SecureStoreLogic, GetAnswersTheTextOrNullWithoutLocking) {
  // The stored value has an embedded NUL, so the check below shows all three bytes come back.
  store.items["auth-session"] = std::string("a\0b", 3);
  auto got = secure_store_get(backend, "auth-session");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, Json(std::string("a\0b", 3)));

  // An account with no entry answers JSON null rather than an error.
  auto missing = secure_store_get(backend, "never-written");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(*missing, Json(nullptr));

  // Reads take no mutation lock, so the lock file is never created and nothing is logged.
  EXPECT_FALSE(std::filesystem::exists(app_dir() / "secure-store-mutation.lock"));
  EXPECT_THAT(log(), IsEmpty());
}

TEST_F(SecureStoreLogic, GetFailuresAreAnsweredAndOnlyStoreFailuresLogged) {
  store.fail["get"] = "Platform secure storage failure: boom";
  auto got = secure_store_get(backend, "auth-session");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Platform secure storage failure: boom");
  EXPECT_THAT(log(), ElementsAre(error_line("Failed to read secure-store key auth-session",
                                            "Platform secure storage failure: boom")));

  // Replacing the whole map drops the "get" fault, so only the entry lookup fails now.
  store.fail = {{"entry", "Attribute account is invalid: bad"}};
  auto bad = secure_store_get(backend, "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Attribute account is invalid: bad");
  // The entry failure is answered but not logged, so only the earlier line remains.
  EXPECT_EQ(log().size(), 1u);
}

// ---------------------------------------------------------------------------
// set

struct SetCase {
  // error is the expected error text, and logged is the single log line expected, if any.
  const char* name;
  std::function<void(FakeStore&)> arrange;
  std::optional<std::string> error;  // nullopt: answers null
  std::optional<LogLine> logged;
};

TEST_F(SecureStoreLogic, SetCountsOnlyAWriteThatReadsBackTheSameBytes) {
  // The secret plus an embedded NUL and tail let a truncating backend produce a read-back that
  // differs from what was written.
  const std::string value = std::string("{\"token\":\"") + kSecret + std::string("\0tail\"}", 7);
  // Only a write whose read-back equals the written bytes answers null. A backend error after the
  // write is wrapped between kPostWrite and kPostWriteTail. A missing read-back becomes "No
  // matching entry found in secure storage". Different bytes give kMismatch. An entry failure is
  // answered but not logged.
  const std::vector<SetCase> cases = {
      {"stored and read back", [](FakeStore&) {}, std::nullopt, std::nullopt},
      {"write refused", [](FakeStore& s) { s.fail["set"] = "Couldn't access platform secure storage: locked"; },
       "Couldn't access platform secure storage: locked",
       error_line("Failed to write secure-store key auth-session",
                  "Couldn't access platform secure storage: locked")},
      {"read back fails", [](FakeStore& s) { s.fail["get"] = "Data is not UTF-8 encoded"; },
       kPostWrite + "Data is not UTF-8 encoded" + kPostWriteTail,
       error_line("Secure-store post-write read failed for auth-session",
                  kPostWrite + "Data is not UTF-8 encoded" + kPostWriteTail)},
      {"write vanished", [](FakeStore& s) { s.drop_writes = true; },
       kPostWrite + "No matching entry found in secure storage" + kPostWriteTail,
       error_line("Secure-store post-write read failed for auth-session",
                  kPostWrite + "No matching entry found in secure storage" + kPostWriteTail)},
      {"cut at the NUL", [](FakeStore& s) { s.truncate_at_nul = true; }, kMismatch,
       error_line("Secure-store round-trip mismatch for auth-session", kMismatch)},
      {"entry refused", [](FakeStore& s) { s.fail["entry"] = "Attribute account is invalid: x"; },
       "Attribute account is invalid: x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own data folder and store, so logs and entries from one case cannot reach
    // the next.
    test::TempDir data;
    test::ScopedEnv env("XDG_DATA_HOME", data.path().string());
    FakeStore s;
    FakeBackend b(s);
    c.arrange(s);
    auto r = secure_store_set(b, "auth-session", value);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, Json(nullptr));
      // Success means the full value, NUL and tail included, is in the store.
      EXPECT_EQ(s.items["auth-session"], value);
    }
    auto dir = data.path() / "com.vantor.docs";
    // Checked here as well because TearDown reads only the fixture's own log folder, not this
    // per-case one.
    EXPECT_EQ(read_raw_log(dir).find("s3cr3t"), std::string::npos);
    auto lines = read_log(dir);
    if (c.logged) {
      EXPECT_THAT(lines, ElementsAre(*c.logged));
    } else {
      EXPECT_THAT(lines, IsEmpty());
    }
  }
}

// A failed read-back does not undo the write: the truncated value stays, and the recorded ops show
// that no remove was attempted.
TEST_F(SecureStoreLogic, FailedReadBackLeavesTheWriteInPlace) {
  store.truncate_at_nul = true;
  ASSERT_FALSE(secure_store_set(backend, "auth-session", std::string("ab\0c", 4)).ok());
  EXPECT_EQ(store.items["auth-session"], "ab");
  EXPECT_THAT(store.ops, ElementsAre("entry auth-session", "set auth-session", "get auth-session"));
}

// ---------------------------------------------------------------------------
// delete

TEST_F(SecureStoreLogic, DeleteAnswersNullWhetherOrNotTheEntryExisted) {
  store.items["trusted-device"] = kSecret;
  // The second round finds no entry; remove answers false, yet the call still answers null.
  for (int round = 0; round < 2; ++round) {
    auto r = secure_store_delete(backend, "trusted-device");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json(nullptr));
  }
  EXPECT_TRUE(store.items.empty());
  EXPECT_THAT(log(), IsEmpty());
}

// A remove failure is answered with the backend's text and logged with the account name.
TEST_F(SecureStoreLogic, DeleteFailureIsLoggedAndAnswered) {
  store.fail["remove"] = "Platform secure storage failure: gone away";
  auto r = secure_store_delete(backend, "trusted-device");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Platform secure storage failure: gone away");
  EXPECT_THAT(log(), ElementsAre(error_line("Failed to delete secure-store key trusted-device",
                                            "Platform secure storage failure: gone away")));
}

// ---------------------------------------------------------------------------
// compare-and-delete

struct CasCase {
  // answer is the JSON bool returned, and remains is whether the entry is still in the store
  // afterwards.
  const char* name;
  std::optional<std::string> stored;
  std::string expected;
  bool answer;
  bool remains;
};

// Only a byte-for-byte match, with equal length, deletes the entry and answers true. A missing
// entry answers false.
TEST_F(SecureStoreLogic, CompareAndDeleteRemovesOnlyAnExactMatch) {
  const std::string v = std::string("{\"s\":\"") + kSecret + "\"}";
  std::string one_byte_off = v;
  // Flipping the lowest bit of one byte gives a value of the same length that differs in a single
  // byte.
  one_byte_off[3] ^= 1;
  const std::vector<CasCase> cases = {
      {"exact match", v, v, true, false},
      {"one byte differs", v, one_byte_off, false, true},
      {"expected is a prefix", v, v.substr(0, v.size() - 1), false, true},
      {"expected is longer", v, v + std::string(1, '\0'), false, true},
      {"no entry", std::nullopt, v, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore s;
    FakeBackend b(s);
    if (c.stored) s.items["auth-session"] = *c.stored;
    auto r = secure_store_delete_if_value_matches(b, "auth-session", c.expected);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json(c.answer));
    // count is used because operator[] would insert the key.
    EXPECT_EQ(s.items.count("auth-session") == 1, c.remains);
    if (c.remains) {
      EXPECT_EQ(s.items["auth-session"], *c.stored);
    }
  }
  EXPECT_THAT(log(), IsEmpty());
}

// The read matches, but the entry is gone before the remove, so remove erases nothing and the call
// answers false rather than an error. The ops show a single read followed by the remove.
TEST_F(SecureStoreLogic, CompareAndDeleteOfAnEntryThatVanishedAfterTheReadAnswersFalse) {
  store.items["auth-session"] = kSecret;
  store.vanish_on_get = true;
  auto r = secure_store_delete_if_value_matches(backend, "auth-session", kSecret);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json(false));
  EXPECT_THAT(store.ops, ElementsAre("entry auth-session", "get auth-session", "remove auth-session"));
}

// Failures are logged by step: a failed read is logged as the compare step, and a failed remove
// after a matching read as the conditional delete step.
TEST_F(SecureStoreLogic, CompareAndDeleteFailuresAreLoggedByStep) {
  store.items["auth-session"] = kSecret;
  store.fail["get"] = "Platform secure storage failure: read";
  auto r1 = secure_store_delete_if_value_matches(backend, "auth-session", kSecret);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error(), "Platform secure storage failure: read");

  // Replacing the map clears the read fault, so this call reads a match and fails at the remove.
  store.fail = {{"remove", "Platform secure storage failure: delete"}};
  auto r2 = secure_store_delete_if_value_matches(backend, "auth-session", kSecret);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "Platform secure storage failure: delete");
  EXPECT_THAT(log(), ElementsAre(error_line("Failed to compare secure-store key auth-session before deletion",
                                            "Platform secure storage failure: read"),
                                 error_line("Failed to conditionally delete secure-store key auth-session",
                                            "Platform secure storage failure: delete")));
}

// ---------------------------------------------------------------------------
// mutation lock

TEST_F(SecureStoreLogic, FirstMutationCreatesTheLockFileWithItsFoldersAndLeavesIt) {
  // None of these folders exist yet, so the first mutation must create them along with the lock
  // file.
  test::ScopedEnv deep("XDG_DATA_HOME", (tmp.path() / "fresh" / "profile").string());
  auto lock_file = tmp.path() / "fresh" / "profile" / "com.vantor.docs" / "secure-store-mutation.lock";
  // Under umask 022 a newly created lock file ends up 0644, which is what is checked below.
  mode_t old_mask = ::umask(022);
  auto r = secure_store_delete(backend, "k");
  ::umask(old_mask);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(std::filesystem::is_regular_file(lock_file));
  struct stat st {};
  ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  // The lock file is kept between mutations and nothing is ever written into it.
  ASSERT_TRUE(secure_store_set(backend, "k", "v").ok());
  EXPECT_TRUE(std::filesystem::is_regular_file(lock_file));
  EXPECT_EQ(std::filesystem::file_size(lock_file), 0u);
}

TEST_F(SecureStoreLogic, LockFailuresAnswerTheirTextBeforeTheStoreIsTouched) {
  test::write_file(tmp.path() / "plain-file", "");
  std::filesystem::create_directories(tmp.path() / "dir-as-lock" / "com.vantor.docs" /
                                      "secure-store-mutation.lock");
  struct Case {
    const char* name;
    std::optional<std::string> xdg_data_home, home;
    std::string error;
  };
  // With neither XDG_DATA_HOME nor HOME set, no data folder can be resolved. A regular file as the
  // data home makes creating the folder fail with "Not a directory". A directory at the lock path
  // makes opening it fail with "Is a directory".
  const std::vector<Case> cases = {
      {"no app data directory", std::nullopt, std::nullopt, "Could not resolve app data directory"},
      {"folder cannot be created", (tmp.path() / "plain-file").string(), std::nullopt, "Not a directory"},
      {"lock file cannot be opened", (tmp.path() / "dir-as-lock").string(), std::nullopt, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    test::ScopedEnv home("HOME", c.home);
    // ops are cleared so the check below covers only this case's calls.
    store.ops.clear();
    for (auto r : {secure_store_set(backend, "k", kSecret), secure_store_delete(backend, "k"),
                   secure_store_delete_if_value_matches(backend, "k", kSecret)}) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
    // Every mutation fails on the lock before reaching the backend, so no op is recorded, not even
    // "entry".
    EXPECT_THAT(store.ops, IsEmpty());
    // Reads take no lock.
    EXPECT_TRUE(secure_store_get(backend, "k").ok());
  }
}

TEST_F(SecureStoreLogic, AHolderThatFailedLeavesTheLockUnavailable) {
  // The child takes the lock and throws while holding it. Afterwards it must see every further
  // mutation refused as unavailable. Exit 10 means the lock could not be taken, 11 that the set
  // was not refused, and 0 that both steps behaved.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      auto guard = lock_secure_store_mutation();
      if (!guard) ::_exit(10);
      // The guard is destroyed during unwinding of this exception, which is the case under test.
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto r = secure_store_set(backend, "k", "v");
    bool ok = !r.ok() && r.error() == "Secure-store mutation lock is unavailable.";
    ::_exit(ok ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A holder that returned normally leaves the lock usable.
  { auto guard = lock_secure_store_mutation(); ASSERT_TRUE(guard.ok()) << guard.error(); }
  EXPECT_TRUE(secure_store_set(backend, "k", "v").ok());
}

TEST_F(SecureStoreLogic, AMutationWaitsWhileAnotherProcessHoldsTheFileLock) {
  // The held pipe carries 'h' from the child once it holds the lock, or 'e' if it could not take
  // it. The release pipe tells the child to exit, which drops its lock.
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto guard = lock_secure_store_mutation();
    char c = guard.ok() ? 'h' : 'e';
    (void)!::write(held[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'h');

  // This set is started while the child holds the lock. It must not finish within 300 ms and must
  // record no backend op, so the wait happens before the entry lookup.
  auto pending = std::async(std::launch::async, [&] { return secure_store_set(backend, "k", "v"); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    // The store mutex is taken because the pending set may be running on another thread.
    std::lock_guard lock(store.m);
    EXPECT_THAT(store.ops, IsEmpty());
  }
  ASSERT_EQ(::write(release[1], "r", 1), 1);
  // After release the set must finish. The long limit only guards against a hang.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto r = pending.get();
  EXPECT_TRUE(r.ok()) << r.error();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
}

TEST_F(SecureStoreLogic, ThreadsNeverInterleaveInsideAGuard) {
  // Two threads each do 200 sets. Each set records entry, set and get, so the trace has 2 × 200 ×
  // 3 = 1200 records.
  constexpr int kRounds = 200;
  auto worker = [&](std::string key) {
    for (int i = 0; i < kRounds; ++i) {
      auto r = secure_store_set(backend, key, key + std::to_string(i));
      if (!r.ok()) return false;
    }
    return true;
  };
  auto a = std::async(std::launch::async, worker, "a");
  auto b = std::async(std::launch::async, worker, "b");
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  // Each guarded span is entry, set, get by one thread.
  ASSERT_EQ(store.trace.size(), 2u * kRounds * 3);
  // Each triple starts with "entry" and all three records come from one thread, so no other
  // thread's op fell between them.
  for (size_t i = 0; i < store.trace.size(); i += 3) {
    EXPECT_EQ(store.trace[i].second, "entry");
    EXPECT_EQ(store.trace[i + 1].first, store.trace[i].first) << "at " << i;
    EXPECT_EQ(store.trace[i + 2].first, store.trace[i].first) << "at " << i;
  }
}

// ---------------------------------------------------------------------------
// support probe

TEST_F(SecureStoreLogic, ProbeWritesReadsAndRemovesAProbeEntryThenCachesSuccess) {
  // A successful probe sets the flag and answers true. Its entry is removed afterwards, leaving
  // the store empty.
  std::atomic<bool> supported{false};
  ASSERT_TRUE(probe_secure_store(backend, supported));
  EXPECT_TRUE(supported.load());
  EXPECT_TRUE(store.items.empty());
  ASSERT_EQ(store.ops.size(), 4u);
  std::smatch m;
  // The probe account is "vantor-secure-store-probe-" followed by 13 digits, and the other three
  // ops use the same account.
  ASSERT_TRUE(std::regex_match(store.ops[0], m, std::regex("entry (vantor-secure-store-probe-[0-9]{13})")))
      << store.ops[0];
  const std::string account = m[1];
  EXPECT_THAT(store.ops, ElementsAre("entry " + account, "set " + account, "get " + account,
                                     "remove " + account));

  // Once true, the store is not asked again.
  store.fail = {{"entry", "x"}, {"set", "x"}, {"get", "x"}};
  store.ops.clear();
  // With the flag already true, the probe answers true without calling the backend, even though
  // every backend step would now fail.
  EXPECT_TRUE(probe_secure_store(backend, supported));
  EXPECT_THAT(store.ops, IsEmpty());
  EXPECT_THAT(log(), IsEmpty());
}

TEST_F(SecureStoreLogic, ProbeSecretIsProbeAndAClockReading) {
  // A one-slot backend that keeps whatever was last set, so the probe's secret can be inspected
  // after the probe has removed its entry.
  struct Capture final : SecretEntry {
    std::string* out;
    explicit Capture(std::string* o) : out(o) {}
    fw::Status set(std::string_view s) override { *out = s; return {}; }
    fw::Result<std::optional<std::string>> get() override { return std::optional<std::string>(*out); }
    fw::Result<bool> remove() override { return true; }
  };
  struct CaptureBackend final : SecretBackend {
    std::string secret;
    fw::Result<std::unique_ptr<SecretEntry>> entry(std::string_view, std::string_view) override {
      return std::unique_ptr<SecretEntry>(std::make_unique<Capture>(&secret));
    }
  } capture;
  std::atomic<bool> supported{false};
  ASSERT_TRUE(probe_secure_store(capture, supported));
  // The probe writes "probe-" followed by 13 digits as its secret.
  EXPECT_TRUE(std::regex_match(capture.secret, std::regex("probe-[0-9]{13}"))) << capture.secret;
}

// A failed probe answers false and leaves the flag false. A remove is attempted only when the
// write went through, that is when the read-back failed or came back empty. No failure is logged.
TEST_F(SecureStoreLogic, FailedProbesAreNotCachedAndCleanUpWhatTheyWrote) {
  struct Case {
    const char* name;
    std::function<void(FakeStore&)> arrange;
    bool removes;  // the probe entry was written, so it is deleted
  };
  const std::vector<Case> cases = {
      {"entry refused", [](FakeStore& s) { s.fail["entry"] = "x"; }, false},
      {"write refused", [](FakeStore& s) { s.fail["set"] = "x"; }, false},
      {"read back fails", [](FakeStore& s) { s.fail["get"] = "x"; }, true},
      {"read back differs", [](FakeStore& s) { s.drop_writes = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore s;
    FakeBackend b(s);
    c.arrange(s);
    std::atomic<bool> supported{false};
    EXPECT_FALSE(probe_secure_store(b, supported));
    EXPECT_FALSE(supported.load());
    // rfind with position 0 tests whether the last op starts with "remove ".
    bool removed = !s.ops.empty() && s.ops.back().rfind("remove ", 0) == 0;
    EXPECT_EQ(removed, c.removes);
    EXPECT_TRUE(s.items.empty());

    // The next query probes again and succeeds once the store works.
    s.fail.clear();
    s.drop_writes = false;
    EXPECT_TRUE(probe_secure_store(b, supported));
    EXPECT_TRUE(supported.load());
  }
  EXPECT_THAT(log(), IsEmpty());
}

// What the Secret Service hands back is read as text by its bytes, whatever its content
// type says: other programs label secrets as they like.
TEST(SecretText, AnyContentTypeIsReadWhenTheBytesAreUtf8) {
  // Only whether the bytes are valid UTF-8 decides the result; the content type, even null, is
  // ignored. Empty text and embedded NULs are accepted. An incomplete multi-byte sequence is
  // refused even when more bytes follow it.
  struct Case {
    std::string bytes;
    const char* type;
    bool text;
  } const cases[] = {
      {"s3cret", "text/plain", true},
      {"{\"k\":\"v\"}", "application/json", true},
      {"s3cret", "application/octet-stream", true},
      {"p\xC3\xA4ss", "text/plain; charset=utf8", true},
      {"s3cret", nullptr, true},
      {"", "", true},
      {std::string("a\0b", 3), "application/octet-stream", true},
      {"ab\xFF\xFE", "application/octet-stream", false},
      {"ab\xE2\x82", "text/plain", false},
      {std::string("ab\xE2\x82\0c", 6), "text/plain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type ? c.type : "(none)") + " " + c.bytes);
    // Accepted bytes come back unchanged, and refused ones always give the same error text.
    const auto got = secret_text(c.bytes, c.type);
    if (c.text) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), c.bytes);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), "Data is not UTF-8 encoded");
    }
  }
}

}  // namespace
}  // namespace vantor
