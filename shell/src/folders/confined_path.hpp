#pragma once
// A path inside an allowed root, held as descriptors. The path text is resolved
// once; from then on every step goes through a descriptor of the root and one
// directory at a time without following links, so a folder swapped for a link
// meanwhile is refused instead of leading outside.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/fd.hpp"
#include "framework/result.hpp"

namespace vantor {

struct ConfinedPath {
  fw::Fd parent;             // the directory holding the target, opened as a path only
  std::string name;          // the target's name in parent
  bool names_folder = false;  // the text ended in "/": the target must be a folder
  // With MissingFolders::MakeLater: the missing folders between parent (then the deepest
  // one that exists) and the target, outermost first; make_unmade_folders makes them.
  std::vector<std::string> unmade;
};

enum class FinalLink {
  Follow,  // act on what a final link leads to
  Keep,    // act on the final link itself
};
enum class MissingFolders {
  Refuse,       // a missing folder on the way answers its system error
  MakeParents,  // missing folders on the way are made, mode 0777 before the umask
  MakeAll,      // the same, and the target is made a folder too
  MakeLater,    // missing folders on the way are left in `unmade`, for the caller to make
};

// True when the text ends in "/", "/." or "/..": it names a folder.
bool names_a_folder(std::string_view path);

// What a command's walk does on the way and at its end.
struct Walk {
  FinalLink final_link = FinalLink::Follow;
  MissingFolders folders = MissingFolders::Refuse;
};

// The page's path text turned into the handle a command acts on, the roots lock
// held by the caller: its lenient form is computed once, the root holding it is
// found (each root judged by its state on disk now) and the parent is opened from
// that root's descriptor. nullopt when the path lies outside every root: nothing
// on disk was touched. Otherwise the handle, or the text of the step that failed.
using Confined = std::optional<fw::Result<ConfinedPath>>;
Confined confine(const std::string& path, const std::vector<std::filesystem::path>& roots, Walk walk);

// Makes the handle's unmade folders (mode 0777 before the umask) and opens the last of them,
// the target's folder; the system error's text of the step that failed otherwise. The
// handle's parent stays the folder it was.
fw::Result<fw::Fd> make_unmade_folders(const ConfinedPath& at);

}  // namespace vantor
