#include "src/folders/confined_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "src/folders/file_io.hpp"
#include "src/folders/path_text.hpp"
#include "src/folders/roots.hpp"

namespace vantor {
namespace fs = std::filesystem;

namespace {

constexpr int kStep = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

fw::Error system_error(int error) { return fw::err(errno_text(error)); }

// The lenient form the descriptors walk, and the one the roots judge when it differs.
struct LenientForms {
  fs::path acted;
  std::optional<fs::path> judged;  // nullopt: the acted form is judged
};

// With the final link kept, only the parent is resolved for the walk ("link/" included:
// the link is acted on, never what it leads to); the roots still judge where it leads.
LenientForms lenient_forms(const std::string& path, FinalLink final_link) {
  if (final_link == FinalLink::Keep) {
    const auto name = last_name(path);
    const auto parent = parent_of(path);
    if (name && parent) {
      LenientForms forms{canonicalize_lenient(parent->empty() ? fs::path(".") : *parent) / *name, {}};
      // Anything but a link there has the whole path's lenient form already.
      struct stat st {};
      if (::lstat(forms.acted.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        forms.judged = canonicalize_lenient(path);
      }
      return forms;
    }
  }
  return {canonicalize_lenient(path), {}};
}

// Opens the folder `name` below `dir`, making it when missing (without make, a missing
// folder answers a descriptor that is not open). `last` says whether it ends the chain
// being made, for the answer the system gives to a file in the way: "File exists" at
// the end, "Not a directory" before it.
fw::Result<fw::Fd> open_or_make_folder(int dir, const std::string& name, bool last, bool make = true) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    fw::Fd fd(::openat(dir, name.c_str(), kStep));
    if (fd.valid()) return fd;
    if (errno != ENOENT) break;
    if (!make) return fw::Fd();
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return system_error(errno);
  }
  if (errno == ENOENT || errno == EACCES || errno == ENAMETOOLONG) return system_error(errno);
  // Something other than a folder is in the way (a link included: none is followed).
  return system_error(last ? EEXIST : ENOTDIR);
}

// Opens the parent of the located path from its root, one folder at a time.
fw::Result<ConfinedPath> open_parent(const RootedPath& rooted, MissingFolders folders, bool names_folder) {
  ConfinedPath out;
  out.names_folder = names_folder;
  if (rooted.below.empty()) {
    // The root itself: its own name is all that holds it.
    const auto parent = parent_of(rooted.root);
    const auto name = last_name(rooted.root);
    if (!parent || !name) return system_error(EISDIR);
    out.parent.reset(::open(parent->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.parent.valid()) return system_error(errno);
    out.name = *name;
    if (folders == MissingFolders::MakeAll) {
      if (auto made = open_or_make_folder(out.parent.get(), out.name, true); !made) {
        return std::move(made).take_error();
      }
    }
    return out;
  }
  fw::Fd dir(::open(rooted.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return system_error(errno);
  const auto& below = rooted.below;
  const bool make_all = folders == MissingFolders::MakeAll;
  const bool later = folders == MissingFolders::MakeLater;
  for (size_t i = 0; i + 1 < below.size(); ++i) {
    if (!out.unmade.empty()) {
      out.unmade.push_back(below[i]);  // below a missing folder, every folder is missing
      continue;
    }
    if (folders != MissingFolders::Refuse) {
      auto next = open_or_make_folder(dir.get(), below[i], !make_all && i + 2 == below.size(), !later);
      if (!next) return std::move(next).take_error();
      if (!next->valid()) {
        out.unmade.push_back(below[i]);
        continue;
      }
      dir = std::move(*next);
      continue;
    }
    fw::Fd next(::openat(dir.get(), below[i].c_str(), kStep));
    if (!next.valid()) return system_error(errno);
    dir = std::move(next);
  }
  if (make_all) {
    if (auto made = open_or_make_folder(dir.get(), below.back(), true); !made) {
      return std::move(made).take_error();
    }
  }
  out.parent = std::move(dir);
  out.name = below.back();
  return out;
}

}  // namespace

fw::Result<fw::Fd> make_unmade_folders(const ConfinedPath& at) {
  fw::Fd dir;
  for (size_t i = 0; i < at.unmade.size(); ++i) {
    auto next = open_or_make_folder(dir.valid() ? dir.get() : at.parent.get(), at.unmade[i], i + 1 == at.unmade.size());
    if (!next) return std::move(next).take_error();
    dir = std::move(*next);
  }
  return dir;
}

bool names_a_folder(std::string_view text) {
  return text.ends_with('/') || text.ends_with("/.") || text.ends_with("/..") || text == "." ||
         text == "..";
}

Confined confine(const std::string& path, const std::vector<fs::path>& roots, Walk walk) {
  const LenientForms forms = lenient_forms(path, walk.final_link);
  auto rooted = locate_in_roots(forms.judged ? *forms.judged : forms.acted, roots);
  if (!rooted) return std::nullopt;
  if (forms.judged) {
    // A kept final link leading into a root from a name outside every root: it is not acted on.
    rooted = locate_in_roots(forms.acted, roots);
    if (!rooted) return fw::Result<ConfinedPath>(fw::err(std::string(kOutsideRoots)));
  }
  return open_parent(*rooted, walk.folders, names_a_folder(path));
}

}  // namespace vantor
