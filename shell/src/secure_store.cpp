/*
 * Keeps short text secrets per key in the desktop keyring through the Secret Service, and
 * serialises writes across threads and processes. The commands get a LibsecretEntry from the
 * backend, which first rejects service and account strings that D-Bus cannot carry. Each entry
 * operation runs inside with_service, which bounds all of its calls with one Deadline and retries
 * once on a fresh connection when the daemon has gone. Mutating commands first take a process
 * mutex and an exclusive flock on a lock file. A guard left by an exception poisons that lock for
 * the rest of the process.
 */
#include "src/secure_store.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>
#include <vector>

#include "framework/paths.hpp"
#include "src/native_log.hpp"
#include "src/utf8_text.hpp"

namespace vantor {

// ---------------------------------------------------------------------------
// The Secret Service through libsecret. Every call is synchronous; libsecret
// negotiates an encrypted session for the secrets it transfers. Nothing here
// ever unlocks a collection or shows a prompt: a locked keyring is reported.
namespace {

// Deleters that let smart pointers release GObject references, secret values and GErrors on every
// return path.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Items carry service and account; the schema name is written but never matched,
// so an entry is found by those two attributes alone.
const SecretSchema* store_schema() {
  // Built once on first use; value-initialisation leaves the remaining attribute slots zeroed, and
  // a zeroed slot ends libsecret's attribute list.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.vantor.docs.SecureStorage";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

fw::Error platform_failure(std::string_view detail) {
  return fw::err("Platform secure storage failure: " + std::string(detail));
}

fw::Error no_access(std::string_view detail) {
  return fw::err("Couldn't access platform secure storage: " + std::string(detail));
}

// Locked collections and D-Bus access denials get the no-access wording. Every other GLib error is
// reported as a platform failure. Both carry the GError message as detail.
fw::Error from_gerror(const GError* e) {
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
    return no_access(e->message);
  }
  return platform_failure(e->message);
}

// The item went away between finding it and acting on it.
bool is_vanished(const GError* e) {
  // Missing object, unknown object and unknown method all count as the item having gone; get and
  // remove answer "no entry" for these instead of an error.
  return g_error_matches(e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}

// Every operation gives up after this long: the store's commands run on the event-loop
// thread, and a Secret Service that never answers, or waits on a keyring prompt nobody
// sees, would otherwise hold the whole window.
constexpr std::chrono::seconds kServiceBound{5};

// Cancels the operation's calls once the bound has passed. They run in libsecret's own
// loop, so the time is kept on a thread of its own.
class Deadline {
 public:
  // The timer thread starts in the constructor and is joined in the destructor, so a Deadline must
  // outlive every call that uses its cancellable.
  explicit Deadline(std::chrono::milliseconds bound) : timer_([this, bound] { watch(bound); }) {}
  // finished_ is set under the lock before notifying, so the watcher's predicate sees it; join
  // then waits for the watcher to return, which is at once unless it is already cancelling.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    wake_.notify_one();
    timer_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool expired() const {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  void watch(std::chrono::milliseconds bound) {
    {
      std::unique_lock lock(mutex_);
      // wait_for returns true when finished_ became true within the bound: the operation ended in
      // time and nothing is cancelled.
      if (wake_.wait_for(lock, bound, [this] { return finished_; })) return;
      // expired_ is set before cancelling, so when a cancelled call fails, take already sees the
      // deadline as expired and reports the timeout instead of a cancellation error.
      expired_ = true;
    }
    g_cancellable_cancel(cancellable_.get());
  }

  GPtr<GCancellable> cancellable_{g_cancellable_new()};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  bool expired_ = false;
  std::thread timer_;  // last: starts once the rest is there
};

// D-Bus strings are UTF-8 without NUL.
fw::Status check_attribute(std::string_view name, std::string_view value) {
  // NUL is tested separately because it is valid UTF-8 but cannot appear in a D-Bus string.
  if (value.find('\0') != std::string_view::npos) {
    return fw::err("Attribute " + std::string(name) + " is invalid: contains a NUL character");
  }
  if (!utf8::is_valid(value)) {
    return fw::err("Attribute " + std::string(name) + " is invalid: not valid UTF-8");
  }
  return {};
}

class LibsecretEntry final : public SecretEntry {
 public:
  LibsecretEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  // Overwrites the single matching item in place, or else creates a new item in the default
  // collection. When several items match, find_one fails and nothing is written.
  fw::Status set(std::string_view secret) override {
    return with_service([&](SecretService* svc) -> fw::Status {
      auto found = find_one(svc);
      if (!found) return std::move(found).take_error();
      // The secret is stored with its exact byte length, so embedded NUL bytes are kept.
      ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
      GError* raw = nullptr;
      if (*found) {
        SecretItem* item = (*found)->get();
        if (secret_item_get_locked(item)) return no_access("the collection holding the entry is locked");
        if (!secret_item_set_secret_sync(item, value.get(), cancellable(), &raw)) return take(raw);
        return {};
      }
      GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
          svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable(), &raw));
      // The error is checked through raw and not through the returned pointer, because a missing
      // default alias gives a null collection without an error, handled just below.
      if (raw) return take(raw);
      auto attrs = attributes();
      std::string label = "Vantor secure storage: " + account_;
      if (!collection) {
        // No default collection yet: the service creates one.
        if (!secret_service_store_sync(svc, store_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), value.get(), cancellable(), &raw)) {
          return take(raw);
        }
        return {};
      }
      if (secret_collection_get_locked(collection.get())) {
        return no_access("the default collection is locked");
      }
      // SECRET_ITEM_CREATE_REPLACE lets the service replace an item with the same attributes
      // instead of adding a second one, which find_one would later reject as a duplicate.
      GPtr<SecretItem> created(secret_item_create_sync(collection.get(), store_schema(), attrs.get(),
                                                       label.c_str(), value.get(),
                                                       SECRET_ITEM_CREATE_REPLACE, cancellable(), &raw));
      if (!created) return take(raw);
      return {};
    });
  }

  // Answers an empty optional when no item matches or when the item vanished while loading. A
  // locked item is an error and is never unlocked.
  fw::Result<std::optional<std::string>> get() override {
    using Answer = fw::Result<std::optional<std::string>>;
    return with_service([&](SecretService* svc) -> Answer {
      auto found = find_one(svc);
      if (!found) return std::move(found).take_error();
      if (!*found) return std::optional<std::string>();
      SecretItem* item = (*found)->get();
      if (secret_item_get_locked(item)) return no_access("the collection holding the entry is locked");
      GError* raw = nullptr;
      if (!secret_item_load_secret_sync(item, cancellable(), &raw)) {
        if (is_vanished(raw)) {
          g_error_free(raw);
          return std::optional<std::string>();
        }
        return take(raw);
      }
      // The value is owned by ValuePtr. Null here means the load succeeded but left no value,
      // which is reported as a platform failure.
      ValuePtr value(secret_item_get_secret(item));
      if (!value) return platform_failure("the service returned no secret");
      gsize len = 0;
      const gchar* data = secret_value_get(value.get(), &len);
      // The bytes must be valid UTF-8, checked by secret_text; the stored content type is ignored.
      auto text = secret_text(std::string_view(data, len), secret_value_get_content_type(value.get()));
      if (!text) return std::move(text).take_error();
      return std::optional<std::string>(std::move(*text));
    });
  }

  // Answers whether an item was deleted. It answers false when nothing matched or the item
  // vanished before the delete, so deleting twice is not an error.
  fw::Result<bool> remove() override {
    return with_service([&](SecretService* svc) -> fw::Result<bool> {
      auto found = find_one(svc);
      if (!found) return std::move(found).take_error();
      if (!*found) return false;
      SecretItem* item = (*found)->get();
      if (secret_item_get_locked(item)) return no_access("the collection holding the entry is locked");
      GError* raw = nullptr;
      if (!secret_item_delete_sync(item, cancellable(), &raw)) {
        if (is_vanished(raw)) {
          g_error_free(raw);
          return false;
        }
        return take(raw);
      }
      return true;
    });
  }

 private:
  // libsecret keeps one connection to the service per process and addresses the
  // daemon it first met. When that daemon has gone (a restarted keyring), the
  // connection is dropped and the operation runs once more on a fresh one.
  // The one bound covers every call of the operation, the second attempt included.
  template <class Op>
  auto with_service(Op op) -> decltype(op(nullptr)) {
    // One Deadline covers the whole operation and is published through deadline_ so cancellable()
    // and take() can reach it. forget is declared after it and destroyed first, so the pointer is
    // cleared on every return path before the Deadline ends.
    Deadline deadline(kServiceBound);
    deadline_ = &deadline;
    struct Forget {
      const Deadline*& d;
      ~Forget() { d = nullptr; }
    } forget{deadline_};
    // At most two attempts, and the second only when the first failed and take marked the daemon
    // stale. For example, a keyring restarted since the connection was made answers
    // SERVICE_UNKNOWN, stale_ is set, the connection is dropped, and the loop runs once more.
    for (int attempt = 0;; ++attempt) {
      stale_ = false;
      GError* raw = nullptr;
      GPtr<SecretService> svc(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable(), &raw));
      if (!svc) return take(raw);
      auto result = op(svc.get());
      if (result.ok() || !stale_ || attempt > 0) return result;
      svc.reset();
      // Drops libsecret's shared connection so that the next secret_service_get_sync opens a new
      // one; this operation's reference is released before that.
      secret_service_disconnect();
    }
  }

  // Null outside an operation, so calls made then cannot be cancelled by any deadline.
  GCancellable* cancellable() const { return deadline_ != nullptr ? deadline_->cancellable() : nullptr; }

  // Owns and frees raw on every path. An expired deadline takes precedence over the error's own
  // text. A null error still gives a message. Only SERVICE_UNKNOWN and NAME_HAS_NO_OWNER mark the
  // daemon stale, and that flag is what lets with_service retry.
  fw::Error take(GError* raw) {
    ErrorPtr e(raw);
    if (deadline_ != nullptr && deadline_->expired()) {
      return platform_failure("the Secret Service did not answer within " +
                              std::to_string(kServiceBound.count()) + " seconds");
    }
    if (!e) return platform_failure("unknown error");
    if (g_error_matches(e.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(e.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      stale_ = true;
    }
    return from_gerror(e.get());
  }

  struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
  };
  // Only service and account go into the table, the two attributes the schema matches on; a new
  // table is built for each call.
  std::unique_ptr<GHashTable, HashTableUnref> attributes() const {
    return std::unique_ptr<GHashTable, HashTableUnref>(secret_attributes_build(
        store_schema(), "service", service_.c_str(), "account", account_.c_str(), nullptr));
  }

  // The one item with this service and account, none, or an error when several match.
  fw::Result<std::optional<GPtr<SecretItem>>> find_one(SecretService* svc) {
    auto attrs = attributes();
    GError* raw = nullptr;
    // SECRET_SEARCH_ALL returns every match and not just the first, so duplicates can be detected.
    // Without an unlock flag, locked items come back locked and are checked by the callers.
    GList* list = secret_service_search_sync(svc, store_schema(), attrs.get(), SECRET_SEARCH_ALL,
                                             cancellable(), &raw);
    if (raw) {
      // The list is freed together with any items it holds even when the search failed.
      g_list_free_full(list, g_object_unref);
      return take(raw);
    }
    std::vector<GPtr<SecretItem>> items;
    // Each item's reference moves into a GPtr, so only the list cells are freed next.
    for (GList* l = list; l != nullptr; l = l->next) items.emplace_back(SECRET_ITEM(l->data));
    g_list_free(list);
    if (items.empty()) return std::optional<GPtr<SecretItem>>();
    // Several matches are reported with the count and each item's D-Bus object path separated by
    // commas, and no operation chooses between them.
    if (items.size() > 1) {
      std::string paths;
      for (const auto& item : items) {
        if (!paths.empty()) paths += ", ";
        paths += g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get()));
      }
      return fw::err("Entry is matched by " + std::to_string(items.size()) + " credentials: " + paths);
    }
    return std::optional<GPtr<SecretItem>>(std::move(items.front()));
  }

  std::string service_;
  std::string account_;
  bool stale_ = false;  // the last failure showed the service's daemon gone
  const Deadline* deadline_ = nullptr;  // the running operation's
};

class LibsecretBackend final : public SecretBackend {
 public:
  fw::Result<std::unique_ptr<SecretEntry>> entry(std::string_view service,
                                                 std::string_view account) override {
    // Both attributes are validated before an entry is made, so the entries made here carry only
    // strings D-Bus can send.
    if (auto s = check_attribute("service", service); !s) return std::move(s).take_error();
    if (auto s = check_attribute("account", account); !s) return std::move(s).take_error();
    return std::unique_ptr<SecretEntry>(
        std::make_unique<LibsecretEntry>(std::string(service), std::string(account)));
  }
};

}  // namespace

fw::Result<std::string> secret_text(std::string_view secret, const char* /*content_type*/) {
  // The content type is the writer's label, not a property of the bytes: text is text,
  // NUL bytes included.
  if (!utf8::is_valid(secret)) return fw::err("Data is not UTF-8 encoded");
  return std::string(secret);
}

// One backend for the whole process, made on first use.
SecretBackend& system_secret_backend() {
  static LibsecretBackend backend;
  return backend;
}

// ---------------------------------------------------------------------------
// Mutation lock.
namespace {

// Serialises mutations among this process's threads; the flock taken in lock_secure_store_mutation
// serialises them between processes.
std::mutex g_mutation_mutex;
// Set when a holder left by an exception; guarded by g_mutation_mutex.
bool g_mutation_poisoned = false;

}  // namespace

SecureStoreMutationGuard::SecureStoreMutationGuard(std::unique_lock<std::mutex> lock, fw::Fd fd)
    : lock_(std::move(lock)), fd_(std::move(fd)), exceptions_at_start_(std::uncaught_exceptions()) {}

SecureStoreMutationGuard::~SecureStoreMutationGuard() {
  // A moved-from guard owns no lock and releases nothing.
  if (!lock_.owns_lock()) return;  // moved from
  ::flock(fd_.get(), LOCK_UN);
  // An exception in flight that was not in flight when the guard was made means the holder left
  // mid-mutation. The flag is set while the mutex is still held, because the mutex guards it.
  if (std::uncaught_exceptions() > exceptions_at_start_) g_mutation_poisoned = true;
  lock_.unlock();
  fd_.reset();
}

fw::Result<SecureStoreMutationGuard> lock_secure_store_mutation() {
  // The mutex is taken first and kept through the flock, so threads of this process queue on the
  // mutex and only one of them at a time waits on the file.
  std::unique_lock lock(g_mutation_mutex);
  // Once poisoned, every later mutation in this process fails here; the flag is never cleared.
  if (g_mutation_poisoned) return fw::err("Secure-store mutation lock is unavailable.");
  auto dir = fw::app_data_dir();
  if (!dir) return fw::err("Could not resolve app data directory");
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fw::err(ec.message());
  // The lock file is created when missing and opened close-on-exec, so child processes do not
  // inherit the descriptor.
  fw::Fd fd(::open((*dir / kSecureStoreLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return fw::err(std::strerror(errno));
  // Blocks for as long as another process holds it.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    // A wait interrupted by a signal is retried; any other error fails the lock.
    if (errno != EINTR) return fw::err(std::strerror(errno));
  }
  return SecureStoreMutationGuard(std::move(lock), std::move(fd));
}

// ---------------------------------------------------------------------------
// Commands.
namespace {

void log_error(std::string_view message, std::string_view detail) {
  append_native_log("error", "secure-store", message, detail);
}

}  // namespace

fw::Result<std::unique_ptr<SecretEntry>> secure_store_entry(SecretBackend& backend,
                                                            std::string_view key) {
  return backend.entry(kSecureStoreService, key);
}

// Reads do not take the mutation lock. A missing entry answers JSON null; a read failure is logged
// with the key and returned.
fw::Result<Json> secure_store_get(SecretBackend& backend, const std::string& key) {
  auto entry = secure_store_entry(backend, key);
  if (!entry) return std::move(entry).take_error();
  auto got = (*entry)->get();
  if (!got) {
    log_error("Failed to read secure-store key " + key, got.error());
    return std::move(got).take_error();
  }
  if (!*got) return Json(nullptr);
  return Json(std::move(**got));
}

fw::Result<Json> secure_store_set(SecretBackend& backend, const std::string& key,
                                  const std::string& value) {
  // The guard is held across the write and the read-back, so no other mutation can change the
  // entry between them.
  auto guard = lock_secure_store_mutation();
  if (!guard) return std::move(guard).take_error();
  auto entry = secure_store_entry(backend, key);
  if (!entry) return std::move(entry).take_error();
  if (auto set = (*entry)->set(value); !set) {
    log_error("Failed to write secure-store key " + key, set.error());
    return std::move(set).take_error();
  }
  // Some stores accept a write they cannot give back; only a read proves it.
  auto back = (*entry)->get();
  // A failed read and a read that finds nothing are both reported as unreadable; the inner text is
  // the read's error or kSecureStoreNoEntry.
  if (!back || !*back) {
    std::string inner = back ? std::string(kSecureStoreNoEntry) : back.error();
    std::string text = "Secure-store write for " + key +
                       " reported success but the entry is unreadable (" + inner +
                       "). Most often this means the app signature changed since the entry was "
                       "created — common with ad-hoc-signed local builds.";
    log_error("Secure-store post-write read failed for " + key, text);
    return fw::err(std::move(text));
  }
  // The read-back succeeded but differs from what was written, so the write is reported as failed.
  if (**back != value) {
    std::string text = "Secure-store write for " + key +
                       " round-tripped a different value — the OS keychain accepted the write but "
                       "cannot return it back. If this is an ad-hoc-signed build, try a signed "
                       "bundle or use a per-session secret instead.";
    log_error("Secure-store round-trip mismatch for " + key, text);
    return fw::err(std::move(text));
  }
  return Json(nullptr);
}

fw::Result<Json> secure_store_delete(SecretBackend& backend, const std::string& key) {
  auto guard = lock_secure_store_mutation();
  if (!guard) return std::move(guard).take_error();
  auto entry = secure_store_entry(backend, key);
  if (!entry) return std::move(entry).take_error();
  if (auto removed = (*entry)->remove(); !removed) {
    log_error("Failed to delete secure-store key " + key, removed.error());
    return std::move(removed).take_error();
  }
  return Json(nullptr);
}

fw::Result<Json> secure_store_delete_if_value_matches(SecretBackend& backend,
                                                      const std::string& key,
                                                      const std::string& expected_value) {
  // Read and delete under one guard: no other mutation can come between them.
  auto guard = lock_secure_store_mutation();
  if (!guard) return std::move(guard).take_error();
  auto entry = secure_store_entry(backend, key);
  if (!entry) return std::move(entry).take_error();
  auto got = (*entry)->get();
  if (!got) {
    log_error("Failed to compare secure-store key " + key + " before deletion", got.error());
    return std::move(got).take_error();
  }
  // A missing entry or a different value answers false and nothing is deleted. On a match the
  // answer is remove's result, which is false if the item vanished in the meantime.
  if (!*got || **got != expected_value) return Json(false);
  auto removed = (*entry)->remove();
  if (!removed) {
    log_error("Failed to conditionally delete secure-store key " + key, removed.error());
    return std::move(removed).take_error();
  }
  return Json(*removed);
}

// Once a probe succeeds, supported caches true; a failed probe is not cached, so later calls probe
// again. Each probe writes a secret under an account name taken from the clock, reads it back and
// compares, then removes it whatever the outcome; the result of the remove is ignored.
bool probe_secure_store(SecretBackend& backend, std::atomic<bool>& supported) {
  if (supported.load(std::memory_order_acquire)) return true;
  std::string account = "vantor-secure-store-probe-" + std::to_string(now_ms());
  std::string secret = "probe-" + std::to_string(now_ms());
  auto entry = backend.entry(kSecureStoreService, account);
  if (!entry) return false;
  if (!(*entry)->set(secret)) return false;
  auto back = (*entry)->get();
  bool matched = back && *back && **back == secret;
  (void)(*entry)->remove();
  if (matched) supported.store(true, std::memory_order_release);
  return matched;
}

bool secure_store_supported() {
  // Shared by every caller, so after one successful probe later calls return without touching the
  // keyring.
  static std::atomic<bool> supported{false};
  return probe_secure_store(system_secret_backend(), supported);
}

}  // namespace vantor
