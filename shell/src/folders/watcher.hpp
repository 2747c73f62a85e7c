#pragma once
// Per-workspace folder watchers.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vantor {

class FolderWatcher;

struct FolderWatcherState {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<FolderWatcher>> watchers;
};

}  // namespace vantor
