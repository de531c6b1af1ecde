// A small JSON reader for tests that check a program's JSON output: the
// whole grammar (objects, arrays, strings with every escape, numbers, true,
// false, null), strict about what follows the document.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lumora::test {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::wstring text;                          // kString
  std::vector<JsonValue> items;               // kArray
  std::map<std::wstring, JsonValue> members;  // kObject (a repeated name keeps the last)

  // The member's string, or "<no NAME>" when it is missing or not a string.
  std::wstring StringOf(const std::wstring& name) const;
};

// Parses UTF-8 `document`; false with `error` (and its byte offset) when it
// is not exactly one JSON value with only white space around it.
bool ParseJson(const std::string& document, JsonValue& out, std::string& error);

}  // namespace lumora::test
