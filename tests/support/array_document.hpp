#pragma once
// Large JSON documents for the memory bounds of the configuration, in tests and benchmarks.
#include <cstddef>
#include <string>

namespace test_support {

// A JSON array of copies of the item, as many as fit in the given size.
inline std::string array_document(const std::string& item, std::size_t bytes) {
  std::string text = "[";
  text.reserve(bytes);
  while (text.size() + item.size() + 2 <= bytes) {
    if (text.size() > 1) text += ',';
    text += item;
  }
  text += ']';
  return text;
}

}  // namespace test_support
