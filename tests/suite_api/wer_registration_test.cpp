// Registering the module with WER from the suite's side: the registry value
// in a redirected HKLM / HKCU, and the two WER calls.
//
// Wine's kernel32 exports WerRegisterRuntimeExceptionModule and
// WerUnregisterRuntimeExceptionModule as stubs that answer S_OK to every
// call (unregistering a path never registered included), so the real calls are used where only their answer matters,
// and a stand-in handed out by GetProcAddress (one scoped interception) where a test must see what WER was given, make
// WER fail, or make it absent.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/scoped_resource.h"
#include "lumora/wer_suite.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/registry_sandbox.h"
#include "host_play/output_line.h"

#include <cstring>
#include <string>
#include <type_traits>

namespace lumora::test {
namespace {

using suite::RegisterWerModule;
using suite::UnregisterWerModule;
using suite::WerScope;

// Written out here rather than taken from the header, so that a slip in
// the header's key is caught.
constexpr wchar_t kModulesKey[] =
    L"Software\\Microsoft\\Windows\\Windows Error Reporting\\RuntimeExceptionHelperModules";
constexpr wchar_t kOtherModule[] = L"C:\\Program Files\\Other\\helper.dll";

std::wstring ModulePath() { return BinPath(L"lumorawer.dll"); }

struct RegistryValue {
  LONG status = ERROR_SUCCESS;  // of opening the key, else of reading the value
  DWORD type = REG_NONE;
  DWORD size = 0;
  DWORD data = 0xFFFFFFFF;
};

// Reads through the import table afresh: some tests intercept a registry
// call for a while (a compiler may keep one load of an import slot).
__declspec(noinline) RegistryValue ReadValue(HKEY root, const wchar_t* name) {
  RegistryValue value;
  ScopedRegKey key;
  value.status = ::RegOpenKeyExW(root, kModulesKey, 0, KEY_QUERY_VALUE, key.put());
  if (value.status != ERROR_SUCCESS) return value;
  BYTE data[16] = {};
  value.size = sizeof(data);
  value.status = ::RegQueryValueExW(key.get(), name, nullptr, &value.type, data, &value.size);
  if (value.status == ERROR_SUCCESS && value.size >= sizeof(DWORD)) std::memcpy(&value.data, data, sizeof(DWORD));
  return value;
}

__declspec(noinline) DWORD ValueCount(HKEY root) {
  ScopedRegKey key;
  if (::RegOpenKeyExW(root, kModulesKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return 0;
  DWORD count = 0;
  ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                     nullptr);
  return count;
}

void ExpectListedAsDwordZero(HKEY root, const std::wstring& path) {
  const RegistryValue value = ReadValue(root, path.c_str());
  ASSERT_EQ(ERROR_SUCCESS, value.status) << "value " << host_play::Narrow(path);
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), value.type);
  EXPECT_EQ(sizeof(DWORD), value.size);
  EXPECT_EQ(0u, value.data);
}

void ExpectNotListed(HKEY root, const std::wstring& path) {
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadValue(root, path.c_str()).status) << "value " << host_play::Narrow(path);
}

HKEY SandboxRoot(const RegistrySandbox& sandbox, WerScope scope) {
  return scope == WerScope::kPerMachine ? sandbox.machine() : sandbox.user();
}
HKEY OtherSandboxRoot(const RegistrySandbox& sandbox, WerScope scope) {
  return scope == WerScope::kPerMachine ? sandbox.user() : sandbox.machine();
}
HKEY PredefinedRoot(WerScope scope) { return scope == WerScope::kPerMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

const char* ScopeName(WerScope scope) {
  switch (scope) {
    case WerScope::kPerMachine:
      return "per machine";
    case WerScope::kPerUser:
      return "per user";
    case WerScope::kProcessOnly:
      return "process only";
  }
  return "?";
}

// --- a WER stand-in, handed out by an intercepted GetProcAddress ----------

struct WerCall {
  int calls = 0;
  std::wstring path;
  void* context = nullptr;
  bool listed_when_called = false;  // the value existed when WER was called
};

struct WerStandInState {
  bool missing = false;  // GetProcAddress finds neither function
  HRESULT register_answer = S_OK;
  HRESULT unregister_answer = S_OK;
  HKEY listing_root = HKEY_CURRENT_USER;  // where listed_when_called looks
  WerCall registered;
  WerCall unregistered;
};

// While in scope, the WER functions the header looks up are the stand-ins,
// and what they were asked is recorded here.
class ScopedWerStandIn : public WerStandInState {
 public:
  explicit ScopedWerStandIn(HKEY root = HKEY_CURRENT_USER)
      : hook_(ThisModule(), [this](HMODULE module, LPCSTR name) -> FARPROC {
          const bool by_name = (reinterpret_cast<ULONG_PTR>(name) >> 16) != 0;
          void* stand_in = nullptr;
          if (by_name && std::strcmp(name, "WerRegisterRuntimeExceptionModule") == 0) {
            stand_in = reinterpret_cast<void*>(&Register);
          } else if (by_name && std::strcmp(name, "WerUnregisterRuntimeExceptionModule") == 0) {
            stand_in = reinterpret_cast<void*>(&Unregister);
          } else {
            return hook_.original()(module, name);
          }
          if (missing) {
            ::SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
          }
          return reinterpret_cast<FARPROC>(stand_in);
        }) {
    listing_root = root;
    Active() = this;
  }
  ~ScopedWerStandIn() { Active() = nullptr; }
  ScopedWerStandIn(const ScopedWerStandIn&) = delete;
  ScopedWerStandIn& operator=(const ScopedWerStandIn&) = delete;
  bool installed() const { return hook_.installed(); }

 private:
  // The stand-ins are handed out as plain functions: they find the stand-in
  // in scope here.
  static ScopedWerStandIn*& Active() {
    static ScopedWerStandIn* active = nullptr;
    return active;
  }
  void Record(WerCall& call, PCWSTR path, PVOID context) const {
    ++call.calls;
    call.path = path ? path : L"(null)";
    call.context = context;
    call.listed_when_called = path != nullptr && ReadValue(listing_root, path).status == ERROR_SUCCESS;
  }
  static HRESULT WINAPI Register(PCWSTR path, PVOID context) {
    ScopedWerStandIn& wer = *Active();
    wer.Record(wer.registered, path, context);
    return wer.register_answer;
  }
  static HRESULT WINAPI Unregister(PCWSTR path, PVOID context) {
    ScopedWerStandIn& wer = *Active();
    wer.Record(wer.unregistered, path, context);
    return wer.unregister_answer;
  }

  ScopedImportHook<&::GetProcAddress> hook_;
};

// --- the real calls ---------------------------------------------------------

TEST(SuiteWerRegistration, ListsTheModuleInTheChosenHiveOnlyAndRemovesItAgain) {
  const struct {
    WerScope scope;
    bool key_exists_before;
  } cases[] = {
      {WerScope::kPerMachine, false},
      {WerScope::kPerMachine, true},
      {WerScope::kPerUser, false},
      {WerScope::kPerUser, true},
  };
  const std::wstring path = ModulePath();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << ScopeName(c.scope) << (c.key_exists_before ? ", key there" : ", no key"));
    RegistrySandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    HKEY root = SandboxRoot(sandbox, c.scope);
    if (c.key_exists_before) {
      ASSERT_EQ(ERROR_SUCCESS, SetDword(root, kModulesKey, kOtherModule, 7));
    }

    EXPECT_EQ(S_OK, RegisterWerModule(path.c_str(), c.scope));
    ExpectListedAsDwordZero(root, path);
    ExpectNotListed(OtherSandboxRoot(sandbox, c.scope), path);
    EXPECT_EQ(c.key_exists_before ? 2u : 1u, ValueCount(root));

    EXPECT_EQ(S_OK, UnregisterWerModule(path.c_str(), c.scope));
    ExpectNotListed(root, path);
    if (c.key_exists_before) {
      const RegistryValue other = ReadValue(root, kOtherModule);
      EXPECT_EQ(ERROR_SUCCESS, other.status);
      EXPECT_EQ(7u, other.data);
    }
  }
}

TEST(SuiteWerRegistration, ProcessOnlyScopeNeitherWritesNorDeletesTheSharedValue) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const std::wstring path = ModulePath();
  // As an installer leaves it: listed per machine for every suite process.
  ASSERT_EQ(ERROR_SUCCESS, SetDword(sandbox.machine(), kModulesKey, path, 0));

  EXPECT_EQ(S_OK, RegisterWerModule(path.c_str(), WerScope::kProcessOnly));
  EXPECT_EQ(S_OK, UnregisterWerModule(path.c_str(), WerScope::kProcessOnly));

  ExpectListedAsDwordZero(sandbox.machine(), path);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadValue(sandbox.user(), path.c_str()).status);
}

TEST(SuiteWerRegistration, RejectsWhatIsNotAFullPathOrAScopeAndChangesNothing) {
  const struct {
    const wchar_t* path;
    WerScope scope;
  } cases[] = {
      {nullptr, WerScope::kPerUser},
      {L"", WerScope::kPerUser},
      {L"lumorawer.dll", WerScope::kPerMachine},
      {L"bin\\lumorawer.dll", WerScope::kPerUser},
      {L"\\bin\\lumorawer.dll", WerScope::kPerMachine},  // current drive's root
      {L"C:lumorawer.dll", WerScope::kPerUser},          // current folder of C:
      {L"C:\\", WerScope::kPerUser},
      {L"\\\\", WerScope::kPerMachine},
      {L"1:\\lumorawer.dll", WerScope::kPerUser},
      {L"C:\\Suite\\lumorawer.dll", static_cast<WerScope>(7)},
  };
  ScopedWerStandIn wer;
  ASSERT_TRUE(wer.installed());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path ? host_play::Narrow(c.path) : std::string("(null)"));
    RegistrySandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    EXPECT_EQ(E_INVALIDARG, RegisterWerModule(c.path, c.scope));
    EXPECT_EQ(E_INVALIDARG, UnregisterWerModule(c.path, c.scope));
    EXPECT_EQ(0u, ValueCount(sandbox.machine()));
    EXPECT_EQ(0u, ValueCount(sandbox.user()));
  }
  EXPECT_EQ(0, wer.registered.calls);
  EXPECT_EQ(0, wer.unregistered.calls);
}

TEST(SuiteWerRegistration, RegistryThatRefusesTheKeyStopsBeforeWer) {
  // A volatile parent key cannot take the non-volatile key of the list: a
  // real refusal by the registry.
  for (WerScope scope : {WerScope::kPerMachine, WerScope::kPerUser}) {
    SCOPED_TRACE(ScopeName(scope));
    RegistrySandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    ScopedRegKey parent;
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegCreateKeyExW(SandboxRoot(sandbox, scope), L"Software\\Microsoft\\Windows\\Windows Error Reporting",
                                0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, parent.put(), nullptr));
    parent.reset();
    const std::wstring path = ModulePath();
    {
      ScopedWerStandIn wer(PredefinedRoot(scope));
      ASSERT_TRUE(wer.installed());
      EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE), RegisterWerModule(path.c_str(), scope));
      EXPECT_EQ(0, wer.registered.calls);
    }
    ExpectNotListed(SandboxRoot(sandbox, scope), path);
  }
}

TEST(SuiteWerRegistration, UnregisteringReportsAKeyItMayNotOpen) {
  // A caller that is not elevated may read the machine's list but not change
  // it: the key opens for reading and refuses KEY_SET_VALUE. Wine's registry
  // grants everything, so the open is intercepted for the call.
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const std::wstring path = ModulePath();
  ASSERT_EQ(S_OK, RegisterWerModule(path.c_str(), WerScope::kPerMachine));
  HRESULT result = S_OK;
  {
    ScopedImportHook<&::RegOpenKeyExW> hook(ThisModule(), [](HKEY, LPCWSTR, DWORD, REGSAM, PHKEY result) -> LSTATUS {
      if (result) *result = nullptr;
      return ERROR_ACCESS_DENIED;
    });
    ASSERT_TRUE(hook.installed());
    result = UnregisterWerModule(path.c_str(), WerScope::kPerMachine);
  }
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), result);
  ExpectListedAsDwordZero(sandbox.machine(), path);
}

TEST(SuiteWerRegistration, LeavesNoHandleOpenOnAnyPath) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const std::wstring path = ModulePath();
  // The user hive refuses the key for real (a volatile parent); the machine
  // hive takes it.
  ScopedRegKey parent;
  ASSERT_EQ(ERROR_SUCCESS,
            ::RegCreateKeyExW(sandbox.user(), L"Software\\Microsoft\\Windows\\Windows Error Reporting", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, parent.put(), nullptr));
  parent.reset();
  // Warm up whatever the registry and the loader keep open on first use.
  ASSERT_EQ(S_OK, RegisterWerModule(path.c_str(), WerScope::kPerMachine));
  ASSERT_EQ(S_OK, UnregisterWerModule(path.c_str(), WerScope::kPerMachine));

  const size_t before = CountOwnHandles();
  ASSERT_NE(0u, before);
  EXPECT_EQ(S_OK, RegisterWerModule(path.c_str(), WerScope::kPerMachine));
  EXPECT_EQ(S_OK, UnregisterWerModule(path.c_str(), WerScope::kPerUser));  // no user key to delete from
  EXPECT_EQ(S_OK, RegisterWerModule(path.c_str(), WerScope::kPerMachine));
  EXPECT_EQ(S_OK, UnregisterWerModule(path.c_str(), WerScope::kPerMachine));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE), RegisterWerModule(path.c_str(), WerScope::kPerUser));
  {
    // WER refusing: the value just written is taken back.
    ScopedWerStandIn wer(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(wer.installed());
    wer.register_answer = E_FAIL;
    EXPECT_EQ(E_FAIL, RegisterWerModule(path.c_str(), WerScope::kPerMachine));
  }
  EXPECT_EQ(before, CountOwnHandles());
}

// --- what WER is given, and WER's answers ----------------------------------

TEST(SuiteWerRegistration, HandsWerThePathAndContextOnceTheValueIsListed) {
  const struct {
    const wchar_t* path;
    WerScope scope;
    void* context;
  } cases[] = {
      {L"C:\\Program Files (x86)\\Corvanta\\Lumora\\lumorawer.dll", WerScope::kPerMachine,
       reinterpret_cast<void*>(0x1234)},
      {L"c:/suite/lumorawer.dll", WerScope::kPerUser, nullptr},
      {L"\\\\server\\share\\lumorawer.dll", WerScope::kPerUser, reinterpret_cast<void*>(0xFFFFFFF0)},
      {L"\\\\?\\C:\\Suite\\lumorawer.dll", WerScope::kPerMachine, nullptr},
      {L"C:\\Suite\\lumorawer.dll", WerScope::kProcessOnly, reinterpret_cast<void*>(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(host_play::Narrow(c.path));
    RegistrySandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    ScopedWerStandIn wer(PredefinedRoot(c.scope));
    ASSERT_TRUE(wer.installed());

    EXPECT_EQ(S_OK, RegisterWerModule(c.path, c.scope, c.context));
    EXPECT_EQ(1, wer.registered.calls);
    EXPECT_EQ(std::wstring(c.path), wer.registered.path);
    EXPECT_EQ(c.context, wer.registered.context);
    EXPECT_EQ(c.scope != WerScope::kProcessOnly, wer.registered.listed_when_called);

    EXPECT_EQ(S_OK, UnregisterWerModule(c.path, c.scope, c.context));
    EXPECT_EQ(1, wer.unregistered.calls);
    EXPECT_EQ(std::wstring(c.path), wer.unregistered.path);
    EXPECT_EQ(c.context, wer.unregistered.context);
    EXPECT_EQ(0u, ValueCount(sandbox.machine()));
    EXPECT_EQ(0u, ValueCount(sandbox.user()));
  }
}

TEST(SuiteWerRegistration, ValueOfAnotherTypeIsRewrittenAndRegisteringTwiceKeepsOneValue) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const std::wstring path = ModulePath();
  ASSERT_EQ(ERROR_SUCCESS, SetString(sandbox.user(), kModulesKey, path, L"left by hand"));
  ScopedWerStandIn wer(HKEY_CURRENT_USER);
  ASSERT_TRUE(wer.installed());
  EXPECT_EQ(S_OK, RegisterWerModule(path.c_str(), WerScope::kPerUser));
  EXPECT_EQ(S_OK, RegisterWerModule(path.c_str(), WerScope::kPerUser));
  ExpectListedAsDwordZero(sandbox.user(), path);
  EXPECT_EQ(1u, ValueCount(sandbox.user()));
  EXPECT_EQ(2, wer.registered.calls);
  // Deleting what is already gone is no failure: an uninstaller may run twice.
  EXPECT_EQ(S_OK, UnregisterWerModule(path.c_str(), WerScope::kPerUser));
  EXPECT_EQ(S_OK, UnregisterWerModule(path.c_str(), WerScope::kPerUser));
  ExpectNotListed(sandbox.user(), path);
}

TEST(SuiteWerRegistration, RefusedRegistrationTakesBackOnlyAValueItCreated) {
  const struct {
    WerScope scope;
    bool listed_before;
  } cases[] = {
      {WerScope::kPerMachine, false},
      {WerScope::kPerMachine, true},
      {WerScope::kPerUser, false},
      {WerScope::kPerUser, true},
  };
  const std::wstring path = ModulePath();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << ScopeName(c.scope) << (c.listed_before ? ", listed before" : ", new"));
    RegistrySandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    HKEY root = SandboxRoot(sandbox, c.scope);
    if (c.listed_before) {
      ASSERT_EQ(ERROR_SUCCESS, SetDword(root, kModulesKey, path, 0));
    }
    ScopedWerStandIn wer(PredefinedRoot(c.scope));
    ASSERT_TRUE(wer.installed());
    // As when the process has registered as many modules as WER allows.
    wer.register_answer = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), RegisterWerModule(path.c_str(), c.scope));
    EXPECT_EQ(1, wer.registered.calls);
    EXPECT_TRUE(wer.registered.listed_when_called);
    if (c.listed_before) {
      ExpectListedAsDwordZero(root, path);
    } else {
      ExpectNotListed(root, path);
    }
  }
}

TEST(SuiteWerRegistration, RefusedUnregistrationIsReportedAndTheValueStillGoes) {
  for (WerScope scope : {WerScope::kPerMachine, WerScope::kPerUser}) {
    SCOPED_TRACE(ScopeName(scope));
    RegistrySandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    const std::wstring path = ModulePath();
    ASSERT_EQ(ERROR_SUCCESS, SetDword(SandboxRoot(sandbox, scope), kModulesKey, path, 0));
    ScopedWerStandIn wer(PredefinedRoot(scope));
    ASSERT_TRUE(wer.installed());
    // WER refuses (as it refuses a process that never registered the path;
    // which failure code it is does not matter here).
    wer.unregister_answer = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), UnregisterWerModule(path.c_str(), scope));
    EXPECT_EQ(1, wer.unregistered.calls);
    ExpectNotListed(SandboxRoot(sandbox, scope), path);
  }
}

TEST(SuiteWerRegistration, WindowsWithoutWerFunctionsIsReportedAndLeftAsItWas) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const std::wstring path = ModulePath();
  ASSERT_EQ(ERROR_SUCCESS, SetDword(sandbox.machine(), kModulesKey, path, 0));
  ScopedWerStandIn wer;
  ASSERT_TRUE(wer.installed());
  wer.missing = true;
  for (WerScope scope : {WerScope::kPerMachine, WerScope::kPerUser, WerScope::kProcessOnly}) {
    SCOPED_TRACE(ScopeName(scope));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), RegisterWerModule(path.c_str(), scope));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), UnregisterWerModule(path.c_str(), scope));
  }
  ExpectListedAsDwordZero(sandbox.machine(), path);  // not deleted by the unregistration
  ExpectNotListed(sandbox.user(), path);             // not written by the registration
  EXPECT_EQ(0, wer.registered.calls + wer.unregistered.calls);
}

}  // namespace
}  // namespace lumora::test
