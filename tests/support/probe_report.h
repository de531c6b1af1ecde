// What a helper program reports to the test that started it, in the one
// shape the kit reads: lines of "key=value" in UTF-8, one fact a line, a key
// given again for each further fact of its kind, kept in the order printed.
//
// A program the test starts prints these lines on its standard output
// (RunChain hands them back); one that no test hears (launch_marker, started
// at the end of a chain of others) writes them into a file. A key is letters,
// digits, '-' and '_'; a line whose text before its first '=' is not a key
// (a program's narration, GoogleTest's banner) is not a fact and is left out.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace lumora::test {

class ProbeReport {
 public:
  using Fact = std::pair<std::wstring, std::wstring>;

  ProbeReport() = default;
  // From lines already split and decoded (a ChainRun's).
  static ProbeReport FromLines(const std::vector<std::wstring>& lines);
  // From UTF-8 text whose lines end with "\n" or "\r\n".
  static ProbeReport FromText(const std::string& utf8);
  // From a file of such text; no facts when it cannot be read.
  static ProbeReport FromFile(const std::wstring& path);
  // For a log that writes one record a line (the stand-in dbghelp's calls):
  // each line of the UTF-8 text one report, its facts the line's
  // blank-separated "key=value" words; lines without one are left out.
  static std::vector<ProbeReport> RecordsFromText(const std::string& utf8);

  bool empty() const { return facts_.empty(); }
  bool Has(const std::wstring& key) const;
  // The value of a key given exactly once. Otherwise a text that says how
  // often it was given, which no probe prints: a check against it fails and
  // its message tells why.
  std::wstring One(const std::wstring& key) const;
  // Every value of `key`, in order; none when it was not given.
  std::vector<std::wstring> All(const std::wstring& key) const;
  const std::vector<Fact>& facts() const { return facts_; }

 private:
  void Add(const std::wstring& line);

  std::vector<Fact> facts_;
};

// The lines of UTF-8 text, decoded, without their "\n" or "\r\n".
std::vector<std::wstring> Utf8Lines(const std::string& utf8);

}  // namespace lumora::test
