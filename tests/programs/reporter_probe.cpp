// Runs the reporter lookups from wherever a test copied this program, so
// that "beside the module" means beside this copy. It does its actions left
// to right and writes what they give, one "<kind>\t<text>" line each, UTF-16,
// into "<its own full path>.out" when it ends.
//
//   --hkcu=KEY      HKEY_CURRENT_USER of this process means KEY, a subkey of
//                   the real HKEY_CURRENT_USER (RegOverridePredefKey), from
//                   before the first action on
//   --hklm=KEY      the same for HKEY_LOCAL_MACHINE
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
#include "support/arguments.h"
#include "support/import_hook.h"
#include "support/trust_rig.h"

#include "common/scoped_resource.h"

namespace {

std::wstring g_output;
bool g_installer_flag = false;

void Emit(const std::wstring& kind, const std::wstring& text) { g_output += kind + L"\t" + text + L"\n"; }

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
  RegistryRecorder()
      : open_(lumora::test::ThisModule(),
              [this](HKEY root, LPCWSTR sub_key, DWORD options, REGSAM access, PHKEY result) {
                const LSTATUS status = open_.original()(root, sub_key, options, access, result);
                Emit(L"open", RootName(root) + L"\t" + (sub_key ? sub_key : L"") + L"\t" + Hex(access) + L"\t" +
                                  std::to_wstring(status));
                return status;
              }),
        query_(lumora::test::ThisModule(),
               [this](HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
                 Emit(L"query", std::wstring(name ? name : L"") + L"\t" +
                                    (data == nullptr ? std::wstring(L"size") : std::to_wstring(size ? *size : 0)));
                 return query_.original()(key, name, reserved, type, data, size);
               }) {}
  bool installed() const { return open_.installed() && query_.installed(); }

 private:
  lumora::test::ScopedImportHook<&::RegOpenKeyExW> open_;
  lumora::test::ScopedImportHook<&::RegQueryValueExW> query_;
};

// Open for as long as the program runs: the predefined handles point at them.
HKEY g_redirected[2] = {};

// Both keys are opened before either predefined handle is redirected, so
// that both names mean subkeys of the real HKEY_CURRENT_USER.
void RedirectHives(const std::vector<std::wstring>& words) {
  const HKEY predefined[2] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
  const wchar_t* const switches[2] = {L"--hkcu=", L"--hklm="};
  for (const std::wstring& word : words) {
    for (int i = 0; i < 2; ++i) {
      if (word.rfind(switches[i], 0) != 0 || g_redirected[i] != nullptr) continue;
      const std::wstring sub_key = word.substr(7);
      if (::RegOpenKeyExW(HKEY_CURRENT_USER, sub_key.c_str(), 0, KEY_ALL_ACCESS, &g_redirected[i]) != ERROR_SUCCESS) {
        g_redirected[i] = nullptr;
        Emit(L"error", L"cannot redirect to " + sub_key);
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (g_redirected[i]) ::RegOverridePredefKey(predefined[i], g_redirected[i]);
  }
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

void ReporterLine(const std::wstring& arguments) {
  const std::vector<std::wstring> parts = SplitAt(arguments, L',');
  if (parts.size() != 5) {
    Emit(L"error", L"--reporter-line wants five values");
    return;
  }
  auto number = [](const std::wstring& text) { return static_cast<DWORD>(wcstoul(text.c_str(), nullptr, 10)); };
  const auto* pointers = reinterpret_cast<const EXCEPTION_POINTERS*>(static_cast<ULONG_PTR>(number(parts[3])));
  Emit(L"reporter-line", lumora::BuildReporterCommandLine(number(parts[0]), number(parts[1]), number(parts[2]),
                                                          pointers, parts[4], g_installer_flag));
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

void WriteOutput() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::wstring out = std::wstring(path) + L".out";
  const lumora::ScopedFileHandle file(
      ::CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  DWORD written = 0;
  ::WriteFile(file.get(), g_output.data(), static_cast<DWORD>(g_output.size() * sizeof(wchar_t)), &written, nullptr);
}

}  // namespace

int main() {
  // The program's own name comes first.
  std::vector<std::wstring> words = lumora::test::CommandLineWords();
  const lumora::test::ScopedOrdinaryHostToken ordinary_token;
  std::unique_ptr<RegistryRecorder> recorder;
  std::unique_ptr<lumora::test::ScopedHostAboveShell> above;
  std::unique_ptr<lumora::test::ScopedOtherAccount> other;
  RedirectHives(words);
  for (size_t i = 1; i < words.size(); ++i) {
    const std::wstring& word = words[i];
    if (word.empty()) continue;
    if (StartsWith(word, L"--hkcu=") || StartsWith(word, L"--hklm=")) {
      continue;  // done before the first action
    } else if (word == L"--record" && recorder == nullptr) {
      recorder = std::make_unique<RegistryRecorder>();
      if (!recorder->installed()) Emit(L"error", L"registry calls not intercepted");
    } else if (word == L"--host-above-shell") {
      above = std::make_unique<lumora::test::ScopedHostAboveShell>();
      if (!above->installed()) Emit(L"error", L"token calls not intercepted");
    } else if (word == L"--other-account") {
      other = std::make_unique<lumora::test::ScopedOtherAccount>();
      if (!other->installed()) Emit(L"error", L"EqualSid not intercepted");
    } else if (word == L"--installer-flag") {
      g_installer_flag = true;
    } else if (word == L"--own-directory") {
      Emit(L"own-directory", lumora::GetOwnModuleDirectory());
    } else if (word == L"--reporter-path") {
      Emit(L"reporter-path", lumora::FindCrashReporterPath());
    } else if (StartsWith(word, L"--reporter-line=")) {
      ReporterLine(word.substr(16));
    } else {
      Emit(L"error", L"unknown word " + word);
    }
  }
  other.reset();
  above.reset();
  recorder.reset();
  ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  for (HKEY key : g_redirected) {
    if (key) ::RegCloseKey(key);
  }
  WriteOutput();
  return 0;
}
