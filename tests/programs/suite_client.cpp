// A suite program that uses nothing but include/lumora/wer_suite.h for its
// side of crash handling (the rig's command-line reader, registry redirect
// and readiness signal, with its handle in the library's owner, are the
// test's isolation around it, not part of that side), steered by actions on
// its command line, done left to right:
//
//   --registry=<key>                 redirect this process's HKCU and HKLM to
//                                    HKCU\<key>\HKCU and HKCU\<key>\HKLM
//                                    (host_play/registry_redirect.h)
//   --register-<scope>=<dll path>    RegisterWerModule; scope is machine,
//   --unregister-<scope>=<dll path>  user or process (UnregisterWerModule)
//   --block                          CrashStateBlock::Create
//   --handled=0|1                    SetHandled on that block
//   --release-block                  Release the block
//   --installer                      InstallerMutex::Acquire
//   --release-installer              Release the mutex
//   --wait                           signal readiness (LUMORA_PUPPET_READY),
//                                    then sleep until terminated
//   --crash                          write through a null pointer, with no
//                                    filter of its own: the crash goes to
//                                    the system's WER (the Windows workflow)
//
// The first action that fails ends the program with its code (the HRESULT or
// the Win32 error); an unknown word ends it with ERROR_INVALID_PARAMETER.
// Having done every action, it exits with 0.
#include <windows.h>

#include "common/scoped_resource.h"
#include "host_play/command_line.h"
#include "host_play/registry_redirect.h"
#include "lumora/wer_suite.h"

#include <memory>
#include <string>
#include <vector>

namespace {

bool StartsWith(const std::wstring& text, const wchar_t* prefix, std::wstring* rest = nullptr) {
  const std::wstring head(prefix);
  if (text.compare(0, head.size(), head) != 0) return false;
  if (rest != nullptr) *rest = text.substr(head.size());
  return true;
}

bool ParseScope(const std::wstring& text, lumora::suite::WerScope& scope, std::wstring& path) {
  using lumora::suite::WerScope;
  const struct {
    const wchar_t* prefix;
    WerScope scope;
  } kScopes[] = {
      {L"machine=", WerScope::kPerMachine}, {L"user=", WerScope::kPerUser}, {L"process=", WerScope::kProcessOnly}};
  for (const auto& entry : kScopes) {
    if (StartsWith(text, entry.prefix, &path)) {
      scope = entry.scope;
      return true;
    }
  }
  return false;
}

DWORD ExitCodeOf(HRESULT result) { return FAILED(result) ? static_cast<DWORD>(result) : ERROR_SUCCESS; }

void SignalReady() {
  wchar_t name[256] = {};
  if (::GetEnvironmentVariableW(L"LUMORA_PUPPET_READY", name, 256) == 0) return;
  const lumora::ScopedHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name));
  if (event) ::SetEvent(event.get());
}

}  // namespace

int main() {
  const std::vector<std::wstring> arguments = lumora::host_play::ThisCommandLine();
  // Open for the program's short life, as the overrides use its keys.
  std::unique_ptr<lumora::host_play::RegistryRedirect> registry;
  lumora::suite::CrashStateBlock block;
  lumora::suite::InstallerMutex installer;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::wstring& argument = arguments[i];
    std::wstring rest;
    lumora::suite::WerScope scope{};
    std::wstring path;
    DWORD failure = ERROR_SUCCESS;
    if (StartsWith(argument, lumora::host_play::kRegistrySwitch, &rest)) {
      registry = std::make_unique<lumora::host_play::RegistryRedirect>(rest);
      failure = static_cast<DWORD>(registry->error());
    } else if (StartsWith(argument, L"--register-", &rest)) {
      if (!ParseScope(rest, scope, path)) return ERROR_INVALID_PARAMETER;
      failure = ExitCodeOf(lumora::suite::RegisterWerModule(path.c_str(), scope));
    } else if (StartsWith(argument, L"--unregister-", &rest)) {
      if (!ParseScope(rest, scope, path)) return ERROR_INVALID_PARAMETER;
      failure = ExitCodeOf(lumora::suite::UnregisterWerModule(path.c_str(), scope));
    } else if (argument == L"--block") {
      block = lumora::suite::CrashStateBlock::Create();
      failure = block.error();
    } else if (StartsWith(argument, L"--handled=", &rest)) {
      failure = block.SetHandled(rest != L"0") ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    } else if (argument == L"--release-block") {
      block.Release();
    } else if (argument == L"--installer") {
      installer = lumora::suite::InstallerMutex::Acquire();
      failure = installer.error();
    } else if (argument == L"--release-installer") {
      installer.Release();
    } else if (argument == L"--wait") {
      SignalReady();
      for (;;) ::Sleep(INFINITE);
    } else if (argument == L"--crash") {
      volatile int* nowhere = nullptr;
      *nowhere = 1;
    } else {
      return ERROR_INVALID_PARAMETER;
    }
    if (failure != ERROR_SUCCESS) return static_cast<int>(failure);
  }
  return 0;
}
