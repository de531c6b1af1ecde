#include <windows.h>

#include "support/probe_report.h"

#include "host_play/output_line.h"
#include "support/paths.h"

namespace lumora::test {

namespace {

bool IsKey(const std::wstring& text) {
  if (text.empty()) return false;
  for (const wchar_t c : text) {
    const bool allowed =
        (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' || c == L'_';
    if (!allowed) return false;
  }
  return true;
}

// Splits one line at its first '='; false when it is not a fact (no '=',
// or no key before it).
bool SplitProbeLine(const std::wstring& line, std::wstring& key, std::wstring& value) {
  const size_t equals = line.find(L'=');
  if (equals == std::wstring::npos || !IsKey(line.substr(0, equals))) return false;
  key = line.substr(0, equals);
  value = line.substr(equals + 1);
  return true;
}

}  // namespace

std::vector<std::wstring> Utf8Lines(const std::string& utf8) {
  const std::wstring text = host_play::Widen(utf8);
  std::vector<std::wstring> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    if (!lines.back().empty() && lines.back().back() == L'\r') lines.back().pop_back();
    start = end + 1;
  }
  return lines;
}

void ProbeReport::Add(const std::wstring& line) {
  Fact fact;
  if (SplitProbeLine(line, fact.first, fact.second)) facts_.push_back(std::move(fact));
}

ProbeReport ProbeReport::FromLines(const std::vector<std::wstring>& lines) {
  ProbeReport report;
  for (const std::wstring& line : lines) report.Add(line);
  return report;
}

ProbeReport ProbeReport::FromText(const std::string& utf8) { return FromLines(Utf8Lines(utf8)); }

ProbeReport ProbeReport::FromFile(const std::wstring& path) { return FromText(ReadFileBytes(path)); }

std::vector<ProbeReport> ProbeReport::RecordsFromText(const std::string& utf8) {
  std::vector<ProbeReport> records;
  for (const std::wstring& line : Utf8Lines(utf8)) {
    ProbeReport record;
    size_t start = 0;
    while (start < line.size()) {
      size_t end = line.find(L' ', start);
      if (end == std::wstring::npos) end = line.size();
      record.Add(line.substr(start, end - start));
      start = end + 1;
    }
    if (!record.empty()) records.push_back(std::move(record));
  }
  return records;
}

bool ProbeReport::Has(const std::wstring& key) const {
  for (const Fact& fact : facts_) {
    if (fact.first == key) return true;
  }
  return false;
}

std::wstring ProbeReport::One(const std::wstring& key) const {
  const std::vector<std::wstring> values = All(key);
  if (values.size() == 1) return values[0];
  return L"<" + key + L" given " + std::to_wstring(values.size()) + L" times>";
}

std::vector<std::wstring> ProbeReport::All(const std::wstring& key) const {
  std::vector<std::wstring> values;
  for (const Fact& fact : facts_) {
    if (fact.first == key) values.push_back(fact.second);
  }
  return values;
}

}  // namespace lumora::test
