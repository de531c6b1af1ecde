// The file a dump goes into: never one of someone else's, never through a
// link, under an access list of its own, and the reporter told only the name
// of a file this loaded instance created. Real files in this process's own
// temporary directory; Wine's real security descriptors where it keeps them
// (it maps access lists to Unix modes and back, and drops mandatory labels,
// so the label is checked in the descriptor handed to CreateFileW); single
// interceptions for what Wine cannot produce (a stranger's file owner, a
// file index handed out again, a failing random source).
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "callbacks/debugger_launch.h"
#include "dump/dump_file.h"
#include "dump/dump_file_name.h"
#include "dump/minidump_writer.h"
#include "support/random_source.h"
#include "support/stand_in_dbghelp.h"
#include "support/trust_rig.h"
#include "host_play/command_line.h"
#include "host_play/debugged_crash.h"
#include "host_play/dump_files.h"
#include "host_play/output_line.h"

namespace lumora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Key;

// ---------------------------------------------------------------------------
// Moved from the writer's cases: what may be waiting at the dump's name

TEST(WriteCrashMinidump, ASecondWriteInOneInstanceReplacesTheFirstUnderTheSameName) {
  StandInCrash setup;
  ASSERT_TRUE(setup.Ready());
  ASSERT_EQ(ERROR_SUCCESS, SetString(setup.sandbox.user(), kSuiteKey, L"refproportion", L"0"));
  const WER_RUNTIME_EXCEPTION_INFORMATION& info = setup.info;
  TestDbgHelp& stand_in = setup.stand_in;

  stand_in.Tag(L"a-first-write-with-a-longer-marker");
  ASSERT_TRUE(WriteCrashMinidump(info));
  const host_play::DumpFiles after_first = host_play::DumpFilesInTemp();
  ASSERT_EQ(1u, after_first.size());
  const std::wstring first = after_first.begin()->first;
  EXPECT_EQ(Marker("a-first-write-with-a-longer-marker", 1, 0x1920, false),
            ReadFileBytes(host_play::TempDirectory() + first));

  stand_in.Tag(L"second");
  ASSERT_TRUE(WriteCrashMinidump(info));
  EXPECT_THAT(host_play::DumpFilesInTemp(), ElementsAre(Key(first)));
  EXPECT_EQ(Marker("second", 1, 0x1920, false), ReadFileBytes(host_play::TempDirectory() + first));
  EXPECT_EQ(GetDumpFileName(), first);
}

// The one dump file in the temporary directory besides `except`, or empty.
std::wstring OtherDumpFile(const std::wstring& except) {
  std::wstring found;
  for (const auto& [name, written] : host_play::DumpFilesInTemp()) {
    if (name == except) continue;
    if (!found.empty()) return std::wstring();
    found = name;
  }
  return found;
}

// "{time}-<32 lower-case hex digits>.dmp" for the time name `plain`.
bool IsUnguessableFormOf(const std::wstring& name, const std::wstring& plain) {
  const std::wstring stem = plain.substr(0, plain.size() - 4);
  if (name.size() != stem.size() + 1 + 32 + 4) return false;
  if (name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != L'-') return false;
  if (name.compare(name.size() - 4, 4, L".dmp") != 0) return false;
  for (size_t i = stem.size() + 1; i < stem.size() + 33; ++i) {
    if (!std::iswxdigit(name[i]) || std::iswupper(name[i])) return false;
  }
  return true;
}

// What a process that can write the temporary directory may have waiting at
// the dump's name (known in advance: the name is the local time, fixed here
// by asking for it first). The planted file is left as it was; the dump goes
// under a second name that nobody could have known.
TEST(WriteCrashMinidump, AFileThatWasAtTheNameBeforeThisInstanceIsLeftAsItWasAndTheDumpTakesASecondName) {
  StandInCrash setup;
  ASSERT_TRUE(setup.Ready());
  const WER_RUNTIME_EXCEPTION_INFORMATION& info = setup.info;
  const Installation& installation = setup.installation;
  TestDbgHelp& stand_in = setup.stand_in;

  const std::wstring name = GetDumpFileName();
  const std::wstring dump = host_play::TempDirectory() + name;
  size_t writes = 0;
  for (const char* planted : {"", "MDMP-crafted, a file of someone else's, readable by its owner\n"}) {
    SCOPED_TRACE(planted);
    ASSERT_TRUE(WriteTextFile(dump, planted));
    const size_t handles_before = CountHandlesAfterProcessWideKeys();
    EXPECT_TRUE(WriteCrashMinidump(info));
    EXPECT_EQ(handles_before, CountOwnHandles());
    EXPECT_FALSE(IsLoaded(installation.dbghelp())) << "freed again";
    EXPECT_EQ(planted, ReadFileBytes(dump));
    const std::wstring second = OtherDumpFile(name);
    EXPECT_TRUE(IsUnguessableFormOf(second, name)) << host_play::Narrow(second);
    EXPECT_EQ(++writes, stand_in.Calls().size()) << "the dump went somewhere";
    EXPECT_EQ(second, TakeDumpFileNameForReporter()) << "the reporter is told the file written";
    ASSERT_TRUE(::DeleteFileW(dump.c_str()));
    ASSERT_TRUE(::DeleteFileW((host_play::TempDirectory() + second).c_str()));
  }
}

TEST(WriteCrashMinidump, ASecondWriteReplacesOnlyTheVeryFileTheFirstCreated) {
  StandInCrash setup;
  ASSERT_TRUE(setup.Ready());
  ASSERT_EQ(ERROR_SUCCESS, SetString(setup.sandbox.user(), kSuiteKey, L"refproportion", L"0"));
  const WER_RUNTIME_EXCEPTION_INFORMATION& info = setup.info;
  TestDbgHelp& stand_in = setup.stand_in;
  const std::wstring name = GetDumpFileName();
  const std::wstring dump = host_play::TempDirectory() + name;
  stand_in.Tag(L"first");
  ASSERT_TRUE(WriteCrashMinidump(info));
  const std::string first = Marker("first", 1, kDumpTypeBase, false);
  ASSERT_EQ(first, ReadFileBytes(dump));

  // A second name for the dump: whoever made it could read the next one.
  const std::wstring second_name = host_play::TempDirectory() + L"second-name-of-the-dump.dmp.txt";
  ASSERT_TRUE(::CreateHardLinkW(second_name.c_str(), dump.c_str(), nullptr)) << ::GetLastError();
  stand_in.Tag(L"through-a-second-name");
  EXPECT_TRUE(WriteCrashMinidump(info)) << "written under a name of its own";
  EXPECT_EQ(first, ReadFileBytes(dump));
  const std::wstring elsewhere = OtherDumpFile(name);
  ASSERT_TRUE(IsUnguessableFormOf(elsewhere, name)) << host_play::Narrow(elsewhere);
  EXPECT_EQ(Marker("through-a-second-name", 1, kDumpTypeBase, false),
            ReadFileBytes(host_play::TempDirectory() + elsewhere));
  ASSERT_TRUE(::DeleteFileW((host_play::TempDirectory() + elsewhere).c_str()));

  // That name gone, the file is this instance's own again and is replaced.
  ASSERT_TRUE(::DeleteFileW(second_name.c_str()));
  stand_in.Tag(L"again");
  EXPECT_TRUE(WriteCrashMinidump(info));
  EXPECT_EQ(Marker("again", 1, kDumpTypeBase, false), ReadFileBytes(dump));

  // Another file put in its place (made while the dump still existed, so
  // that it cannot have the dump's file index).
  const std::wstring other = host_play::TempDirectory() + L"other.txt";
  ASSERT_TRUE(WriteTextFile(other, "someone else's"));
  ASSERT_TRUE(::MoveFileExW(other.c_str(), dump.c_str(), MOVEFILE_REPLACE_EXISTING)) << ::GetLastError();
  stand_in.Tag(L"into-the-other-file");
  const size_t handles_before = CountHandlesAfterProcessWideKeys();
  EXPECT_TRUE(WriteCrashMinidump(info));
  EXPECT_EQ(handles_before, CountOwnHandles());
  EXPECT_EQ("someone else's", ReadFileBytes(dump));
  EXPECT_EQ(4u, stand_in.Calls().size()) << "each write into a file of its own";
}

// A symbolic link at `link` to `target` (which must exist, so that the link
// can be seen): through the API where the system makes one; under Wine,
// whose CreateSymbolicLinkW answers TRUE and makes nothing, as a link of the
// Unix file system, which Wine follows like any path (it runs Unix programs
// such as ln, without a handle to wait on). False when neither gives a link.
bool MakeSymbolicLink(const std::wstring& link, const std::wstring& target) {
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
  }
  using UnixFileName = char* __cdecl(LPCWSTR);
  auto* unix_file_name = reinterpret_cast<UnixFileName*>(ExportOf("kernel32.dll", "wine_get_unix_file_name"));
  if (unix_file_name == nullptr) return false;
  std::wstring unix_paths[2];
  const std::wstring* paths[2] = {&target, &link};
  for (int i = 0; i < 2; ++i) {
    char* name = unix_file_name(paths[i]->c_str());
    if (name == nullptr) return false;
    unix_paths[i] = host_play::Widen(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
  }
  std::wstring line =
      L"Z:\\bin\\ln -s " + host_play::QuoteArgument(unix_paths[0]) + L" " + host_play::QuoteArgument(unix_paths[1]);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started = {};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
    return false;
  const ScopedHandle thread(started.hThread), process(started.hProcess);
  for (int wait = 0; wait < 100; ++wait) {
    if (::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    ::Sleep(50);
  }
  return false;
}

TEST(WriteCrashMinidump, ASymbolicLinkAtTheNameIsNotFollowed) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  Installation installation(sandbox);
  ASSERT_EQ(ERROR_SUCCESS, installation.status);
  ASSERT_TRUE(installation.Place(BinPath(L"dbghelp.dll")));
  TestDbgHelp stand_in;
  ScratchDir elsewhere(L"link-targets");
  const std::wstring name = GetDumpFileName();
  const std::wstring dump = host_play::TempDirectory() + name;
  const std::wstring target = elsewhere.Join(L"chosen-by-the-link.txt");
  ASSERT_TRUE(WriteTextFile(target, "the link's target"));
  if (!MakeSymbolicLink(dump, target)) GTEST_SKIP() << "no symbolic link could be made here";
  host_play::DebuggedCrash crash;
  ASSERT_TRUE(StartCrash(crash));
  const WER_RUNTIME_EXCEPTION_INFORMATION info = crash.WerInformation();

  EXPECT_TRUE(WriteCrashMinidump(info)) << "under a second name";
  EXPECT_EQ("the link's target", ReadFileBytes(target)) << "written through the link";
  // Now the link leads nowhere: following it would create the file.
  ASSERT_TRUE(::DeleteFileW(target.c_str()));
  EXPECT_TRUE(WriteCrashMinidump(info)) << "under a second name";
  EXPECT_FALSE(FileExists(target)) << "created through the link";
  EXPECT_EQ(2u, stand_in.Calls().size()) << "each into a file of its own";
  for (const auto& [file, written] : host_play::DumpFilesInTemp()) {
    if (file != name) {
      EXPECT_TRUE(IsUnguessableFormOf(file, name)) << host_play::Narrow(file);
    }
  }
  ::DeleteFileW(dump.c_str());
}

TEST(WriteCrashMinidump, AFileThatCannotBeCreatedGivesFalseWithoutAnyWrite) {
  StandInCrash setup;
  ASSERT_TRUE(setup.Ready());
  const WER_RUNTIME_EXCEPTION_INFORMATION& info = setup.info;
  const Installation& installation = setup.installation;
  TestDbgHelp& stand_in = setup.stand_in;

  // A folder where the dump should go: CreateFileW fails for real. The
  // second name is refused by interception (it cannot be known in advance).
  const std::wstring in_the_way = host_play::TempDirectory() + GetDumpFileName();
  ASSERT_TRUE(::CreateDirectoryW(in_the_way.c_str(), nullptr));

  const size_t handles_before = CountHandlesAfterProcessWideKeys();
  {
    // CreateFileW as the module sees it: every .dmp but the time name
    // refused, so that neither name can be had.
    ScopedImportHook<&::CreateFileW> hook(
        ThisModule(), [&](LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flags, HANDLE template_file) {
          if (path != nullptr && EndsWith(path, L".dmp") && in_the_way != path) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
          }
          return hook.original()(path, access, share, security, disposition, flags, template_file);
        });
    ASSERT_TRUE(hook.installed());
    EXPECT_FALSE(WriteCrashMinidump(info));
  }
  EXPECT_EQ(handles_before, CountOwnHandles());
  EXPECT_FALSE(IsLoaded(installation.dbghelp())) << "freed again";
  EXPECT_TRUE(stand_in.Calls().empty()) << "no write attempted";
  EXPECT_TRUE(IsDirectory(in_the_way));
  ::RemoveDirectoryW(in_the_way.c_str());
}

// ---------------------------------------------------------------------------
// The name the reporter is told

TEST(TakeDumpFileNameForReporter, NamesOnlyAFileThisInstanceCreatedAndOnceOnly) {
  const std::wstring temp = host_play::TempDirectory();
  const std::wstring name = GetDumpFileName();

  // No file created yet: a fresh name under which nothing is, a new one each
  // time, and never the time name that anyone could have planted a file at.
  ASSERT_TRUE(WriteTextFile(temp + name, "MDMP-crafted"));
  const std::wstring none_a = TakeDumpFileNameForReporter();
  const std::wstring none_b = TakeDumpFileNameForReporter();
  EXPECT_TRUE(IsUnguessableFormOf(none_a, name)) << host_play::Narrow(none_a);
  EXPECT_TRUE(IsUnguessableFormOf(none_b, name)) << host_play::Narrow(none_b);
  EXPECT_NE(none_a, none_b);
  EXPECT_FALSE(FileExists(temp + none_a));

  // A file created under a second name (the time name is taken): that name,
  // once; afterwards a fresh one again.
  {
    ScopedFileHandle file = CreateDumpFile(temp);
    ASSERT_TRUE(file);
  }
  const std::wstring created = OtherDumpFile(name);
  ASSERT_TRUE(IsUnguessableFormOf(created, name)) << host_play::Narrow(created);
  EXPECT_EQ(created, TakeDumpFileNameForReporter());
  const std::wstring after = TakeDumpFileNameForReporter();
  EXPECT_NE(created, after);
  EXPECT_FALSE(FileExists(temp + after));
  EXPECT_EQ("MDMP-crafted", ReadFileBytes(temp + name));

  // The time name free: the ordinary case names it.
  ASSERT_TRUE(::DeleteFileW((temp + name).c_str()));
  {
    ScopedFileHandle file = CreateDumpFile(temp);
    ASSERT_TRUE(file);
  }
  EXPECT_EQ(name, TakeDumpFileNameForReporter());
}

// The dump name on a reporter line built by the whole launch sequence.
std::wstring DumpNameOnLine(const std::wstring& line) {
  const std::wstring switch_text = L" -werdumpname=";
  const size_t at = line.find(switch_text);
  if (at == std::wstring::npos) return std::wstring();
  const size_t start = at + switch_text.size();
  return line.substr(start, line.find(L' ', start) - start);
}

TEST(RunDebuggerLaunchSequence, HandsTheReporterOnlyADumpThisInstanceWrote) {
  RegistrySandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  Installation installation(sandbox);
  ASSERT_EQ(ERROR_SUCCESS, installation.status);
  ASSERT_TRUE(installation.Place(BinPath(L"dbghelp.dll")));
  TestDbgHelp stand_in;
  stand_in.Tag(L"this-crash");
  ScratchDir dir(L"launch");
  const std::wstring name = GetDumpFileName();
  const std::wstring planted = host_play::TempDirectory() + name;
  const struct {
    const char* label;
    bool dbghelp;
  } cases[] = {{"a dump written under a second name", true}, {"no dump written at all", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The planted "minidump" of someone else's, at the name anyone can know.
    ASSERT_TRUE(WriteTextFile(planted, "MDMP-crafted"));
    host_play::DebuggedCrash crash;
    ASSERT_TRUE(crash.Start(PuppetAs(dir, L"tavi.exe"), L"/gelm --crash"));
    const WER_RUNTIME_EXCEPTION_INFORMATION information = crash.WerInformation();
    std::vector<wchar_t> buffer(2048, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    BOOL custom = FALSE;
    BOOL autolaunch = FALSE;
    HRESULT result = E_FAIL;
    {
      LoadRecorder loads(!c.dbghelp);
      ASSERT_TRUE(loads.installed());
      // No dbghelp.dll, but the random source as it is: past the refusal.
      ScopedImportHook<&::LoadLibraryExW> random_source(ThisModule(), [&](LPCWSTR path, HANDLE file, DWORD flags) {
        if (path != nullptr && EndsWith(path, L"\\bcrypt.dll")) return random_source.real()(path, file, flags);
        return random_source.original()(path, file, flags);
      });
      ASSERT_TRUE(random_source.installed());
      result = RunDebuggerLaunchSequence(information, &custom, buffer.data(), &size, &autolaunch);
    }
    ASSERT_EQ(S_OK, result);
    const std::wstring told = DumpNameOnLine(buffer.data());
    EXPECT_NE(name, told) << host_play::Narrow(buffer.data());
    EXPECT_TRUE(IsUnguessableFormOf(told, name)) << host_play::Narrow(told);
    if (c.dbghelp) {
      EXPECT_EQ(Marker("this-crash", 1, kDumpTypeBase, false).substr(0, 10),
                ReadFileBytes(host_play::TempDirectory() + told).substr(0, 10));
      ASSERT_TRUE(::DeleteFileW((host_play::TempDirectory() + told).c_str()));
    } else {
      EXPECT_FALSE(FileExists(host_play::TempDirectory() + told));
    }
    EXPECT_EQ("MDMP-crafted", ReadFileBytes(planted));
    ASSERT_TRUE(::DeleteFileW(planted.c_str()));
  }
}

TEST(TakeDumpFileNameForReporter, WithoutTheRandomSourceNoSecondFileAndANameNoFileCanHave) {
  const std::wstring temp = host_play::TempDirectory();
  const std::wstring name = GetDumpFileName();
  ASSERT_TRUE(WriteTextFile(temp + name, "MDMP-crafted"));
  const struct {
    const char* label;
    RandomAnswer answer;
  } cases[] = {
      {"bcrypt.dll cannot be loaded", RandomAnswer::kLoadRefused},
      {"bcrypt.dll has no generator", RandomAnswer::kNoFunction},
      {"the generator fails", RandomAnswer::kGeneratorFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedRandomSource source(c.answer);
    ASSERT_TRUE(source.installed());
    const size_t handles_before = CountOwnHandles();
    EXPECT_FALSE(CreateDumpFile(temp)) << "no guessable second name";
    EXPECT_THAT(host_play::DumpFilesInTemp(), ElementsAre(Key(name)));
    const std::wstring told = TakeDumpFileNameForReporter();
    EXPECT_NE(name, told);
    EXPECT_NE(std::wstring::npos, told.find(L'?')) << host_play::Narrow(told);
    EXPECT_FALSE(FileExists(temp + told));
    EXPECT_EQ(handles_before, CountOwnHandles());
    EXPECT_EQ(nullptr, ::GetModuleHandleW(L"bcrypt.dll")) << "freed again";
  }
}

// ---------------------------------------------------------------------------
// Whose file it is: the owner and the 128-bit identity

TEST(CreateDumpFile, AFileAtTheNameIsTheInstancesOwnOnlyWithItsIdentityAndTheHostsUserAsOwner) {
  const std::wstring temp = host_play::TempDirectory();
  const std::wstring name = GetDumpFileName();
  // Another account's SID, well-formed: the guests' group.
  BYTE stranger[SECURITY_MAX_SID_SIZE] = {};
  DWORD stranger_size = sizeof(stranger);
  ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinGuestsSid, nullptr, stranger, &stranger_size));
  // The first dump's 64-bit index, and its 128-bit identity (FILE_ID_INFO:
  // volume, then 16 bytes) with whether the system offered one.
  BY_HANDLE_FILE_INFORMATION first_index = {};
  BYTE first_id128[24] = {};
  bool has_id128 = false;
  {
    ScopedFileHandle first = CreateDumpFile(temp);
    ASSERT_TRUE(first);
    ASSERT_TRUE(::GetFileInformationByHandle(first.get(), &first_index));
    has_id128 = ::GetFileInformationByHandleEx(first.get(), static_cast<FILE_INFO_BY_HANDLE_CLASS>(18), first_id128,
                                               sizeof(first_id128)) != FALSE;
  }
  ASSERT_EQ(name, TakeDumpFileNameForReporter());

  const struct {
    const char* label;
    bool stranger_owner;
    bool change_id128;
    bool owner_unreadable;
    bool own;
  } cases[] = {
      {"the index handed out again, the host's user the owner: taken for its own", false, false, false, true},
      {"the index handed out again to a stranger's file", true, false, false, false},
      {"the index handed out again, the 128-bit id another", false, true, false, false},
      {"the index handed out again, the owner unreadable", false, false, true, false},
  };
  // Under Wine the 128-bit id is offered (it comes from the inode).
  ASSERT_TRUE(has_id128);
  // The module's identity and owner queries, answered by the test: the
  // first dump's 64-bit index for every file (a freed index handed out
  // again), the 128-bit id as it really is or changed, the owner as it is, a
  // stranger or unreadable.
  bool report_index = false;
  bool change_id128 = false;
  bool stranger_owner = false;
  bool owner_unreadable = false;
  ScopedImportHook<&::GetFileInformationByHandle> index(
      ThisModule(), [&](HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
        const BOOL read = index.original()(file, information);
        if (read && report_index) {
          information->dwVolumeSerialNumber = first_index.dwVolumeSerialNumber;
          information->nFileIndexHigh = first_index.nFileIndexHigh;
          information->nFileIndexLow = first_index.nFileIndexLow;
        }
        return read;
      });
  ScopedImportHook<&::GetFileInformationByHandleEx> id128(
      ThisModule(), [&](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information, DWORD size) {
        const BOOL read = id128.original()(file, kind, information, size);
        if (!read || static_cast<int>(kind) != 18 || size < sizeof(first_id128)) return read;
        if (report_index) std::memcpy(information, first_id128, sizeof(first_id128));
        if (change_id128) static_cast<BYTE*>(information)[23] ^= 0x5A;
        return read;
      });
  ScopedImportHook<&::GetSecurityInfo> owner(
      ThisModule(), [&](HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION which, PSID* owner_sid, PSID* group,
                        PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
        if (owner_unreadable) return static_cast<DWORD>(ERROR_ACCESS_DENIED);
        const DWORD status = owner.original()(handle, type, which, owner_sid, group, dacl, sacl, descriptor);
        if (status == ERROR_SUCCESS && stranger_owner && owner_sid != nullptr) *owner_sid = stranger;
        return status;
      });
  ASSERT_TRUE(index.installed() && id128.installed() && owner.installed());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The planted file replaces the dump: every file now reports the dump's
    // index, as a file system that hands a freed index out again would.
    ASSERT_TRUE(::DeleteFileW((temp + name).c_str()));
    ASSERT_TRUE(WriteTextFile(temp + name, "a file of its own"));
    report_index = true;
    stranger_owner = c.stranger_owner;
    change_id128 = c.change_id128;
    owner_unreadable = c.owner_unreadable;
    {
      ScopedFileHandle file = CreateDumpFile(temp);
      ASSERT_TRUE(file);
    }
    // Recorded as created: the next case starts from the same identity.
    report_index = false;
    const std::wstring told = TakeDumpFileNameForReporter();
    if (c.own) {
      EXPECT_EQ(name, told);
      EXPECT_EQ("", ReadFileBytes(temp + name)) << "emptied for the dump";
    } else {
      EXPECT_TRUE(IsUnguessableFormOf(told, name)) << host_play::Narrow(told);
      EXPECT_EQ("a file of its own", ReadFileBytes(temp + name));
      ASSERT_TRUE(::DeleteFileW((temp + told).c_str()));
    }
    stranger_owner = false;
    change_id128 = false;
    owner_unreadable = false;
  }
}

// ---------------------------------------------------------------------------
// Who may read the dump

// A mandatory label read from the ACE itself (Wine builds the label but does
// not write it back as text).
std::wstring LabelOf(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL sacl = nullptr;
  if (!::GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted) || !present || sacl == nullptr) return L"";
  std::wstring text;
  for (WORD i = 0; i < sacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!::GetAce(sacl, i, reinterpret_cast<void**>(&header))) return L" label:unreadable";
    if (header->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      text += L" ace:other";
      continue;
    }
    auto* label = reinterpret_cast<SYSTEM_MANDATORY_LABEL_ACE*>(header);
    const PSID sid = &label->SidStart;
    const DWORD rid = *::GetSidSubAuthority(sid, *::GetSidSubAuthorityCount(sid) - 1u);
    wchar_t hex[16] = {};
    std::swprintf(hex, 16, L"0x%04lx", static_cast<unsigned long>(rid));
    text += L" label:rid=" + std::wstring(hex);
    if (label->Mask & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) text += L",no-write-up";
    if (label->Mask & SYSTEM_MANDATORY_LABEL_NO_READ_UP) text += L",no-read-up";
    if (label->Mask & SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP) text += L",no-execute-up";
  }
  return text;
}

// The security descriptor handed to CreateFileW, as text: the owner and
// access list in SDDL, then its mandatory label.
std::wstring DescriptorText(const LPSECURITY_ATTRIBUTES security) {
  std::wstring text = L"<none>";
  ScopedLocalMemory sddl;
  if (security != nullptr && security->lpSecurityDescriptor != nullptr &&
      ::ConvertSecurityDescriptorToStringSecurityDescriptorW(security->lpSecurityDescriptor, SDDL_REVISION_1,
                                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                             reinterpret_cast<LPWSTR*>(sddl.put()), nullptr)) {
    text = static_cast<const wchar_t*>(sddl.get()) + LabelOf(security->lpSecurityDescriptor);
  }
  return text + (security != nullptr && security->bInheritHandle ? L" inherited" : L"");
}

std::wstring OwnUserSid() {
  ScopedHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return std::wstring();
  alignas(TOKEN_USER) BYTE block[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
  DWORD size = 0;
  std::wstring text;
  ScopedLocalMemory sid;
  if (::GetTokenInformation(token.get(), TokenUser, block, sizeof(block), &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(block)->User.Sid, reinterpret_cast<LPWSTR*>(sid.put()))) {
    text = static_cast<const wchar_t*>(sid.get());
  }
  return text;
}

// A file's access list as Wine reads it back from the file's mode.
std::wstring ReadBackDacl(const std::wstring& path) {
  ScopedLocalMemory descriptor;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, descriptor.put()) != ERROR_SUCCESS) {
    return L"<unreadable>";
  }
  std::wstring text = L"<unconvertible>";
  ScopedLocalMemory sddl;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.get(), SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION,
                                                             reinterpret_cast<LPWSTR*>(sddl.put()), nullptr)) {
    text = static_cast<const wchar_t*>(sddl.get());
  }
  return text;
}

// The label a mandatory-label ACE in `descriptor` carries, as its RID; 0
// for none.
DWORD LabelRid(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL sacl = nullptr;
  if (!::GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted) || !present || sacl == nullptr) return 0;
  for (WORD i = 0; i < sacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (::GetAce(sacl, i, reinterpret_cast<void**>(&header)) && header->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      const PSID sid = &reinterpret_cast<SYSTEM_MANDATORY_LABEL_ACE*>(header)->SidStart;
      return *::GetSidSubAuthority(sid, *::GetSidSubAuthorityCount(sid) - 1u);
    }
  }
  return 0;
}

// What Windows answers a process that asks for a label above its own level
// (STATUS_INVALID_LABEL as a Win32 error); Wine keeps no labels and refuses
// none.
constexpr DWORD kErrorInvalidLabel = 1299;
// SECURITY_MANDATORY_MEDIUM_PLUS_RID, which MinGW's headers lack: the level
// of, for one, a program with UI access.
constexpr DWORD kMediumPlusRid = SECURITY_MANDATORY_MEDIUM_RID + 0x100;

TEST(CreateDumpFile, GivesTheDumpAnAccessListOfItsOwnAndAboveMediumALabelAtTheHostsOwnLevel) {
  const std::wstring temp = host_play::TempDirectory();
  const std::wstring user = OwnUserSid();
  ASSERT_FALSE(user.empty());
  const std::wstring access = L"O:" + user + L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + user + L")";
  const std::wstring no_write_read_up = L",no-write-up,no-read-up";
  const struct {
    const char* label;
    bool presented;         // the host's token made to answer `level`; else Wine's High token as it is
    DWORD level;            // the host's level, as the system enforces it
    bool level_unreadable;  // the host's integrity query fails
    std::wstring handed;    // the descriptor of each file the module asks for
    int attempts;           // how many it asks for
    bool created;
  } cases[] = {
      {"Wine's token as it is (High)", false, SECURITY_MANDATORY_HIGH_RID, false,
       access + L" label:rid=0x3000" + no_write_read_up, 1, true},
      {"a host at low integrity", true, SECURITY_MANDATORY_LOW_RID, false, access, 1, true},
      {"an ordinary host at medium integrity", true, SECURITY_MANDATORY_MEDIUM_RID, false, access, 1, true},
      {"a host at medium plus", true, kMediumPlusRid, false, access + L" label:rid=0x2100" + no_write_read_up, 1, true},
      {"a host at high integrity", true, SECURITY_MANDATORY_HIGH_RID, false,
       access + L" label:rid=0x3000" + no_write_read_up, 1, true},
      {"a host at system integrity", true, SECURITY_MANDATORY_SYSTEM_RID, false,
       access + L" label:rid=0x4000" + no_write_read_up, 1, true},
      {"a high host whose level cannot be read", true, SECURITY_MANDATORY_HIGH_RID, true,
       access + L" label:rid=0x3000" + no_write_read_up, 1, true},
      // Refused a label it may not set, it writes no dump: under either name,
      // nothing at all rather than a file its peers below could read.
      {"a medium plus host whose level cannot be read", true, kMediumPlusRid, true,
       access + L" label:rid=0x3000" + no_write_read_up, 2, false},
  };
  // What the folder would hand a file made without a list: Everyone reads.
  ASSERT_TRUE(WriteTextFile(temp + L"plain.txt", "x"));
  EXPECT_NE(std::wstring::npos, ReadBackDacl(temp + L"plain.txt").find(L"(A;;0x1200a9;;;WD)"))
      << host_play::Narrow(ReadBackDacl(temp + L"plain.txt"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::DeleteFileW((temp + GetDumpFileName()).c_str());
    std::vector<std::wstring> handed;  // for each .dmp created
    std::unique_ptr<ScopedHostToken> token;
    if (c.presented) {
      token = std::make_unique<ScopedHostToken>(
          ThisModule(), PresentedHostToken{TokenElevationTypeDefault, c.level > SECURITY_MANDATORY_MEDIUM_RID, c.level,
                                           c.level_unreadable});
      ASSERT_TRUE(token->installed());
    }
    bool created = false;
    {
      ScopedImportHook<&::CreateFileW> hook(
          ThisModule(), [&](LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                            DWORD flags, HANDLE template_file) {
            if (path != nullptr && EndsWith(path, L".dmp") && disposition == CREATE_NEW) {
              handed.push_back(DescriptorText(security));
              // As the system refuses a label above the creator's own level.
              if (security != nullptr && security->lpSecurityDescriptor != nullptr &&
                  LabelRid(security->lpSecurityDescriptor) > c.level) {
                ::SetLastError(kErrorInvalidLabel);
                return INVALID_HANDLE_VALUE;
              }
            }
            return hook.original()(path, access, share, security, disposition, flags, template_file);
          });
      ASSERT_TRUE(hook.installed());
      ScopedFileHandle file = CreateDumpFile(temp);
      created = static_cast<bool>(file);
    }
    EXPECT_EQ(c.created, created);
    EXPECT_EQ(std::vector<std::wstring>(c.attempts, c.handed), handed);
    if (c.created) {
      const std::wstring read_back = ReadBackDacl(temp + TakeDumpFileNameForReporter());
      EXPECT_EQ(std::wstring::npos, read_back.find(L";WD)")) << host_play::Narrow(read_back);
    } else {
      EXPECT_TRUE(host_play::DumpFilesInTemp().empty()) << "a dump somewhere";
    }
  }
}

// ---------------------------------------------------------------------------
// Where the file goes: the temporary directory, when it can be had and fits

// GetTempPathW answering `answer` while in scope (with `text` in the
// buffer, when given), and what it was offered.
class TempPathAnswer {
 public:
  explicit TempPathAnswer(DWORD answer, const std::wstring& text = std::wstring())
      : answer_(answer), text_(text), hook_(ThisModule(), [this](DWORD size, LPWSTR buffer) {
          offered_ = size;
          buffer_zeroed_ = buffer != nullptr;
          for (DWORD i = 0; buffer_zeroed_ && i < size; ++i) buffer_zeroed_ = buffer[i] == 0;
          if (!text_.empty() && buffer != nullptr && text_.size() < size)
            std::copy(text_.c_str(), text_.c_str() + text_.size() + 1, buffer);
          if (answer_ == 0) ::SetLastError(ERROR_ENVVAR_NOT_FOUND);
          return answer_;
        }) {}
  TempPathAnswer(const TempPathAnswer&) = delete;
  TempPathAnswer& operator=(const TempPathAnswer&) = delete;

  bool installed() const { return hook_.installed(); }
  DWORD offered() const { return offered_; }
  bool buffer_zeroed() const { return buffer_zeroed_; }

 private:
  // Before the hook: it may be called as soon as it is in.
  const DWORD answer_;
  const std::wstring text_;  // written into the buffer with its zero, when set
  DWORD offered_ = 0;
  bool buffer_zeroed_ = false;
  ScopedImportHook<&::GetTempPathW> hook_;
};

TEST(WriteCrashMinidump, ATemporaryDirectoryThatCannotBeHadOrDoesNotFitGivesFalseWithTheLibraryFreed) {
  StandInCrash setup;
  ASSERT_TRUE(setup.Ready());
  const WER_RUNTIME_EXCEPTION_INFORMATION& info = setup.info;
  const Installation& installation = setup.installation;
  TestDbgHelp& stand_in = setup.stand_in;

  // 0 is a failure; 1024 and more is the size a longer directory would need.
  for (DWORD answer : {0ul, 1024ul, 1025ul, 32767ul}) {
    SCOPED_TRACE(answer);
    const size_t handles_before = CountHandlesAfterProcessWideKeys();
    BOOL result = TRUE;
    DWORD offered = 0;
    bool zeroed = false;
    int clock_readings = -1;
    {
      TempPathAnswer temp(answer);
      ClockReadings clock;
      ASSERT_TRUE(temp.installed() && clock.installed());
      result = WriteCrashMinidump(info);
      offered = temp.offered();
      zeroed = temp.buffer_zeroed();
      clock_readings = clock.count();
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(1024u, offered);
    EXPECT_TRUE(zeroed) << "1024 characters filled with zeros";
    EXPECT_FALSE(IsLoaded(installation.dbghelp())) << "freed again";
    EXPECT_EQ(handles_before, CountOwnHandles());
    EXPECT_TRUE(host_play::DumpFilesInTemp().empty());
    EXPECT_EQ(0, clock_readings) << "no dump name was asked for";
  }
  EXPECT_TRUE(stand_in.Calls().empty());
}

// 1023 characters still fit the 1024 the module offers, with their zero: a
// directory of that length is used. The answer comes with a short real
// directory in the buffer, so that the dump can be written for real; what
// the buffer then holds up to its zero is the directory.
TEST(WriteCrashMinidump, ATemporaryDirectoryOfTheLongestLengthThatFitsIsUsed) {
  StandInCrash setup;
  ASSERT_TRUE(setup.Ready());
  const WER_RUNTIME_EXCEPTION_INFORMATION& info = setup.info;
  TestDbgHelp& stand_in = setup.stand_in;

  const std::wstring real_temp = host_play::TempDirectory();
  ASSERT_FALSE(real_temp.empty());
  BOOL result = FALSE;
  DWORD offered = 0;
  {
    TempPathAnswer temp(1023, real_temp);
    ASSERT_TRUE(temp.installed());
    result = WriteCrashMinidump(info);
    offered = temp.offered();
  }
  EXPECT_TRUE(result);
  EXPECT_EQ(1024u, offered);
  EXPECT_EQ(1u, stand_in.Calls().size()) << "one dump written";
  EXPECT_THAT(host_play::DumpFilesInTemp(), ::testing::ElementsAre(::testing::Key(GetDumpFileName())));
}

}  // namespace
}  // namespace lumora::test
