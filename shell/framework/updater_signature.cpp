// The signature checks: before the download, that the signature is one of the
// configured key and names the announced release; after it, that it verifies over
// the package. Nothing is installed unless both pass.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "framework/minisign.hpp"
#include "framework/updater.hpp"
#include "framework/updater_parts.hpp"

namespace vantor::fw::updater {
namespace {

using detail::errno_text;

// A read-only view of the sealed copy.
class Mapping {
 public:
  static Result<Mapping> of(const SealedPackage& package) {
    Mapping m;
    m.size_ = static_cast<size_t>(package.size());
    if (m.size_ == 0) return m;
    void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, package.fd(), 0);
    if (p == MAP_FAILED) return err(errno_text(errno));
    m.data_ = static_cast<const uint8_t*>(p);
    return m;
  }
  Mapping(Mapping&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  Mapping() = default;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

std::vector<std::string_view> trusted_comment_versions(std::string_view comment) {
  constexpr std::string_view kVersionWord = "version:";
  std::vector<std::string_view> versions;
  while (!comment.empty()) {
    const size_t end = comment.find_first_of(" \t");
    const std::string_view word = comment.substr(0, end);
    if (word.starts_with(kVersionWord)) versions.push_back(word.substr(kVersionWord.size()));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return versions;
}

Status check_signature_before_download(const UpdaterState& s, const std::string& signature_base64,
                                       const SemVer& announced) {
  auto key = minisign::decode_public_key(s.pubkey);
  if (!key) return std::move(key).take_error();
  auto sig = minisign::decode_signature(signature_base64);
  if (!sig) return std::move(sig).take_error();
  if (auto st = minisign::check_key_id(*key, *sig); !st) return st;
  // An AppImage carries no version of its own: the signed comment ties it to a release.
  if (s.bundle_kind == BundleKind::AppImage) {
    for (std::string_view named : trusted_comment_versions(sig->trusted_comment)) {
      SemVer version;
      if (!context::parse_semver(named, version) || context::compare_semver_with_build(version, announced) != 0) {
        return err("The update signature names version " + std::string(named) + ", not the announced " +
                   context::to_string(announced) + ".");
      }
    }
  }
  return {};
}

Status verify_package(const std::string& pubkey_base64, const std::string& signature_base64,
                      const SealedPackage& package) {
  auto key = minisign::decode_public_key(pubkey_base64);
  if (!key) return std::move(key).take_error();
  auto sig = minisign::decode_signature(signature_base64);
  if (!sig) return std::move(sig).take_error();
  auto map = Mapping::of(package);
  if (!map) return std::move(map).take_error();
  return minisign::verify(*key, *sig, map->bytes());
}

}  // namespace vantor::fw::updater
