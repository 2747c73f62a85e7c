#pragma once
// A path inside an allowed root, held as descriptors. The path text is resolved
// once; from then on every step goes through a descriptor of the root and one
// directory at a time without following links, so a folder swapped for a link
// meanwhile is refused instead of leading outside.
#include <filesystem>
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
};

enum class FinalLink {
  Follow,  // act on what a final link leads to
  Keep,    // act on the final link itself
};
enum class MissingFolders {
  Refuse,       // a missing folder on the way answers its system error
  MakeParents,  // missing folders on the way are made, mode 0777 before the umask
  MakeAll,      // the same, and the target is made a folder too
};

// True when the text ends in "/", "/." or "/..": it names a folder.
bool names_a_folder(std::string_view path);

// Resolves path within roots (the roots lock held by the caller) and opens its
// parent. Outside every root: the outside-roots text; a step that fails: the
// system error's text.
fw::Result<ConfinedPath> confine(const std::string& path, const std::vector<std::filesystem::path>& roots,
                                 FinalLink final_link, MissingFolders folders);

}  // namespace vantor
