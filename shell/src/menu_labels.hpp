#pragma once
// The tray menu's labels, supplied by the page.
#include <map>
#include <mutex>
#include <string>

namespace vantor {

struct MenuLabelsState {
  std::mutex mutex;
  std::map<std::string, std::string> labels;
};

}  // namespace vantor
