/*
 * Turns the command-line words into an Options and stops at the first thing that does not fit,
 * answering with one line of complaint. ParseOptions takes the words from left to right: FlagOf
 * finds the field of a switch without a value, ReadValueSwitch checks and stores the value of the
 * others. CombinationProblem runs only after every word was accepted, so a fault in one switch is
 * told before a clash between two. Options is filled along the way, so after a complaint it holds
 * whatever was read before it.
 */
#include <windows.h>

#include "doctor/options.h"

#include <algorithm>

#include "doctor/simulate.h"

namespace lumora::doctor {

const wchar_t kUsage[] =
    L"usage: lumorawer-doctor [--dll PATH] [--json] [--pid N] [--simulate IMAGE [--launch] [--buffer N]]\n"
    L"                        [--registry-from KEY] | --save-settings FILE [--json]\n"
    L"                        | --settings-from FILE [--json] | --help | /? | --version";

// The numbers here are typed by hand: 1024 repeats kDefaultBuffer and 32767 repeats
// kLargestBuffer, as the --buffer complaint below does too. A change to either constant has to be
// carried into these texts.
const wchar_t kHelp[] =
    L"lumorawer-doctor: what would happen to a crash of the Lumora suite on this machine right now, and why.\n"
    L"It reads and changes nothing; --simulate leaves the dump of its simulated crash behind.\n"
    L"\n"
    L"  --dll PATH           the module to check where no installation holds one (otherwise the\n"
    L"                       installation's own is judged, and PATH is named beside it)\n"
    L"  --json               one JSON object instead of text lines\n"
    L"  --pid N              also compare the temporary directory's free space with that process's\n"
    L"                       committed memory\n"
    L"  --simulate IMAGE     crash a copy of this program named IMAGE (a file name such as tavi.exe)\n"
    L"                       and play WER's host for it with the module (no WER involved)\n"
    L"  --launch             with --simulate: start the line the module gives: the installed reporter\n"
    L"                       runs for real (its output goes to standard error with --json)\n"
    L"  --buffer N           with --simulate: the debugger-launch buffer WER passes, 1 to 32767\n"
    L"                       characters (default 1024)\n"
    L"  --save-settings FILE write every setting the doctor reads on this machine (both hives, both\n"
    L"                       registry views, with their types) into FILE, a new file, and nothing else\n"
    L"  --settings-from FILE judge the settings another machine saved with --save-settings: nothing\n"
    L"                       of this machine is read, and no path in them is opened; what needs that\n"
    L"                       machine's files or processes is \"not checked here\"\n"
    L"  --registry-from KEY  read exported settings: HKEY_LOCAL_MACHINE from HKCU\\KEY\\HKLM and\n"
    L"                       HKEY_CURRENT_USER from HKCU\\KEY\\HKCU; paths in them are shown, not opened\n"
    L"                       (not with --simulate or --launch)\n"
    L"  --help, /?           this text\n"
    L"  --version            the doctor's version, which is the module's\n"
    L"\n"
    L"Exit code: 0 when no line is FAIL, 1 when one is, 2 for bad usage.";

namespace {

// Decimal digits only (no sign, no blank, no hexadecimal), from `low` to
// `high`.
bool ParseNumber(const std::wstring& text, DWORD low, DWORD high, DWORD& out) {
  // Ten digits are the length of 4294967295, the largest DWORD, so the sum stays at or below
  // 9999999999 and cannot overflow 64 bits. Leading zeros count towards the ten. On failure `out`
  // keeps what it held.
  if (text.empty() || text.size() > 10) return false;
  unsigned long long value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<unsigned>(c - L'0');
  }
  // The range is checked before narrowing: 4294967296 cast to a DWORD first would become 0.
  if (value < low || value > high) return false;
  out = static_cast<DWORD>(value);
  return true;
}

// This list has to match the names in FlagOf and ReadValueSwitch. A switch missing here is refused
// as unknown even if those two handle it; one listed here only would be accepted, swallow the word
// after it and set nothing. ParseOptions also uses the list to tell a value from the next switch.
bool IsSwitch(const std::wstring& name) {
  for (const wchar_t* known : {L"--help", L"--version", L"--json", L"--launch", L"--dll", L"--simulate", L"--pid",
                               L"--buffer", L"--registry-from", L"--save-settings", L"--settings-from"}) {
    if (name == known) return true;
  }
  return false;
}

// The switches that take no value: where each one's answer goes.
bool* FlagOf(const std::wstring& name, Options& options) {
  if (name == L"--help") return &options.help;
  if (name == L"--version") return &options.version;
  if (name == L"--json") return &options.json;
  if (name == L"--launch") return &options.launch;
  // Null tells ParseOptions that the switch takes a value.
  return nullptr;
}

// One switch that takes a value, which is `value` (empty when the words
// ended); the complaint, or empty.
std::wstring ReadValueSwitch(const std::wstring& name, const std::wstring& value, Options& options) {
  if (name == L"--dll") {
    options.dll = value;
    return value.empty() ? L"--dll needs a path" : L"";
  }
  if (name == L"--simulate") {
    if (value.empty()) return L"--simulate needs a program file name such as tavi.exe";
    options.simulate = value;
    // The rule for a name is simulate's own; the rejected name is added only when there is a
    // complaint, so an empty answer stays empty.
    const std::wstring problem = ImageNameProblem(value);
    return problem.empty() ? problem : problem + L" (not " + value + L")";
  }
  // Refusing 0 keeps it free to mean "no --pid given", which is how CombinationProblem reads the
  // field.
  if (name == L"--pid") {
    return ParseNumber(value, 1, 0xFFFFFFFF, options.pid)
               ? L""
               : L"--pid needs a process id, a number from 1 to 4294967295 (not " + value + L")";
  }
  if (name == L"--buffer") {
    // Noted apart from the number, because an explicit --buffer 1024 looks just like the default.
    options.buffer_given = true;
    return ParseNumber(value, 1, kLargestBuffer, options.buffer)
               ? L""
               : L"--buffer needs a number of characters from 1 to 32767 (not " + value + L")";
  }
  if (name == L"--registry-from") {
    options.registry_from = value;
    return value.empty() || value[0] == L'\\' ? L"--registry-from needs a key under HKCU, such as Support\\Customer"
                                              : L"";
  }
  if (name == L"--save-settings") {
    options.save_settings = value;
    return value.empty() ? L"--save-settings needs the name of a file to write" : L"";
  }
  if (name == L"--settings-from") {
    options.settings_from = value;
    return value.empty() ? L"--settings-from needs the file that --save-settings wrote" : L"";
  }
  return {};
}

// One name stands alone, two give "a and b", three give "a, b and c".
std::wstring Listed(const std::vector<std::wstring>& names) {
  std::wstring text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? L"" : i + 1 == names.size() ? L" and " : L", ") + names[i];
  return text;
}

// The switches that make no sense together.
std::wstring CombinationProblem(const Options& options) {
  if (options.launch && options.simulate.empty()) return L"--launch goes with --simulate";
  if (options.buffer_given && options.simulate.empty())
    return L"--buffer goes with --simulate: it is the buffer the simulated crash's host passes";
  if (!options.registry_from.empty() && !options.simulate.empty())
    return L"--registry-from reads exported settings only; --simulate and --launch would run this machine's "
           L"module and reporter by them";
  std::vector<std::wstring> local;  // switches that name something of this machine
  if (!options.dll.empty()) local.push_back(L"--dll");
  if (options.pid != 0) local.push_back(L"--pid");
  if (!options.simulate.empty()) local.push_back(L"--simulate");
  if (!options.registry_from.empty()) local.push_back(L"--registry-from");
  // --settings-from joins the list only here, and a list that is not empty returns at once, so the
  // --settings-from check further down never names the switch as clashing with itself. --json is
  // not in the list and goes with either switch.
  if (!options.save_settings.empty()) {
    if (!options.settings_from.empty()) local.push_back(L"--settings-from");
    if (!local.empty())
      return L"--save-settings only writes this machine's settings to a file; run the doctor again for " +
             Listed(local);
  }
  if (!options.settings_from.empty() && !local.empty())
    return L"--settings-from judges the settings of the machine that saved them; " + Listed(local) +
           (local.size() == 1 ? L" names" : L" name") + L" something of this one";
  return {};
}

}  // namespace

std::wstring ParseOptions(const std::vector<std::wstring>& words, Options& options) {
  std::vector<std::wstring> seen;
  for (size_t i = 0; i < words.size(); ++i) {
    // Both short forms become --help before the check for repeats, so "/? --help" counts as given
    // twice.
    const std::wstring name = words[i] == L"/?" || words[i] == L"-?" ? L"--help" : words[i];
    if (!IsSwitch(name)) return L"unknown switch " + name;
    // The last of two would silently win over the first.
    if (std::find(seen.begin(), seen.end(), name) != seen.end())
      return name + L" is given twice; give each switch once";
    seen.push_back(name);
    if (bool* flag = FlagOf(name, options)) {
      *flag = true;
      continue;
    }
    // A switch in a value's place is the value forgotten, not a file named
    // "--json".
    const bool has_value =
        i + 1 < words.size() && !IsSwitch(words[i + 1]) && words[i + 1] != L"/?" && words[i + 1] != L"-?";
    // A missing value is passed on as an empty one, and each switch then words its own complaint:
    // "--pid --json" answers that --pid needs a process id.
    const std::wstring complaint = ReadValueSwitch(name, has_value ? words[i + 1] : std::wstring(), options);
    if (!complaint.empty()) return complaint;
    // Steps over the value just used. In "--dll a.dll --json" the index goes from 0 to 1 here and
    // to 2 by the loop.
    if (has_value) ++i;
  }
  return CombinationProblem(options);
}

// Searches the raw words because parsing may have stopped before reaching the switch: "--bogus
// --json" fails at its first word, with options.json still false.
bool WantsJson(const std::vector<std::wstring>& words) {
  return std::find(words.begin(), words.end(), L"--json") != words.end();
}

}  // namespace lumora::doctor
