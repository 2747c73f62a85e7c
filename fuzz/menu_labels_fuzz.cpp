// "menu-labels.json" as found on disk, and the labels start-up builds from it.
#include "fuzz_support.hpp"
#include "src/menu_labels.hpp"

using namespace vantor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::text(data, size);

  const std::string_view trimmed = trim_white_space(in);
  FUZZ_CHECK(trim_white_space(trimmed) == trimmed);
  FUZZ_CHECK(count_chars(trimmed) <= count_chars(in));

  auto file = parse_menu_labels_file(in);
  if (!file) return 0;
  // What we would write for the file's own content reads back as it.
  FUZZ_CHECK(parse_menu_labels_file(serialize_menu_labels(*file)) == file);

  const LabelMap labels = merge_menu_labels(*file);
  const LabelMap& defaults = default_menu_labels();
  FUZZ_CHECK(labels.size() == defaults.size());
  for (const auto& [key, text] : labels) {
    auto fallback = defaults.find(key);
    FUZZ_CHECK(fallback != defaults.end());
    if (text == fallback->second) continue;
    // Anything but the default came from the file, trimmed and short enough.
    auto given = file->find(key);
    FUZZ_CHECK(given != file->end());
    FUZZ_CHECK(text == trim_white_space(given->second));
    FUZZ_CHECK(!text.empty() && count_chars(text) <= kMaxMenuLabelChars);
  }
  // The saved labels load back as the same labels.
  auto saved = parse_menu_labels_file(serialize_menu_labels(labels));
  FUZZ_CHECK(saved.has_value());
  FUZZ_CHECK(merge_menu_labels(*saved) == labels);
  return 0;
}
