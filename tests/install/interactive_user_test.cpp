// The interactive user's hive as the host reaches it. Under Wine every
// process runs as one user in one session, with Wine's own explorer.exe as
// the shell: that path, the real tokens and the real hive are used as they
// are. Another user, another session and failing calls come from single
// interceptions of the calls that would answer so on Windows.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/scoped_resource.h"
#include "install/interactive_user.h"
#include "support/child_process.h"
#include "support/handle_count.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "host_play/output_line.h"

namespace lumora::test {
namespace {

// ---------------------------------------------------------------------------
// Interception of the calls this context makes. Every hook passes through to
// the real function unless the plan tells it to fail, and records what it was
// asked; the test's own checks call the real functions directly.

struct ProcessOpen {
  DWORD pid;
  DWORD access;
  BOOL inherit;
};

struct TokenOpen {
  DWORD pid;
  DWORD access;
  HANDLE token;  // weak; null when the open failed
};

struct Plan {
  // Faults.
  bool sids_differ = false;           // EqualSid answers FALSE
  DWORD thread_token_error = 0;       // OpenThreadToken fails with it
  bool own_session_fails = false;     // ProcessIdToSessionId(own pid) fails
  bool own_session_unset = false;     // ... succeeds without writing a session
  std::map<DWORD, DWORD> session_of;  // reported sessions of single pids
  DWORD session_of_others = 0;        // when not 0: every other pid's session
  bool snapshot_fails = false;
  int deny_process_at = 0;      // 1-based OpenProcess call that fails
  int deny_shell_token_at = 0;  // 1-based OpenProcessToken call on a shell that fails
  bool deny_every_shell_token = false;
  bool own_token_fails = false;
  int token_info_fail_at = 0;  // 1-based GetTokenInformation call that fails...
  DWORD token_info_error = 0;  // ... with this error
  int null_sid_at = 0;         // that call succeeds with a null Sid
  int invalid_sid_at = 0;      // 1-based IsValidSid call that answers FALSE
  bool impersonation_fails = false;
  LONG open_user_status = ERROR_SUCCESS;  // RegOpenCurrentUser fails with it

  // Records.
  std::vector<std::string> calls;  // ImpersonateLoggedOnUser, RegOpenCurrentUser, RevertToSelf
  std::vector<DWORD> thread_token_access;
  std::vector<BOOL> thread_token_as_self;
  std::vector<DWORD> session_queries;
  std::vector<DWORD> session_presets;
  int snapshots = 0;
  DWORD snapshot_flags = 0;
  DWORD snapshot_pid = 0xFFFF;
  DWORD first_entry_size = 0;
  std::vector<std::pair<DWORD, std::wstring>> walked;
  std::vector<ProcessOpen> process_opens;
  std::vector<TokenOpen> token_opens;
  int shell_token_calls = 0;
  int token_info_calls = 0;
  int valid_sid_calls = 0;
  int equal_sid_calls = 0;
  HANDLE impersonation_token = nullptr;
  REGSAM open_user_access = 0;
  bool token_during_open = false;
  std::set<void*> live_blocks;
  int blocks = 0;
};

template <typename Function>
Function* RealExport(const char* function) {
  void* address = ExportOf("advapi32.dll", function);
  if (address == nullptr) address = ExportOf("kernel32.dll", function);
  return reinterpret_cast<Function*>(address);
}

// Whether the calling thread runs on a token of its own, asked of the real
// function so that no hook records it.
bool ThreadHasToken(DWORD* error = nullptr) {
  ScopedHandle token;
  auto open = RealExport<decltype(::OpenThreadToken)>("OpenThreadToken");
  const BOOL has = open(::GetCurrentThread(), TOKEN_QUERY, FALSE, token.put());
  if (error) *error = has ? 0 : ::GetLastError();
  return has != FALSE;
}

DWORD PidOf(HANDLE process) { return ::GetProcessId(process); }

// Every interception above, for one scope, recording into `plan`, which
// starts afresh.
class TokenApiHooks {
 public:
  explicit TokenApiHooks(Plan& plan)
      : plan_((plan = Plan(), plan)),
        open_thread_token_(ThisModule(),
                           [this](HANDLE thread, DWORD access, BOOL as_self, PHANDLE token) -> BOOL {
                             plan_.thread_token_access.push_back(access);
                             plan_.thread_token_as_self.push_back(as_self);
                             if (plan_.thread_token_error != 0) {
                               ::SetLastError(plan_.thread_token_error);
                               return FALSE;
                             }
                             return open_thread_token_.original()(thread, access, as_self, token);
                           }),
        session_(ThisModule(), [this](DWORD pid, DWORD* session) { return SessionOf(pid, session); }),
        snapshot_(ThisModule(),
                  [this](DWORD flags, DWORD pid) {
                    ++plan_.snapshots;
                    plan_.snapshot_flags = flags;
                    plan_.snapshot_pid = pid;
                    if (plan_.snapshot_fails) {
                      ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                      return INVALID_HANDLE_VALUE;
                    }
                    return snapshot_.original()(flags, pid);
                  }),
        first_(ThisModule(),
               [this](HANDLE snapshot, LPPROCESSENTRY32W entry) {
                 plan_.first_entry_size = entry->dwSize;
                 return RecordEntry(first_.original()(snapshot, entry), entry);
               }),
        next_(ThisModule(),
              [this](HANDLE snapshot, LPPROCESSENTRY32W entry) {
                return RecordEntry(next_.original()(snapshot, entry), entry);
              }),
        open_process_(ThisModule(),
                      [this](DWORD access, BOOL inherit, DWORD pid) -> HANDLE {
                        plan_.process_opens.push_back({pid, access, inherit});
                        if (static_cast<int>(plan_.process_opens.size()) == plan_.deny_process_at) {
                          ::SetLastError(ERROR_ACCESS_DENIED);
                          return nullptr;
                        }
                        return open_process_.original()(access, inherit, pid);
                      }),
        open_process_token_(ThisModule(),
                            [this](HANDLE process, DWORD access, PHANDLE token) {
                              const DWORD pid = PidOf(process);
                              const bool own = pid == ::GetCurrentProcessId();
                              const bool denied = own ? plan_.own_token_fails
                                                      : (plan_.deny_every_shell_token ||
                                                         ++plan_.shell_token_calls == plan_.deny_shell_token_at);
                              BOOL opened = FALSE;
                              if (denied) {
                                ::SetLastError(ERROR_ACCESS_DENIED);
                              } else {
                                opened = open_process_token_.original()(process, access, token);
                              }
                              plan_.token_opens.push_back({pid, access, opened ? *token : nullptr});
                              return opened;
                            }),
        token_information_(ThisModule(),
                           [this](HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD length,
                                  PDWORD returned) -> BOOL {
                             const int call = ++plan_.token_info_calls;
                             if (call == plan_.token_info_fail_at) {
                               ::SetLastError(plan_.token_info_error);
                               return FALSE;
                             }
                             const BOOL filled =
                                 token_information_.original()(token, kind, information, length, returned);
                             if (filled && call == plan_.null_sid_at && information != nullptr) {
                               static_cast<TOKEN_USER*>(information)->User.Sid = nullptr;
                             }
                             return filled;
                           }),
        valid_sid_(ThisModule(),
                   [this](PSID sid) -> BOOL {
                     if (++plan_.valid_sid_calls == plan_.invalid_sid_at) return FALSE;
                     return valid_sid_.original()(sid);
                   }),
        equal_sid_(ThisModule(),
                   [this](PSID a, PSID b) -> BOOL {
                     ++plan_.equal_sid_calls;
                     if (plan_.sids_differ) return FALSE;
                     return equal_sid_.original()(a, b);
                   }),
        impersonate_(ThisModule(),
                     [this](HANDLE token) -> BOOL {
                       plan_.calls.push_back("ImpersonateLoggedOnUser");
                       plan_.impersonation_token = token;
                       if (plan_.impersonation_fails) {
                         ::SetLastError(ERROR_ACCESS_DENIED);
                         return FALSE;
                       }
                       return impersonate_.original()(token);
                     }),
        revert_(ThisModule(),
                [this]() {
                  plan_.calls.push_back("RevertToSelf");
                  return revert_.original()();
                }),
        open_user_(ThisModule(),
                   [this](REGSAM access, PHKEY key) -> LSTATUS {
                     plan_.calls.push_back("RegOpenCurrentUser");
                     plan_.open_user_access = access;
                     plan_.token_during_open = ThreadHasToken();
                     if (plan_.open_user_status != ERROR_SUCCESS) return plan_.open_user_status;
                     return open_user_.original()(access, key);
                   }),
        heap_alloc_(ThisModule(),
                    [this](HANDLE heap, DWORD flags, SIZE_T size) {
                      void* block = heap_alloc_.original()(heap, flags, size);
                      if (block != nullptr) {
                        ++plan_.blocks;
                        plan_.live_blocks.insert(block);
                      }
                      return block;
                    }),
        heap_free_(ThisModule(), [this](HANDLE heap, DWORD flags, LPVOID block) {
          plan_.live_blocks.erase(block);
          return heap_free_.original()(heap, flags, block);
        }) {
    const std::pair<const char*, bool> hooked[] = {
        {"OpenThreadToken", open_thread_token_.installed()},
        {"ProcessIdToSessionId", session_.installed()},
        {"CreateToolhelp32Snapshot", snapshot_.installed()},
        {"Process32FirstW", first_.installed()},
        {"Process32NextW", next_.installed()},
        {"OpenProcess", open_process_.installed()},
        {"OpenProcessToken", open_process_token_.installed()},
        {"GetTokenInformation", token_information_.installed()},
        {"IsValidSid", valid_sid_.installed()},
        {"EqualSid", equal_sid_.installed()},
        {"ImpersonateLoggedOnUser", impersonate_.installed()},
        {"RevertToSelf", revert_.installed()},
        {"RegOpenCurrentUser", open_user_.installed()},
        {"HeapAlloc", heap_alloc_.installed()},
        {"HeapFree", heap_free_.installed()},
    };
    for (const auto& hook : hooked) {
      if (!hook.second) missing_ += std::string(hook.first) + " ";
    }
  }
  TokenApiHooks(const TokenApiHooks&) = delete;
  TokenApiHooks& operator=(const TokenApiHooks&) = delete;

  bool installed() const { return missing_.empty(); }
  const std::string& missing() const { return missing_; }

 private:
  BOOL SessionOf(DWORD pid, DWORD* session) {
    plan_.session_queries.push_back(pid);
    plan_.session_presets.push_back(*session);
    if (pid == ::GetCurrentProcessId()) {
      if (plan_.own_session_fails) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      if (plan_.own_session_unset) return TRUE;
      return session_.original()(pid, session);
    }
    const auto reported = plan_.session_of.find(pid);
    if (reported != plan_.session_of.end()) {
      *session = reported->second;
      return TRUE;
    }
    if (plan_.session_of_others != 0) {
      *session = plan_.session_of_others;
      return TRUE;
    }
    return session_.original()(pid, session);
  }

  BOOL RecordEntry(BOOL found, const PROCESSENTRY32W* entry) {
    if (found) plan_.walked.emplace_back(entry->th32ProcessID, entry->szExeFile);
    return found;
  }

  // Before the hooks: a hook may be called as soon as it is in. The hooks
  // end in reverse order.
  Plan& plan_;
  std::string missing_;
  ScopedImportHook<&::OpenThreadToken> open_thread_token_;
  ScopedImportHook<&::ProcessIdToSessionId> session_;
  ScopedImportHook<&::CreateToolhelp32Snapshot> snapshot_;
  ScopedImportHook<&::Process32FirstW> first_;
  ScopedImportHook<&::Process32NextW> next_;
  ScopedImportHook<&::OpenProcess> open_process_;
  ScopedImportHook<&::OpenProcessToken> open_process_token_;
  ScopedImportHook<&::GetTokenInformation> token_information_;
  ScopedImportHook<&::IsValidSid> valid_sid_;
  ScopedImportHook<&::EqualSid> equal_sid_;
  ScopedImportHook<&::ImpersonateLoggedOnUser> impersonate_;
  ScopedImportHook<&::RevertToSelf> revert_;
  ScopedImportHook<&::RegOpenCurrentUser> open_user_;
  ScopedImportHook<&::HeapAlloc> heap_alloc_;
  ScopedImportHook<&::HeapFree> heap_free_;
};

#define ASSERT_HOOKED(hooks) ASSERT_TRUE((hooks).installed()) << "not imported: " << (hooks).missing()

// ---------------------------------------------------------------------------
// Helpers of the tests themselves.

std::vector<DWORD> ShellsIn(const std::vector<std::pair<DWORD, std::wstring>>& walked) {
  std::vector<DWORD> shells;
  for (const auto& entry : walked) {
    if (_wcsicmp(entry.second.c_str(), L"explorer.exe") == 0) shells.push_back(entry.first);
  }
  return shells;
}

std::vector<DWORD> OpenedPids(const Plan& plan) {
  std::vector<DWORD> pids;
  for (const ProcessOpen& open : plan.process_opens) pids.push_back(open.pid);
  return pids;
}

HANDLE ShellTokenOf(const Plan& plan, DWORD pid) {
  for (const TokenOpen& open : plan.token_opens) {
    if (open.pid == pid && open.token != nullptr) return open.token;
  }
  return nullptr;
}

// The handle count before a table of cases. gtest keeps SCOPED_TRACE's
// stack per thread and, on Windows, watches the thread through a handle of
// its own from the first trace on; that one is taken in here first.
size_t HandlesBeforeCases() {
  SCOPED_TRACE("counting handles");
  return CountOwnHandles();
}

// The walk as text, for failure messages.
std::string Describe(const std::vector<std::pair<DWORD, std::wstring>>& walked) {
  std::string text;
  for (const auto& entry : walked) text += std::to_string(entry.first) + ":" + host_play::Narrow(entry.second) + " ";
  return text;
}

bool Contains(const std::vector<DWORD>& pids, DWORD pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Pids of the image names "explorer.exe" in a fresh snapshot of the test's own.
std::vector<DWORD> RunningShells() {
  std::vector<DWORD> shells;
  const ScopedFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return shells;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (_wcsicmp(entry.szExeFile, L"explorer.exe") == 0) shells.push_back(entry.th32ProcessID);
  }
  return shells;
}

// The puppet running under `image_name` from a folder of its own.
struct NamedPuppet {
  explicit NamedPuppet(const std::wstring& image_name) : folder(L"shell") {
    const std::wstring image = PuppetAs(folder, image_name);
    started = !image.empty() && child.Start(image, L"--wait");
  }
  ScratchDir folder;
  ChildProcess child;
  bool started = false;
};

// A shell of the interactive user for the code to find: a puppet named
// explorer.exe, kept until this test process ends. Shells of other test
// processes come and go while this one runs, so none of them is relied on.
// Asking for the desktop would start Wine's own shell instead, but that one
// takes the standard error of the process that asked and stays while any
// program of the session uses the desktop, which kept CTest waiting on a
// case long after it had passed.
bool AShellRuns() {
  static NamedPuppet shell(L"explorer.exe");
  return shell.started && !RunningShells().empty();
}

// A value written into the real hive of the user this process runs as,
// under a private key that goes away with the object.
class UserHiveMarker {
 public:
  UserHiveMarker()
      : sub_key_(L"Software\\LumoraTests\\interactive-" + std::to_wstring(::GetCurrentProcessId())),
        text_(L"marker " + std::to_wstring(::GetCurrentProcessId()) + L" " + std::to_wstring(::GetTickCount())) {
    ScopedRegKey hive;
    ScopedRegKey key;
    // The process's own predefined key, not redirected here: the same hive
    // RegOpenCurrentUser opens for this user.
    ok_ = ::RegOpenCurrentUser(KEY_ALL_ACCESS, hive.put()) == ERROR_SUCCESS &&
          ::RegCreateKeyExW(hive.get(), sub_key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr) ==
              ERROR_SUCCESS &&
          ::RegSetValueExW(key.get(), L"marker", 0, REG_SZ, reinterpret_cast<const BYTE*>(text_.c_str()),
                           static_cast<DWORD>((text_.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~UserHiveMarker() {
    ScopedRegKey hive;
    if (::RegOpenCurrentUser(KEY_ALL_ACCESS, hive.put()) == ERROR_SUCCESS)
      ::RegDeleteTreeW(hive.get(), sub_key_.c_str());
  }
  UserHiveMarker(const UserHiveMarker&) = delete;
  UserHiveMarker& operator=(const UserHiveMarker&) = delete;

  bool ok() const { return ok_; }
  const std::wstring& text() const { return text_; }

  // The marker as read under `root`; empty when it is not there.
  std::wstring ReadUnder(HKEY root) const {
    ScopedRegKey key;
    if (::RegOpenKeyExW(root, sub_key_.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return std::wstring();
    wchar_t buffer[128] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status =
        ::RegQueryValueExW(key.get(), L"marker", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::wstring(buffer) : std::wstring();
  }

 private:
  std::wstring sub_key_;
  std::wstring text_;
  bool ok_ = false;
};

std::vector<std::string> Sequence(std::initializer_list<const char*> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

// ---------------------------------------------------------------------------
// GetInteractiveUserRegistryRoot

TEST(GetInteractiveUserRegistryRoot, SameUserOpensThatUsersHiveWithoutImpersonating) {
  Plan plan;
  ASSERT_TRUE(AShellRuns());
  UserHiveMarker marker;
  ASSERT_TRUE(marker.ok());
  ASSERT_FALSE(ThreadHasToken());

  HKEY root = nullptr;
  {
    TokenApiHooks hooks(plan);
    ASSERT_HOOKED(hooks);
    root = GetInteractiveUserRegistryRoot();
  }
  ASSERT_NE(nullptr, root);
  // Wine's shell runs as this very user: the key is opened on the process
  // token, with nothing to undo.
  EXPECT_EQ(Sequence({"RegOpenCurrentUser"}), plan.calls);
  EXPECT_EQ(static_cast<REGSAM>(KEY_READ), plan.open_user_access);
  EXPECT_FALSE(plan.token_during_open);
  EXPECT_EQ(1, plan.equal_sid_calls);
  DWORD error = 0;
  EXPECT_FALSE(ThreadHasToken(&error));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_TOKEN), error);
  EXPECT_EQ(marker.text(), marker.ReadUnder(root));
  EXPECT_TRUE(plan.live_blocks.empty());
}

TEST(GetInteractiveUserRegistryRoot, AnotherUsersShellIsImpersonatedForTheOpenOnly) {
  Plan plan;
  ASSERT_TRUE(AShellRuns());
  UserHiveMarker marker;
  ASSERT_TRUE(marker.ok());
  HKEY root = nullptr;
  {
    TokenApiHooks hooks(plan);
    ASSERT_HOOKED(hooks);
    plan.sids_differ = true;
    root = GetInteractiveUserRegistryRoot();
  }
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(Sequence({"ImpersonateLoggedOnUser", "RegOpenCurrentUser", "RevertToSelf"}), plan.calls);
  EXPECT_TRUE(plan.token_during_open);
  EXPECT_FALSE(ThreadHasToken());
  // The identity borrowed is the shell's token, which is closed by now: the
  // impersonation lived on its own until RevertToSelf.
  const std::vector<DWORD> shells = ShellsIn(plan.walked);
  ASSERT_FALSE(shells.empty());
  const HANDLE shell_token = ShellTokenOf(plan, OpenedPids(plan).front());
  ASSERT_NE(nullptr, shell_token);
  EXPECT_EQ(shell_token, plan.impersonation_token);
  EXPECT_TRUE(Contains(shells, OpenedPids(plan).front()));
  // The shell's user is this same account under Wine, so its hive holds
  // what this process wrote.
  EXPECT_EQ(marker.text(), marker.ReadUnder(root));
}

TEST(GetInteractiveUserRegistryRoot, AThreadThatImpersonatesKeepsItsIdentity) {
  Plan plan;
  UserHiveMarker marker;
  ASSERT_TRUE(marker.ok());
  ASSERT_TRUE(::ImpersonateSelf(SecurityImpersonation));
  ASSERT_TRUE(ThreadHasToken());
  HKEY root = nullptr;
  {
    TokenApiHooks hooks(plan);
    ASSERT_HOOKED(hooks);
    plan.sids_differ = true;  // a shell of another user would not matter either
    root = GetInteractiveUserRegistryRoot();
  }
  const bool still_impersonating = ThreadHasToken();
  auto revert = RealExport<decltype(::RevertToSelf)>("RevertToSelf");
  revert();

  ASSERT_NE(nullptr, root);
  EXPECT_EQ(Sequence({"RegOpenCurrentUser"}), plan.calls);
  EXPECT_TRUE(plan.token_during_open);
  EXPECT_TRUE(still_impersonating);
  EXPECT_EQ(0, plan.snapshots);
  EXPECT_EQ(marker.text(), marker.ReadUnder(root));
}

TEST(GetInteractiveUserRegistryRoot, KeepsTheKeyAndLooksAtNothingAgain) {
  Plan plan;
  ASSERT_TRUE(AShellRuns());
  const HKEY first = GetInteractiveUserRegistryRoot();
  ASSERT_NE(nullptr, first);

  TokenApiHooks hooks(plan);
  ASSERT_HOOKED(hooks);
  plan.sids_differ = true;
  EXPECT_EQ(first, GetInteractiveUserRegistryRoot());
  EXPECT_EQ(first, GetInteractiveUserRegistryRoot());
  EXPECT_TRUE(plan.calls.empty());
  EXPECT_EQ(0, plan.snapshots);
  EXPECT_TRUE(plan.thread_token_access.empty());
  EXPECT_TRUE(plan.token_opens.empty());
  EXPECT_TRUE(plan.session_queries.empty());
}

TEST(GetInteractiveUserRegistryRoot, AFailedOpenIsTriedAgainOnTheNextCall) {
  Plan plan;
  ASSERT_TRUE(AShellRuns());
  TokenApiHooks hooks(plan);
  ASSERT_HOOKED(hooks);
  plan.sids_differ = true;
  plan.open_user_status = ERROR_ACCESS_DENIED;

  const size_t handles_before = CountOwnHandles();
  EXPECT_EQ(nullptr, GetInteractiveUserRegistryRoot());
  const size_t handles_after = CountOwnHandles();
  // The failed attempt left nothing open: no token, process or snapshot.
  EXPECT_EQ(handles_before, handles_after);
  EXPECT_TRUE(plan.live_blocks.empty());
  EXPECT_EQ(Sequence({"ImpersonateLoggedOnUser", "RegOpenCurrentUser", "RevertToSelf"}), plan.calls);
  EXPECT_FALSE(ThreadHasToken());
  EXPECT_EQ(1, plan.snapshots);

  plan.open_user_status = ERROR_SUCCESS;
  const HKEY opened = GetInteractiveUserRegistryRoot();
  ASSERT_NE(nullptr, opened);
  EXPECT_EQ(2, plan.snapshots);
  EXPECT_EQ(Sequence({"ImpersonateLoggedOnUser", "RegOpenCurrentUser", "RevertToSelf", "ImpersonateLoggedOnUser",
                      "RegOpenCurrentUser", "RevertToSelf"}),
            plan.calls);

  EXPECT_EQ(opened, GetInteractiveUserRegistryRoot());
  EXPECT_EQ(2, plan.snapshots);
  EXPECT_EQ(6u, plan.calls.size());
}

// ---------------------------------------------------------------------------
// GetInteractiveUserContext

// What this process's own token answers, asked of the real functions.
struct OwnToken {
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD elevated = 0;
  DWORD integrity = 0;
};

OwnToken ReadOwnTokenDirectly() {
  OwnToken own;
  ScopedHandle owned;
  auto open = RealExport<decltype(::OpenProcessToken)>("OpenProcessToken");
  auto query = RealExport<decltype(::GetTokenInformation)>("GetTokenInformation");
  if (!open(::GetCurrentProcess(), TOKEN_QUERY, owned.put())) return own;
  const HANDLE token = owned.get();  // weak
  DWORD size = 0;
  TOKEN_ELEVATION elevation = {};
  query(token, TokenElevationType, &own.type, sizeof(own.type), &size);
  if (query(token, TokenElevation, &elevation, sizeof(elevation), &size)) own.elevated = elevation.TokenIsElevated;
  alignas(TOKEN_MANDATORY_LABEL) BYTE label[sizeof(TOKEN_MANDATORY_LABEL) + SECURITY_MAX_SID_SIZE] = {};
  if (query(token, TokenIntegrityLevel, label, sizeof(label), &size)) {
    const PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label)->Label.Sid;
    own.integrity = *::GetSidSubAuthority(sid, *::GetSidSubAuthorityCount(sid) - 1u);
  }
  return own;
}

TEST(GetInteractiveUserContext, GivesTheKeptKeyWithTheFindingsOfTheAttemptThatOpenedIt) {
  Plan plan;
  ASSERT_TRUE(AShellRuns());
  const OwnToken own = ReadOwnTokenDirectly();
  ASSERT_NE(0u, own.integrity);

  InteractiveUserContext context;
  {
    TokenApiHooks hooks(plan);
    ASSERT_HOOKED(hooks);
    context = GetInteractiveUserContext();
  }
  ASSERT_NE(nullptr, context.key);
  EXPECT_EQ(context.key, GetInteractiveUserRegistryRoot());
  EXPECT_EQ(1, plan.snapshots) << "one walk for key and findings";
  const InteractiveUserFindings& findings = context.findings;
  EXPECT_TRUE(findings.host_token_read);
  EXPECT_EQ(own.type, findings.host_elevation_type);
  EXPECT_EQ(own.elevated != 0, findings.host_elevated);
  EXPECT_EQ(own.integrity, findings.host_integrity);
  EXPECT_TRUE(findings.shell_found);
  EXPECT_FALSE(findings.other_account);
  EXPECT_TRUE(findings.shell_integrity_known);

  // Asked again: the same findings, no second walk.
  const int snapshots = plan.snapshots;
  const InteractiveUserContext again = GetInteractiveUserContext();
  EXPECT_EQ(context.key, again.key);
  EXPECT_EQ(findings.host_integrity, again.findings.host_integrity);
  EXPECT_EQ(snapshots, plan.snapshots);
  CloseInteractiveUserRegistryRoot();
}

// The context is worked out once and kept for the process, so each of the
// three host reads fails on its own in a process of its own.
class HostTokenReadFailing : public testing::TestWithParam<int> {};

TEST_P(HostTokenReadFailing, AHostTokenThatCannotBeReadWholeIsNotRead) {
  Plan plan;
  ASSERT_TRUE(AShellRuns());
  InteractiveUserContext context;
  {
    TokenApiHooks hooks(plan);
    ASSERT_HOOKED(hooks);
    plan.token_info_fail_at = GetParam();
    plan.token_info_error = ERROR_ACCESS_DENIED;
    context = GetInteractiveUserContext();
  }
  EXPECT_NE(nullptr, context.key);
  EXPECT_FALSE(context.findings.host_token_read);
  EXPECT_TRUE(context.findings.shell_found) << "the shell is still looked at";
  CloseInteractiveUserRegistryRoot();
}

INSTANTIATE_TEST_SUITE_P(GetInteractiveUserContext, HostTokenReadFailing, testing::Values(1, 2, 3));

// ---------------------------------------------------------------------------
// InteractiveUserImpersonation

TEST(InteractiveUserImpersonation, ImpersonatesUnlessTheUsersAreKnownToBeTheSame) {
  Plan plan;
  ASSERT_TRUE(AShellRuns());
  // Calls of GetTokenInformation: 1 to 3 read the host's own elevation type,
  // elevation and level, 4 and 5 size and fill the shell's record, 6 and 7
  // the host's own; IsValidSid: 1 the host's level, 2 the shell's SID, 3 the
  // own one.
  const struct {
    const char* label;
    bool sids_differ;
    int token_info_fail_at;
    DWORD token_info_error;
    int null_sid_at;
    int invalid_sid_at;
    bool impersonation_fails;
    bool impersonates;
    int equal_sid_calls;
    int blocks;  // records allocated
  } cases[] = {
      {"same user", false, 0, 0, 0, 0, false, false, 1, 2},
      {"different users", true, 0, 0, 0, 0, false, true, 1, 2},
      {"shell's record size fails otherwise", false, 4, ERROR_ACCESS_DENIED, 0, 0, false, true, 0, 0},
      {"shell's record cannot be read", false, 5, ERROR_INVALID_PARAMETER, 0, 0, false, true, 0, 1},
      {"own record size fails otherwise", false, 6, ERROR_ACCESS_DENIED, 0, 0, false, true, 0, 1},
      {"own record cannot be read", false, 7, ERROR_INVALID_PARAMETER, 0, 0, false, true, 0, 2},
      {"shell's record has no SID", false, 0, 0, 5, 0, false, true, 0, 1},
      {"own record has no SID", false, 0, 0, 7, 0, false, true, 0, 2},
      {"shell's SID is invalid", false, 0, 0, 0, 2, false, true, 0, 1},
      {"own SID is invalid", false, 0, 0, 0, 3, false, true, 0, 2},
      {"impersonation itself fails", true, 0, 0, 0, 0, true, true, 1, 2},
  };
  // Every case together: a handle left open by any of them shows here.
  const size_t handles_before = HandlesBeforeCases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool flag = false;
    bool token_inside = false;
    {
      TokenApiHooks hooks(plan);
      ASSERT_HOOKED(hooks);
      plan.sids_differ = c.sids_differ;
      plan.token_info_fail_at = c.token_info_fail_at;
      plan.token_info_error = c.token_info_error;
      plan.null_sid_at = c.null_sid_at;
      plan.invalid_sid_at = c.invalid_sid_at;
      plan.impersonation_fails = c.impersonation_fails;
      {
        InteractiveUserImpersonation impersonation;
        flag = impersonation.impersonated;
        token_inside = ThreadHasToken();
      }
      EXPECT_EQ(c.equal_sid_calls, plan.equal_sid_calls);
      // Every record was released, whichever step ended the comparison.
      EXPECT_EQ(c.blocks, plan.blocks);
      EXPECT_TRUE(plan.live_blocks.empty());
    }
    EXPECT_EQ(c.impersonates, flag);
    EXPECT_EQ(c.impersonates && !c.impersonation_fails, token_inside);
    EXPECT_EQ(c.impersonates ? Sequence({"ImpersonateLoggedOnUser", "RevertToSelf"}) : Sequence({}), plan.calls);
    EXPECT_FALSE(ThreadHasToken());
    // The token queries ask for the user record of the own and the shell's
    // token (the own one first: its rights matter with no shell too), opened
    // with the access this context needs.
    ASSERT_FALSE(plan.token_opens.empty());
    EXPECT_EQ(static_cast<DWORD>(TOKEN_READ), plan.token_opens.front().access);
    EXPECT_EQ(::GetCurrentProcessId(), plan.token_opens.front().pid);
    EXPECT_EQ(static_cast<DWORD>(0xF), plan.token_opens.back().access);
  }
  EXPECT_EQ(handles_before, CountOwnHandles());
}

TEST(InteractiveUserImpersonation, StaysOnTheThreadsTokenWhenItCannotChooseAShell) {
  Plan plan;
  ASSERT_TRUE(AShellRuns());
  enum class Setup { kAlreadyImpersonating, kThreadTokenDenied, kNoShellToken, kOwnTokenDenied };
  const struct {
    const char* label;
    Setup setup;
    bool looks_for_shell;
  } cases[] = {
      {"the thread already impersonates", Setup::kAlreadyImpersonating, false},
      {"the thread's token cannot be asked for", Setup::kThreadTokenDenied, false},
      {"no shell token opens", Setup::kNoShellToken, true},
      {"the host's own token does not open", Setup::kOwnTokenDenied, true},
  };
  // Every case together: a handle left open by any of them shows here.
  const size_t handles_before = HandlesBeforeCases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.setup == Setup::kAlreadyImpersonating) {
      ASSERT_TRUE(::ImpersonateSelf(SecurityImpersonation));
    }
    const bool token_before = ThreadHasToken();
    bool flag = true;
    bool token_inside = false;
    {
      TokenApiHooks hooks(plan);
      ASSERT_HOOKED(hooks);
      // The users would differ: only the situation keeps the thread as it is.
      plan.sids_differ = true;
      plan.thread_token_error = c.setup == Setup::kThreadTokenDenied ? ERROR_ACCESS_DENIED : 0;
      plan.deny_every_shell_token = c.setup == Setup::kNoShellToken;
      plan.own_token_fails = c.setup == Setup::kOwnTokenDenied;
      {
        InteractiveUserImpersonation impersonation;
        flag = impersonation.impersonated;
        token_inside = ThreadHasToken();
      }
      EXPECT_TRUE(plan.calls.empty());
      EXPECT_EQ(c.looks_for_shell ? 1 : 0, plan.snapshots);
      EXPECT_EQ(0, plan.equal_sid_calls);
      ASSERT_EQ(1u, plan.thread_token_access.size());
      EXPECT_EQ(static_cast<DWORD>(TOKEN_QUERY), plan.thread_token_access[0]);
      EXPECT_FALSE(plan.thread_token_as_self[0]);
    }
    const bool token_after = ThreadHasToken();
    if (c.setup == Setup::kAlreadyImpersonating) RealExport<decltype(::RevertToSelf)>("RevertToSelf")();
    EXPECT_FALSE(flag);
    EXPECT_EQ(token_before, token_inside);
    EXPECT_EQ(token_before, token_after);
  }
  EXPECT_EQ(handles_before, CountOwnHandles());
}

// ---------------------------------------------------------------------------
// FindInteractiveUserToken

TEST(FindInteractiveUserToken, OpensTheTokenOfWinesOwnShell) {
  Plan plan;
  ASSERT_TRUE(AShellRuns());
  TokenApiHooks hooks(plan);
  ASSERT_HOOKED(hooks);
  const size_t handles_before = CountOwnHandles();
  ScopedFileHandle owned(FindInteractiveUserToken());
  const HANDLE token = owned.get();  // weak
  ASSERT_NE(INVALID_HANDLE_VALUE, token) << Describe(plan.walked);
  ASSERT_NE(nullptr, token);

  const std::vector<DWORD> shells = ShellsIn(plan.walked);
  ASSERT_FALSE(shells.empty());
  EXPECT_EQ(static_cast<DWORD>(TH32CS_SNAPPROCESS), plan.snapshot_flags);
  EXPECT_EQ(0u, plan.snapshot_pid);
  EXPECT_EQ(static_cast<DWORD>(sizeof(PROCESSENTRY32W)), plan.first_entry_size);
  ASSERT_EQ(1u, plan.process_opens.size());
  EXPECT_EQ(shells.front(), plan.process_opens[0].pid);
  EXPECT_EQ(static_cast<DWORD>(SYNCHRONIZE | PROCESS_QUERY_INFORMATION), plan.process_opens[0].access);
  EXPECT_FALSE(plan.process_opens[0].inherit);
  ASSERT_EQ(1u, plan.token_opens.size());
  EXPECT_EQ(static_cast<DWORD>(0xF), plan.token_opens[0].access);
  EXPECT_EQ(plan.token_opens[0].token, token);
  // The host's session first, then the shell's; each asked with nothing in
  // the answer yet.
  ASSERT_EQ(2u, plan.session_queries.size());
  EXPECT_EQ(::GetCurrentProcessId(), plan.session_queries[0]);
  EXPECT_EQ(shells.front(), plan.session_queries[1]);
  for (DWORD preset : plan.session_presets) EXPECT_EQ(0xFFFFFFFFu, preset);

  // A real token of the same user: it answers queries.
  BYTE record[256] = {};
  DWORD length = 0;
  EXPECT_TRUE(RealExport<decltype(::GetTokenInformation)>("GetTokenInformation")(token, TokenUser, record,
                                                                                 sizeof(record), &length));
  owned.reset();
  // Process handle and snapshot were closed; the token was the only handle.
  EXPECT_EQ(handles_before, CountOwnHandles());
}

TEST(FindInteractiveUserToken, TakesTheFirstShellInSnapshotOrderWhoseTokenOpens) {
  Plan plan;
  ASSERT_TRUE(AShellRuns());
  NamedPuppet second_shell(L"explorer.exe");
  ASSERT_TRUE(second_shell.started);

  // Which shell comes first is the snapshot's business: the expectations
  // follow the walk of the very call under test.
  enum class Deny { kNothing, kFirstToken, kFirstProcess, kEveryToken };
  const struct {
    const char* label;
    Deny deny;
  } cases[] = {
      {"both open: the first wins", Deny::kNothing},
      {"the first's token is denied", Deny::kFirstToken},
      {"the first cannot be opened", Deny::kFirstProcess},
      {"no token opens", Deny::kEveryToken},
  };
  // Every case together: a handle left open by any of them shows here.
  const size_t handles_before = HandlesBeforeCases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TokenApiHooks hooks(plan);
    ASSERT_HOOKED(hooks);
    plan.deny_every_shell_token = c.deny == Deny::kEveryToken;
    plan.deny_shell_token_at = c.deny == Deny::kFirstToken ? 1 : 0;
    plan.deny_process_at = c.deny == Deny::kFirstProcess ? 1 : 0;
    const ScopedFileHandle owned(FindInteractiveUserToken());
    const HANDLE token = owned.get();  // weak

    const std::vector<DWORD> shells = ShellsIn(plan.walked);
    ASSERT_GE(shells.size(), 2u) << Describe(plan.walked);
    ASSERT_TRUE(Contains(shells, second_shell.child.pid())) << Describe(plan.walked);
    if (c.deny == Deny::kEveryToken) {
      // Every candidate tried, in order, once.
      EXPECT_EQ(INVALID_HANDLE_VALUE, token);
      EXPECT_EQ(shells, OpenedPids(plan));
    } else {
      const size_t winner = c.deny == Deny::kNothing ? 0 : 1;
      ASSERT_NE(INVALID_HANDLE_VALUE, token);
      EXPECT_EQ(std::vector<DWORD>(shells.begin(), shells.begin() + winner + 1), OpenedPids(plan));
      EXPECT_EQ(ShellTokenOf(plan, shells[winner]), token);
    }
  }
  EXPECT_EQ(handles_before, CountOwnHandles());
}

TEST(FindInteractiveUserToken, CountsExplorerOfAnyCaseInTheHostSessionOnly) {
  Plan plan;
  ASSERT_TRUE(AShellRuns());
  NamedPuppet upper(L"EXPLORER.EXE");
  NamedPuppet suffixed(L"myexplorer.exe");
  NamedPuppet elsewhere(L"explorer.exe");
  ASSERT_TRUE(upper.started);
  ASSERT_TRUE(suffixed.started);
  ASSERT_TRUE(elsewhere.started);
  const DWORD upper_pid = upper.child.pid();
  const DWORD suffixed_pid = suffixed.child.pid();
  const DWORD elsewhere_pid = elsewhere.child.pid();

  {
    // With no token opening, every candidate is visited.
    TokenApiHooks hooks(plan);
    ASSERT_HOOKED(hooks);
    plan.deny_every_shell_token = true;
    plan.session_of[elsewhere_pid] = 7;
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindInteractiveUserToken());

    std::map<DWORD, std::wstring> names(plan.walked.begin(), plan.walked.end());
    ASSERT_EQ(L"EXPLORER.EXE", names[upper_pid]);
    ASSERT_EQ(L"myexplorer.exe", names[suffixed_pid]);
    ASSERT_EQ(L"explorer.exe", names[elsewhere_pid]);

    EXPECT_TRUE(Contains(plan.session_queries, upper_pid));
    EXPECT_TRUE(Contains(plan.session_queries, elsewhere_pid));
    EXPECT_FALSE(Contains(plan.session_queries, suffixed_pid));
    EXPECT_TRUE(Contains(OpenedPids(plan), upper_pid));
    EXPECT_FALSE(Contains(OpenedPids(plan), elsewhere_pid));
    EXPECT_FALSE(Contains(OpenedPids(plan), suffixed_pid));
  }
  {
    // Every other shell in another session: the upper-case image is the one.
    TokenApiHooks hooks(plan);
    ASSERT_HOOKED(hooks);
    plan.session_of_others = 7;
    DWORD host_session = 0;
    ASSERT_TRUE(
        RealExport<decltype(::ProcessIdToSessionId)>("ProcessIdToSessionId")(::GetCurrentProcessId(), &host_session));
    plan.session_of[upper_pid] = host_session;
    const ScopedFileHandle owned(FindInteractiveUserToken());
    const HANDLE token = owned.get();  // weak
    ASSERT_NE(INVALID_HANDLE_VALUE, token);
    EXPECT_EQ(std::vector<DWORD>{upper_pid}, OpenedPids(plan));
    EXPECT_EQ(ShellTokenOf(plan, upper_pid), token);
  }
}

TEST(FindInteractiveUserToken, GivesNothingWithoutTheHostsSessionOrASnapshot) {
  Plan plan;
  const struct {
    const char* label;
    bool own_session_fails;
    bool own_session_unset;
    bool snapshot_fails;
    int snapshots;
  } cases[] = {
      {"the host's session cannot be asked for", true, false, false, 0},
      {"the host's session stays unknown", false, true, false, 0},
      {"no snapshot", false, false, true, 1},
  };
  // Every case together: a handle left open by any of them shows here.
  const size_t handles_before = HandlesBeforeCases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TokenApiHooks hooks(plan);
    ASSERT_HOOKED(hooks);
    plan.own_session_fails = c.own_session_fails;
    plan.own_session_unset = c.own_session_unset;
    plan.snapshot_fails = c.snapshot_fails;
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindInteractiveUserToken());
    EXPECT_EQ(c.snapshots, plan.snapshots);
    EXPECT_TRUE(plan.process_opens.empty());
    EXPECT_TRUE(plan.token_opens.empty());
  }
  EXPECT_EQ(handles_before, CountOwnHandles());
}

}  // namespace
}  // namespace lumora::test
