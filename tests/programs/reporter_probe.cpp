// Runs the reporter lookups from wherever a test copied this program, so
// that "beside the module" means beside this copy. It does its actions left
// to right and prints what they give when it ends, one "<kind>=<text>" line
// each on standard output (the kit's probe shape, tests/support/probe_report.h).
//
// The first line is "pid=<its own process id>".
//
//   --registry=ROOT HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE of this process
//                   mean ROOT\HKCU and ROOT\HKLM, subkeys of the real
//                   HKEY_CURRENT_USER (host_play/registry_redirect.h), from
//                   before the first action on
//   --record        from now on, write a line for each RegOpenKeyExW
//                   ("open\t<HKCU|HKLM|other>\t<subkey>\t<access, hex>\t<status>")
//                   and each
//                   RegQueryValueExW ("query\t<value>\t<bytes offered, or
//                   'size' when no buffer>") that the library makes
//   --host-above-shell  from now on, this host's token reports System
//                   integrity beside its shell's (an elevated host)
//   --other-account     from now on, the shell's user is not this host's
//   --installer-flag                later reporter lines take the installer form
//   --own-directory                 "own-directory\t" GetOwnModuleDirectory()
//   --reporter-path                 "reporter-path\t" FindCrashReporterPath()
//   --reporter-line=P,T,A,E,DUMP    "reporter-line\t" BuildReporterCommandLine(P, T,
//                                   A, E, DUMP, installer flag), numbers decimal,
//                                   E an address
//
// Blanks separate words; no argument may contain one.
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/own_module.h"
#include "reporter/reporter_command_line.h"
#include "reporter/reporter_internal.h"
#include "reporter/reporter_location.h"
#include "support/import_hook.h"
#include "support/trust_rig.h"

#include "common/scoped_resource.h"
#include "host_play/command_line.h"
#include "host_play/output_line.h"
#include "host_play/registry_redirect.h"

namespace {

// What the run says, printed at the end, once no hook is live.
class Output {
 public:
  void Emit(const std::wstring& kind, const std::wstring& text) { lines_.push_back(kind + L"=" + text); }
  void Write() const {
    for (const std::wstring& line : lines_) lumora::host_play::WriteOutputLine(line);
  }

 private:
  std::vector<std::wstring> lines_;
};

std::wstring RootName(HKEY root) {
  if (root == HKEY_CURRENT_USER) return L"HKCU";
  if (root == HKEY_LOCAL_MACHINE) return L"HKLM";
  return L"other";
}

std::wstring Hex(DWORD value) {
  wchar_t digits[16] = {};
  int at = 15;
  do {
    digits[--at] = L"0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  return L"0x" + std::wstring(digits + at);
}

// The registry calls of the library (linked into this program), each
// written to the output and passed on to the real function.
class RegistryRecorder {
 public:
  explicit RegistryRecorder(Output& output)
      : open_(lumora::test::ThisModule(),
              [this, &output](HKEY root, LPCWSTR sub_key, DWORD options, REGSAM access, PHKEY result) {
                const LSTATUS status = open_.original()(root, sub_key, options, access, result);
                output.Emit(L"open", RootName(root) + L"\t" + (sub_key ? sub_key : L"") + L"\t" + Hex(access) + L"\t" +
                                         std::to_wstring(status));
                return status;
              }),
        query_(lumora::test::ThisModule(), [this, &output](HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type,
                                                           LPBYTE data, LPDWORD size) {
          output.Emit(L"query", std::wstring(name ? name : L"") + L"\t" +
                                    (data == nullptr ? std::wstring(L"size") : std::to_wstring(size ? *size : 0)));
          return query_.original()(key, name, reserved, type, data, size);
        }) {}
  bool installed() const { return open_.installed() && query_.installed(); }

 private:
  lumora::test::ScopedImportHook<&::RegOpenKeyExW> open_;
  lumora::test::ScopedImportHook<&::RegQueryValueExW> query_;
};

// The redirect the words ask for, made before the first action; null when
// they ask for none.
std::unique_ptr<lumora::host_play::RegistryRedirect> RedirectHives(const std::vector<std::wstring>& words,
                                                                   Output& output) {
  std::wstring root;
  if (!lumora::host_play::FindOption(words, lumora::host_play::kRegistrySwitch, root)) return nullptr;
  // The test made both keys: a missing one is a fault of the test, not a
  // hive to create.
  auto redirect = std::make_unique<lumora::host_play::RegistryRedirect>(
      root, lumora::host_play::RegistryRedirect::Open::kExistingReadOnly);
  if (!redirect->ok()) output.Emit(L"error", L"cannot redirect to " + root);
  return redirect;
}

std::vector<std::wstring> SplitAt(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) return parts;
    start = end + 1;
  }
}

void ReporterLine(const std::wstring& arguments, bool installer_flag, Output& output) {
  const std::vector<std::wstring> parts = SplitAt(arguments, L',');
  if (parts.size() != 5) {
    output.Emit(L"error", L"--reporter-line wants five values");
    return;
  }
  auto number = [](const std::wstring& text) { return static_cast<DWORD>(wcstoul(text.c_str(), nullptr, 10)); };
  const auto* pointers = reinterpret_cast<const EXCEPTION_POINTERS*>(static_cast<ULONG_PTR>(number(parts[3])));
  output.Emit(L"reporter-line", lumora::BuildReporterCommandLine(number(parts[0]), number(parts[1]), number(parts[2]),
                                                                 pointers, parts[4], installer_flag));
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

int main() {
  // Declared first: the hooks below write to it until they end.
  Output output;
  bool installer_flag = false;
  // The program's own name comes first.
  std::vector<std::wstring> words = lumora::host_play::ThisCommandLine();
  const lumora::test::ScopedOrdinaryHostToken ordinary_token;
  std::unique_ptr<RegistryRecorder> recorder;
  std::unique_ptr<lumora::test::ScopedHostAboveShell> above;
  std::unique_ptr<lumora::test::ScopedOtherAccount> other;
  output.Emit(L"pid", std::to_wstring(::GetCurrentProcessId()));
  const auto redirect = RedirectHives(words, output);  // kept to the end: the hives stay redirected
  for (size_t i = 1; i < words.size(); ++i) {
    const std::wstring& word = words[i];
    if (word.empty()) continue;
    if (StartsWith(word, lumora::host_play::kRegistrySwitch)) {
      continue;  // done before the first action
    } else if (word == L"--record" && recorder == nullptr) {
      recorder = std::make_unique<RegistryRecorder>(output);
      if (!recorder->installed()) output.Emit(L"error", L"registry calls not intercepted");
    } else if (word == L"--host-above-shell") {
      above = std::make_unique<lumora::test::ScopedHostAboveShell>();
      if (!above->installed()) output.Emit(L"error", L"token calls not intercepted");
    } else if (word == L"--other-account") {
      other = std::make_unique<lumora::test::ScopedOtherAccount>();
      if (!other->installed()) output.Emit(L"error", L"EqualSid not intercepted");
    } else if (word == L"--installer-flag") {
      installer_flag = true;
    } else if (word == L"--own-directory") {
      output.Emit(L"own-directory", lumora::GetOwnModuleDirectory());
    } else if (word == L"--reporter-path") {
      output.Emit(L"reporter-path", lumora::FindCrashReporterPath());
    } else if (StartsWith(word, L"--reporter-line=")) {
      ReporterLine(word.substr(16), installer_flag, output);
    } else {
      output.Emit(L"error", L"unknown word " + word);
    }
  }
  other.reset();
  above.reset();
  recorder.reset();
  output.Write();
  return 0;
}
