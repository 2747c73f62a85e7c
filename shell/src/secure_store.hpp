#pragma once
// Secure store: one Secret Service item per key, with mutations serialised
// across threads and processes, a write that is read back before it counts, and
// a compare-and-delete under one guard.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/fd.hpp"
#include "framework/result.hpp"

namespace vantor {

inline constexpr std::string_view kSecureStoreService = "com.vantor.docs.secure-storage";
inline constexpr std::string_view kSecureStoreLockFile = "secure-store-mutation.lock";
inline constexpr std::string_view kSecureStoreNoEntry = "No matching entry found in secure storage";

// One entry of the store (service + account). Failures carry the store's full text.
class SecretEntry {
 public:
  virtual ~SecretEntry() = default;
  // Creates the entry or replaces its secret.
  virtual fw::Status set(std::string_view secret) = 0;
  // The secret, or nullopt when no entry exists.
  virtual fw::Result<std::optional<std::string>> get() = 0;
  // True when an entry was removed, false when none existed.
  virtual fw::Result<bool> remove() = 0;
};

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual fw::Result<std::unique_ptr<SecretEntry>> entry(std::string_view service,
                                                         std::string_view account) = 0;
};

// A stored secret as text: any content type, as long as the bytes are UTF-8 (NUL included).
fw::Result<std::string> secret_text(std::string_view secret, const char* content_type);

// The desktop's Secret Service, reached through libsecret. Each operation gives up after
// 5 s with a platform failure, prompts and a service that never answers included.
SecretBackend& system_secret_backend();

class SecureStoreMutationGuard;
// Blocks until both locks are held. The lock file lies in the app data directory.
fw::Result<SecureStoreMutationGuard> lock_secure_store_mutation();

// Both mutation locks: the process-wide mutex and an exclusive flock on the lock
// file. Released in reverse order when the guard goes away.
class SecureStoreMutationGuard {
 public:
  SecureStoreMutationGuard(SecureStoreMutationGuard&&) = default;
  SecureStoreMutationGuard& operator=(SecureStoreMutationGuard&&) = delete;
  ~SecureStoreMutationGuard();

 private:
  friend fw::Result<SecureStoreMutationGuard> lock_secure_store_mutation();
  SecureStoreMutationGuard(std::unique_lock<std::mutex> lock, fw::Fd fd);

  std::unique_lock<std::mutex> lock_;
  fw::Fd fd_;
  int exceptions_at_start_;
};

fw::Result<std::unique_ptr<SecretEntry>> secure_store_entry(SecretBackend& backend,
                                                            std::string_view key);

// The command logic on a given backend; the command bodies use the system one.
using Json = nlohmann::ordered_json;
fw::Result<Json> secure_store_get(SecretBackend& backend, const std::string& key);
fw::Result<Json> secure_store_set(SecretBackend& backend, const std::string& key,
                                  const std::string& value);
fw::Result<Json> secure_store_delete(SecretBackend& backend, const std::string& key);
fw::Result<Json> secure_store_delete_if_value_matches(SecretBackend& backend,
                                                      const std::string& key,
                                                      const std::string& expected_value);

// Writes, reads back and deletes a probe entry; sets `supported` on success only.
bool probe_secure_store(SecretBackend& backend, std::atomic<bool>& supported);

// The probe on the system store, cached for the process once it has succeeded.
bool secure_store_supported();

}  // namespace vantor
