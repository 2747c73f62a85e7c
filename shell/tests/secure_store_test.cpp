// The secure store against a real Secret Service (gnome-keyring on a private
// session bus). Run outside scripts/with-test-keyring.sh, the program re-runs
// itself inside it, so it never touches the developer's own keyring.
#include <fcntl.h>
// For secret_service_encode_dbus_secret, to unlock the test keyring without a prompt.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/paths.hpp"
#include "src/secure_store.hpp"
#include "support/test_support.hpp"

// The process environment that Child::spawn copies before applying a child's changes.
extern char** environ;

namespace vantor {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Deleter for GPtr, so each GPtr owns exactly one GObject reference; unique_ptr never calls its
// deleter on null, so empty pointers from failed calls need no check.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Our items as the Secret Service sees them, found by attributes alone.
const SecretSchema* item_schema() {
  // Built once on first use; the zero-initialised struct leaves every later attribute slot with a
  // null name, which ends libsecret's attribute list after "account".
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.example.AnyOrigin";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Opens a session on the Secret Service, with GPtr taking the returned reference; on failure it
// records a non-fatal test failure and returns an empty pointer.
GPtr<SecretService> service() {
  GError* e = nullptr;
  GPtr<SecretService> s(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e));
  if (!s) {
    ADD_FAILURE() << "no Secret Service: " << (e ? e->message : "?");
    if (e) g_error_free(e);
  }
  return s;
}

GHashTable* attributes(const std::optional<std::string>& account) {
  // Keys and values are g_strdup copies that the table frees itself; the caller only unrefs the
  // table.
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("service"), g_strdup("com.vantor.docs.secure-storage"));
  // Without an account only "service" is set, so a search matches every account of the store.
  if (account) g_hash_table_insert(t, g_strdup("account"), g_strdup(account->c_str()));
  return t;
}

// Items with our service and, when given, this account.
std::vector<GPtr<SecretItem>> find_items(const std::optional<std::string>& account) {
  auto svc = service();
  GHashTable* attrs = attributes(account);
  GError* e = nullptr;
  // SECRET_SEARCH_ALL returns every match rather than just the first, so duplicates can be
  // counted.
  GList* list = secret_service_search_sync(svc.get(), item_schema(), attrs,
                                           static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL),
                                           nullptr, &e);
  g_hash_table_unref(attrs);
  // The streamed message is only evaluated when the expectation fails, that is when e is set.
  EXPECT_EQ(e, nullptr) << e->message;
  std::vector<GPtr<SecretItem>> out;
  // Each GPtr takes over the reference held by a list element; g_list_free then frees only the
  // list cells.
  for (GList* l = list; l; l = l->next) out.emplace_back(SECRET_ITEM(l->data));
  g_list_free(list);
  return out;
}

// The collection behind the default alias; later tests expect its object path to end in "login".
GPtr<SecretCollection> login_collection() {
  auto svc = service();
  GError* e = nullptr;
  GPtr<SecretCollection> c(secret_collection_for_alias_sync(svc.get(), SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &e));
  EXPECT_TRUE(c) << (e ? e->message : "no default collection");
  if (e) g_error_free(e);
  return c;
}

// An item made behind the store's back, e.g. a duplicate or a non-text secret.
void create_raw_item(const std::string& account, const std::string& bytes, const char* content_type) {
  // Writes directly through libsecret to create states the store itself never makes.
  auto c = login_collection();
  SecretValue* v = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), content_type);
  GHashTable* attrs = attributes(account);
  GError* e = nullptr;
  GPtr<SecretItem> item(secret_item_create_sync(c.get(), item_schema(), attrs, "raw", v,
                                                SECRET_ITEM_CREATE_NONE, nullptr, &e));
  g_hash_table_unref(attrs);
  secret_value_unref(v);
  // ASSERT_TRUE returns only from this helper, so the calling test continues after a failure.
  ASSERT_TRUE(item) << e->message;
}

// Removes every item for the account, including duplicates that the store refuses to touch.
void delete_items(const std::string& account) {
  for (auto& item : find_items(account)) {
    GError* e = nullptr;
    EXPECT_TRUE(secret_item_delete_sync(item.get(), nullptr, &e)) << e->message;
  }
}

// A missing log file reads as empty, so "nothing logged" is checked with IsEmpty.
std::string log_text() {
  auto p = *fw::app_data_dir() / "diagnostics" / "desktop-runtime.jsonl";
  return std::filesystem::exists(p) ? test::read_file(p) : "";
}

// The log holds one JSON object per line; only each object's "message" field is collected, and a
// line that is not JSON throws.
std::vector<std::string> logged_messages() {
  std::vector<std::string> out;
  std::istringstream in(log_text());
  for (std::string line; std::getline(in, line);) {
    out.push_back(nlohmann::json::parse(line)["message"].get<std::string>());
  }
  return out;
}

// A success is rendered as "<ok VALUE>", so comparing it with an expected error fails and shows
// the value that came back.
std::string error_of(const fw::Result<Json>& r) { return r.ok() ? "<ok " + r.value().dump() + ">" : r.error(); }

// Runs every test against the real Secret Service that the wrapper script provides, with a fresh
// data directory per test.
class SecureStoreService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wrapper script sets this variable; without it the private keyring, and its unlock
    // password, are not there.
    ASSERT_NE(std::getenv("VANTOR_TEST_KEYRING_PASSWORD"), nullptr)
        << "run through scripts/with-test-keyring.sh";
  }
  // Declared before data_home: members are built in declaration order, and data_home reads tmp's
  // path.
  test::TempDir tmp;
  test::ScopedEnv data_home{"XDG_DATA_HOME", tmp.path().string()};
  // A reference to the backend shared by the whole process, not one made per test.
  SecretBackend& store = system_secret_backend();
};

// ---------------------------------------------------------------------------

TEST_F(SecureStoreService, SetThenGetKeepsEveryByte) {
  // Each chunk is 23 bytes (17 ASCII, a 2-byte and a 3-byte UTF-8 character, a newline); the loop
  // ends at 45591 chunks, that is 1048593 bytes, the first size at or above 2^20.
  std::string mib;
  while (mib.size() < (1u << 20)) mib += "0123456789abcdef \xC3\xA9\xE2\x82\xAC\n";
  // The explicit length 13 keeps both NUL bytes of "before\0after\0" in the string, which a plain
  // literal would cut at the first NUL.
  const std::vector<std::pair<const char*, std::string>> values = {
      {"empty", ""},
      {"JSON session", R"({"token":"eyJ.x.y","expiresAt":1700000000000,"user":{"id":"u1"}})"},
      {"U+0000 inside", std::string("before\0after\0", 13)},
      {"emoji and scripts", "\xF0\x9F\x94\x91 \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 \xE5\xAF\x86\xE9\x92\xA5"},
      {"1 MiB", mib},
  };
  // Every value goes to the same key, so each write after the first overwrites the previous one.
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    auto set = secure_store_set(store, "round-trip", value);
    ASSERT_TRUE(set.ok()) << set.error();
    // A successful set answers JSON null.
    EXPECT_EQ(*set, Json(nullptr));
    auto got = secure_store_get(store, "round-trip");
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->is_string());
    // Compared with == rather than EXPECT_EQ, so a mismatch on the 1 MiB value prints only the
    // length.
    EXPECT_TRUE(got->get<std::string>() == value) << "length " << got->get<std::string>().size();
  }
  // Overwriting replaced the one item rather than adding more.
  auto items = find_items("round-trip");
  // Five writes to one key must leave a single item.
  ASSERT_EQ(items.size(), 1u);
  GPtr<SecretItem>& item = items.front();
  // The secret has to be loaded before secret_item_get_secret can hand out a value; the returned
  // value is a new reference, released below.
  ASSERT_TRUE(secret_item_load_secret_sync(item.get(), nullptr, nullptr));
  SecretValue* v = secret_item_get_secret(item.get());
  EXPECT_STREQ(secret_value_get_content_type(v), "text/plain");
  secret_value_unref(v);
  // get_attributes returns a new table reference, released after the lookups.
  GHashTable* attrs = secret_item_get_attributes(item.get());
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attrs, "account")), "round-trip");
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attrs, "service")),
               "com.vantor.docs.secure-storage");
  g_hash_table_unref(attrs);
  // Secrets cross the bus encrypted.
  EXPECT_STREQ(secret_service_get_session_algorithms(service().get()),
               "dh-ietf1024-sha256-aes128-cbc-pkcs7");
  // Successful operations write nothing to the diagnostics log.
  EXPECT_THAT(log_text(), IsEmpty());
}

TEST_F(SecureStoreService, KeysAreTakenExactly) {
  // Keys differing only by case, a leading or trailing space, or a non-ASCII letter; every key is
  // written before any is read, so two keys sharing one item would show a later value under an
  // earlier key.
  const std::vector<std::string> keys = {"auth-session", "Auth-Session", " auth-session", "auth-session ",
                                         "\xC3\xA4i-secrets"};
  for (const auto& k : keys) ASSERT_TRUE(secure_store_set(store, k, "value of [" + k + "]").ok()) << k;
  for (const auto& k : keys) {
    auto got = secure_store_get(store, k);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, Json("value of [" + k + "]"));
  }
}

// An absent key gives null from get and delete and false from compare-and-delete, and logs
// nothing.
TEST_F(SecureStoreService, MissingEntriesAreNotErrors) {
  auto got = secure_store_get(store, "never-written");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, Json(nullptr));
  auto del = secure_store_delete(store, "never-written");
  ASSERT_TRUE(del.ok()) << del.error();
  EXPECT_EQ(*del, Json(nullptr));
  auto cas = secure_store_delete_if_value_matches(store, "never-written", "x");
  ASSERT_TRUE(cas.ok()) << cas.error();
  EXPECT_EQ(*cas, Json(false));
  EXPECT_THAT(log_text(), IsEmpty());
}

TEST_F(SecureStoreService, DeleteRemovesTheItem) {
  ASSERT_TRUE(secure_store_set(store, "trusted-device", "tok").ok());
  auto del = secure_store_delete(store, "trusted-device");
  ASSERT_TRUE(del.ok()) << del.error();
  // Checked against the service itself, not only through the store's own get.
  EXPECT_THAT(find_items("trusted-device"), IsEmpty());
  EXPECT_EQ(*secure_store_get(store, "trusted-device"), Json(nullptr));
}

TEST_F(SecureStoreService, CompareAndDeleteRemovesOnlyTheExpectedValue) {
  // Length 21 keeps the NUL at index 15; the mismatches below are a 10-byte prefix, v plus "x",
  // and v with that NUL replaced by 'D', which a comparison that stopped at a NUL would take as
  // equal.
  const std::string v = std::string("{\"session\":\"abc\0def\"}", 21);
  ASSERT_TRUE(secure_store_set(store, "auth-session", v).ok());
  for (const std::string& other : {v.substr(0, 10), v + "x", std::string(v).replace(15, 1, "D")}) {
    auto r = secure_store_delete_if_value_matches(store, "auth-session", other);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Json(false));
    EXPECT_EQ(*secure_store_get(store, "auth-session"), Json(v));
  }
  auto r = secure_store_delete_if_value_matches(store, "auth-session", v);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Json(true));
  EXPECT_THAT(find_items("auth-session"), IsEmpty());
}

TEST_F(SecureStoreService, SecretsThatAreNotTextAreReported) {
  // gnome-keyring keeps no content type (it answers text/plain for every secret),
  // so only the bytes can make a secret non-text here.
  create_raw_item("bad-utf8", "ab\xFF\xFE", "application/octet-stream");
  // Six bytes: "ab", the first two bytes of a three-byte UTF-8 sequence, a NUL, then "c".
  create_raw_item("cut-sequence", std::string("ab\xE2\x82\0c", 6), "text/plain");
  for (const char* key : {"bad-utf8", "cut-sequence"}) {
    SCOPED_TRACE(key);
    auto got = secure_store_get(store, key);
    // Both reads fail with the same message, and compare-and-delete fails too rather than
    // answering false.
    EXPECT_EQ(error_of(got), "Data is not UTF-8 encoded");
    auto cas = secure_store_delete_if_value_matches(store, key, "x");
    EXPECT_EQ(error_of(cas), "Data is not UTF-8 encoded");
    // The failed compare left the unreadable item in place.
    EXPECT_EQ(find_items(key).size(), 1u);
    // A text write replaces the unreadable secret.
    EXPECT_TRUE(secure_store_set(store, key, "text").ok());
    EXPECT_EQ(*secure_store_get(store, key), Json("text"));
  }
  // One message per failed operation, naming the key but never the secret.
  EXPECT_EQ(logged_messages(), (std::vector<std::string>{
                                   "Failed to read secure-store key bad-utf8",
                                   "Failed to compare secure-store key bad-utf8 before deletion",
                                   "Failed to read secure-store key cut-sequence",
                                   "Failed to compare secure-store key cut-sequence before deletion"}));
}

TEST_F(SecureStoreService, SeveralMatchingItemsAreReportedNotGuessed) {
  // Two items for one account, which the store never creates itself.
  create_raw_item("ai-secrets", "one", "text/plain");
  create_raw_item("ai-secrets", "two", "text/plain");
  // The message counts the matches and then lists their object paths in the login collection.
  const std::string prefix = "Entry is matched by 2 credentials: /org/freedesktop/secrets/collection/login/";
  EXPECT_THAT(error_of(secure_store_get(store, "ai-secrets")), StartsWith(prefix));
  EXPECT_THAT(error_of(secure_store_set(store, "ai-secrets", "three")), StartsWith(prefix));
  EXPECT_THAT(error_of(secure_store_delete(store, "ai-secrets")), StartsWith(prefix));
  EXPECT_THAT(error_of(secure_store_delete_if_value_matches(store, "ai-secrets", "one")),
              StartsWith(prefix));
  // No operation picked one of the two items, the refused set included.
  EXPECT_EQ(find_items("ai-secrets").size(), 2u);
  EXPECT_EQ(logged_messages(), (std::vector<std::string>{
                                   "Failed to read secure-store key ai-secrets",
                                   "Failed to write secure-store key ai-secrets",
                                   "Failed to delete secure-store key ai-secrets",
                                   "Failed to compare secure-store key ai-secrets before deletion"}));
  // The value of the refused write does not reach the log.
  EXPECT_THAT(log_text(), Not(HasSubstr("three")));
  // Cleanup has to go around the store, since the store refuses to act on either item.
  delete_items("ai-secrets");
}

TEST_F(SecureStoreService, AKeyTheBusCannotCarryIsRefusedUpFront) {
  // A three-byte key with an embedded NUL; like "\xFF" below, it is refused with no bus call and
  // nothing logged.
  const std::string key("a\0b", 3);
  EXPECT_EQ(error_of(secure_store_get(store, key)), "Attribute account is invalid: contains a NUL character");
  EXPECT_EQ(error_of(secure_store_set(store, key, "v")), "Attribute account is invalid: contains a NUL character");
  EXPECT_EQ(error_of(secure_store_get(store, "\xFF")), "Attribute account is invalid: not valid UTF-8");
  EXPECT_THAT(log_text(), IsEmpty());
}

// Unlocks the login keyring with its password through gnome-keyring's own
// interface, as a desktop session does at log-in, so no prompt is involved.
bool unlock_login_keyring() {
  auto svc = service();
  const char* password = std::getenv("VANTOR_TEST_KEYRING_PASSWORD");
  // Length -1 makes libsecret take the password as a NUL-terminated string.
  SecretValue* value = secret_value_new(password, -1, "text/plain");
  // Encodes the value for the session opened by service(), in the (oayays) form the call below
  // expects.
  GVariant* secret = secret_service_encode_dbus_secret(svc.get(), value);
  secret_value_unref(value);
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(svc.get())), "org.freedesktop.secrets",
      "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
      "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
  // Reported as a non-fatal failure; the false result lets the caller's ASSERT stop the test.
  if (!reply) {
    ADD_FAILURE() << e->message;
    g_error_free(e);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// After the login collection is locked, all five operations fail without an unlock prompt, each
// logs once, and after unlocking the old value is intact and no new item appeared.
TEST_F(SecureStoreService, ALockedKeyringIsReportedWithoutPrompting) {
  ASSERT_TRUE(secure_store_set(store, "auth-session", "kept").ok());
  auto collection = login_collection();
  // The list only borrows the collection pointer; g_list_free frees the cells while the GPtr keeps
  // the reference.
  GList* objects = g_list_append(nullptr, collection.get());
  GError* e = nullptr;
  int locked = secret_service_lock_sync(service().get(), objects, nullptr, nullptr, &e);
  g_list_free(objects);
  // The service reports how many objects it locked; one is expected.
  ASSERT_EQ(locked, 1) << (e ? e->message : "");

  const std::string text = "Couldn't access platform secure storage: ";
  EXPECT_THAT(error_of(secure_store_get(store, "auth-session")), StartsWith(text));
  EXPECT_THAT(error_of(secure_store_set(store, "auth-session", "new")), StartsWith(text));
  // A key with no item yet fails too, so creating an item also needs the unlocked collection.
  EXPECT_THAT(error_of(secure_store_set(store, "brand-new", "new")), StartsWith(text));
  EXPECT_THAT(error_of(secure_store_delete(store, "auth-session")), StartsWith(text));
  EXPECT_THAT(error_of(secure_store_delete_if_value_matches(store, "auth-session", "kept")),
              StartsWith(text));
  EXPECT_EQ(logged_messages().size(), 5u);

  ASSERT_TRUE(unlock_login_keyring());
  EXPECT_EQ(*secure_store_get(store, "auth-session"), Json("kept"));
  // The refused write to a new key created nothing.
  EXPECT_THAT(find_items("brand-new"), IsEmpty());
}

TEST_F(SecureStoreService, SupportProbeSucceedsAndLeavesNoProbeEntry) {
  // After the probe returns, every item of the store's service is checked, whatever its account,
  // for one left behind by the probe.
  EXPECT_TRUE(secure_store_supported());
  for (auto& item : find_items(std::nullopt)) {
    GHashTable* attrs = secret_item_get_attributes(item.get());
    std::string account = static_cast<const char*>(g_hash_table_lookup(attrs, "account"));
    g_hash_table_unref(attrs);
    EXPECT_THAT(account, Not(StartsWith("vantor-secure-store-probe-")));
  }
  EXPECT_THAT(log_text(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Child processes.

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Owns a child process and our ends of its stdin and stdout pipes; the user-declared move
// constructor makes it movable but not copyable.
struct Child {
  pid_t pid = -1;
  fw::Fd in, out;  // the child's stdin (write end) and stdout (read end)

  Child() = default;
  // The moved-from object gets pid -1, so its destructor does not kill the child when a vector
  // relocates its elements.
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)), in(std::move(o.in)), out(std::move(o.out)) {}

  // env_changes sets a variable to a value, or removes it when the value is nullopt. Every string
  // and pointer array is built before fork, so the child only calls dup2, execve and _exit. execve
  // does no PATH search, so args[0] must be a full path.
  static Child spawn(std::vector<std::string> args, const std::map<std::string, std::optional<std::string>>& env_changes = {}) {
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps these pipe ends out of programs started later; dup2 gives the copies on fds
    // 0 and 1 no such flag, so they survive the exec.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      // Each entry is split at its first '=', so values that contain '=' stay whole.
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env_changes) {
      if (v) env[k] = *v; else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // In the child, exit code 127 means execve failed.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The parent has already closed the child's pipe ends, so reads see EOF once the child and its
    // descendants close stdout.
    Child c;
    c.pid = pid;
    c.in.reset(in_pipe[1]);
    c.out.reset(out_pipe[0]);
    return c;
  }

  // One line of the child's output, or "<timeout>" / "<eof>".
  std::string read_line(int timeout_ms = 30000) {
    std::string line;
    char ch;
    while (true) {
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return "<timeout>";
      if (::read(out.get(), &ch, 1) != 1) return line.empty() ? "<eof>" : line;
      if (ch == '\n') return line;
      line += ch;
    }
  }

  // Line and newline are sent in one write; the (void)! silences the unused-result warning.
  void write_line(const std::string& s) { (void)!::write(in.get(), (s + "\n").data(), s.size() + 1); }

  // Returns the exit code, or 128 plus the signal number for a killed child, as shells do; -1 if
  // waitpid fails. On success pid is cleared, so the destructor leaves the process alone.
  int wait() {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // A child still running when its Child is destroyed is killed and reaped.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Each child mutates the shared key, its own keys, and a counter that it bumps
// by reading and writing it inside one guard. Without the locks, read-backs
// would see the other's writes and increments would be lost.
TEST_F(SecureStoreService, TwoProcessesMutatingAtOnceLoseNothing) {
  // Expected results: the counter reaches 2 × 25 = 50, and the trace holds 2 lines per guarded
  // span × 25 rounds × 2 children = 100 lines.
  constexpr int kRounds = 25;
  auto trace = tmp.path() / "trace";
  std::vector<Child> children;
  for (const char* tag : {"A", "B"}) {
    children.push_back(Child::spawn({self_exe(), "--helper", "contend", tag, std::to_string(kRounds), trace.string()}));
  }
  // Both children exist before either reads "go", so their rounds overlap.
  for (auto& c : children) c.write_line("go");
  for (auto& c : children) EXPECT_EQ(c.wait(), 0);

  EXPECT_EQ(*secure_store_get(store, "counter"), Json(std::to_string(2 * kRounds)));
  for (const char* tag : {"A", "B"}) {
    for (int i = 0; i < kRounds; ++i) {
      std::string key = std::string("own-") + tag + "-" + std::to_string(i);
      EXPECT_EQ(*secure_store_get(store, key), Json("value " + key)) << key;
    }
  }
  // Guarded spans nest: every begin is followed by the end of the same process.
  std::istringstream in(test::read_file(trace));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // An extra or missing line means a guarded span was cut short or was entered twice.
  ASSERT_EQ(lines.size(), 4u * kRounds);
  int switches = 0;
  // Lines are checked in pairs: each begin at an even index must be followed by the end line of
  // the same tag.
  for (size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_EQ(lines[i].substr(0, 6), "begin ") << i;
    EXPECT_EQ(lines[i + 1], "end " + lines[i].substr(6)) << i;
    // Counts changes of tag between consecutive spans; strictly sequential runs give exactly 1.
    if (i > 0 && lines[i] != lines[i - 2]) ++switches;
  }
  // Both ran at once rather than one after the other.
  EXPECT_GT(switches, 1);
}


// A connection of our own to the private bus at `address`.
GPtr<GDBusConnection> connect_bus(const std::string& address) {
  GError* e = nullptr;
  // As a message-bus client the connection registers with the bus daemon, which calls such as
  // GetConnectionUnixProcessID need.
  GPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e));
  if (!bus) {
    ADD_FAILURE() << e->message;
    g_error_free(e);
  }
  return bus;
}

// The process id of the owner of the Secret Service name, or 0 when it has none.
pid_t secret_service_owner(GDBusConnection* bus) {
  // The bus daemon answers with the process id of the name's owner, or with an error when nobody
  // owns the name; the error is not kept.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Within a minute: daemons start slowly on a loaded machine.
template <class Pred>
bool eventually(Pred done) {
  // 1200 tries, 50 ms apart, give 60 seconds.
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    ::usleep(50000);
  }
  return false;
}

// A daemon that detached from us, ended by its id.
struct KillOnExit {
  // Only signalled, never reaped: the daemon is not our child.
  pid_t pid = 0;
  ~KillOnExit() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
};

// Writes a config for a session bus listening on the given address that allows every send,
// eavesdrop and name ownership; no service activation is configured, so nothing starts a Secret
// Service on demand.
std::string write_bus_config(const std::filesystem::path& dir, const std::string& address) {
  auto p = dir / "bus.conf";
  test::write_file(p, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>" + address + "</listen>\n"
                      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  return p.string();
}

// One process lives through: no bus, a bus without a Secret Service, a service
// starting, and that service restarting. The probe answers false until a
// service runs, and the store keeps working across the restart.
TEST_F(SecureStoreService, TheSameProcessReachesAServiceThatStartsOrRestartsLater) {
  // The app gets this address before any daemon listens on it.
  const std::string address = "unix:path=" + (tmp.path() / "bus").string();
  // One app process serves the whole test, so each answer shows the same process recovering.
  Child app = Child::spawn({self_exe(), "--helper", "session"}, {{"DBUS_SESSION_BUS_ADDRESS", address}});
  auto ask = [&](const std::string& request) {
    app.write_line(request);
    return app.read_line();
  };
  EXPECT_EQ(ask("probe"), "false");  // no bus at all

  // A bus that cannot start a Secret Service on demand.
  Child bus_daemon = Child::spawn({"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
                                   "--config-file=" + write_bus_config(tmp.path(), address)});
  // The daemon prints its address once it is listening, so this read also waits for the bus to be
  // up.
  ASSERT_THAT(bus_daemon.read_line(), StartsWith("unix:path="));
  EXPECT_EQ(ask("probe"), "false");

  auto home = tmp.path() / "home";
  std::filesystem::create_directories(home / "run");
  // Owner-only permissions, as the XDG base directory rules ask of a runtime directory.
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  auto bus = connect_bus(address);
  ASSERT_TRUE(bus);
  // Starts gnome-keyring against the private bus with its own home; the password line goes to
  // --unlock on stdin, and closing stdin ends that input.
  auto start_keyring = [&] {
    Child keyring = Child::spawn({"/usr/bin/gnome-keyring-daemon", "--unlock", "--components=secrets"},
                                 {{"DBUS_SESSION_BUS_ADDRESS", address},
                                  {"HOME", home.string()},
                                  {"XDG_DATA_HOME", (home / "data").string()},
                                  {"XDG_RUNTIME_DIR", (home / "run").string()}});
    keyring.write_line("another-test-password");
    keyring.in.reset();
    EXPECT_EQ(keyring.wait(), 0);  // it forks its daemon and returns
    pid_t pid = 0;
    // The launcher's exit does not mean the daemon owns the name yet, so this polls, and the pid
    // returned is the owner's.
    EXPECT_TRUE(eventually([&] { return (pid = secret_service_owner(bus.get())) > 0; }));
    return pid;
  };

  // first ends the daemon with SIGTERM if the test stops early.
  KillOnExit first{start_keyring()};
  ASSERT_GT(first.pid, 0);
  EXPECT_EQ(ask("probe"), "true");
  EXPECT_EQ(ask("set first"), "ok");

  ::kill(std::exchange(first.pid, 0), SIGTERM);
  // The second daemon starts only after the first released the name, so the owner found next is
  // the second one.
  ASSERT_TRUE(eventually([&] { return secret_service_owner(bus.get()) == 0; }));
  KillOnExit second{start_keyring()};
  ASSERT_GT(second.pid, 0);
  // The same app process succeeds against the restarted service.
  EXPECT_EQ(ask("set second"), "ok");
  // get prints the JSON dump, so the string comes back quoted.
  EXPECT_EQ(ask("get"), "\"second\"");
  EXPECT_EQ(ask("probe"), "true");

  // Closing the app's stdin ends its request loop, and it exits 0.
  app.in.reset();
  EXPECT_EQ(app.wait(), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Helper modes of this program, started by the tests above.

int helper_contend(const std::string& tag, int rounds, const std::string& trace) {
  // Each child waits here for the parent's "go" line before touching the store.
  std::string line;
  std::getline(std::cin, line);  // start together
  SecretBackend& store = system_secret_backend();
  // Each failure is printed on stderr and exits 1, which the parent sees through Child::wait.
  auto fail = [&](const std::string& what) {
    std::cerr << "helper " << tag << ": " << what << "\n";
    return 1;
  };
  for (int i = 0; i < rounds; ++i) {
    std::string mine = tag + "-" + std::to_string(i);
    // The writes to "shared" and to the child's own keys are made without taking the mutation
    // guard.
    if (auto r = secure_store_set(store, "shared", mine); !r.ok()) return fail(r.error());
    std::string own = "own-" + mine;
    if (auto r = secure_store_set(store, own, "value " + own); !r.ok()) return fail(r.error());
    {
      // The guard object lives until the closing brace, so the end trace line is written while it
      // still exists.
      auto guard = lock_secure_store_mutation();
      if (!guard.ok()) return fail(guard.error());
      // The trace is opened in append mode and closed for each line, so each line is on disk
      // before the next step.
      std::ofstream(trace, std::ios::app) << "begin " << tag << "\n";
      auto entry = secure_store_entry(store, "counter");
      if (!entry.ok()) return fail(entry.error());
      auto got = (*entry)->get();
      if (!got.ok()) return fail(got.error());
      // A missing counter counts as 0; the first increment writes "1".
      int n = *got ? std::stoi(**got) : 0;
      if (auto s = (*entry)->set(std::to_string(n + 1)); !s.ok()) return fail(s.error());
      std::ofstream(trace, std::ios::app) << "end " << tag << "\n";
    }
    // This value is never stored, so "shared" is compared but never deleted.
    if (auto r = secure_store_delete_if_value_matches(store, "shared", "no such value"); !r.ok()) {
      return fail(r.error());
    }
  }
  return 0;
}

// A long-lived process of the application: one answer line per request line
// ("probe", "set VALUE", "get").
int helper_session() {
  SecretBackend& store = system_secret_backend();
  // Each answer is flushed with std::endl, so the parent's read_line sees it at once; EOF ends the
  // loop with 0.
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "probe") {
      std::cout << (secure_store_supported() ? "true" : "false") << std::endl;
    } else if (line.rfind("set ", 0) == 0) {
      auto r = secure_store_set(store, "session-key", line.substr(4));
      std::cout << (r.ok() ? "ok" : r.error()) << std::endl;
    } else if (line == "get") {
      auto r = secure_store_get(store, "session-key");
      std::cout << (r.ok() ? r->dump() : r.error()) << std::endl;
    } else {
      // An unknown request ends the process with 2.
      return 2;
    }
  }
  return 0;
}

}  // namespace vantor

int main(int argc, char** argv) {
  using std::string_view;
  // Helper modes are handled before anything else, so they neither re-exec nor run tests;
  // "contend" needs exactly six arguments.
  if (argc >= 3 && string_view(argv[1]) == "--helper") {
    if (string_view(argv[2]) == "contend" && argc == 6) {
      return vantor::helper_contend(argv[3], std::atoi(argv[4]), argv[5]);
    }
    if (string_view(argv[2]) == "session") return vantor::helper_session();
    std::cerr << "unknown helper\n";
    return 2;
  }
  bool listing = false;
  // Test listing needs no keyring, so it runs without the re-exec.
  for (int i = 1; i < argc; ++i) listing |= string_view(argv[i]).rfind("--gtest_list_tests", 0) == 0;
  if (!listing && std::getenv("VANTOR_TEST_KEYRING_PASSWORD") == nullptr) {
    // Not inside a private keyring yet (a desktop's own bus does not count).
    std::string script = VANTOR_SOURCE_DIR "/scripts/with-test-keyring.sh";
    // The script gets this program's path followed by the original arguments.
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> args = {const_cast<char*>("/bin/sh"), script.data(), exe.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv("/bin/sh", args.data());
    // execv returns only on failure.
    std::perror("exec with-test-keyring.sh");
    return 127;
  }
  ::testing::InitGoogleTest(&argc, argv);
  // Reached only inside the private keyring, or when only listing tests.
  return RUN_ALL_TESTS();
}
