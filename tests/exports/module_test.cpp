// The built lumorawer.dll as WER meets it: its export and import tables read
// from the file, and its callbacks found by name with GetProcAddress in a
// freshly loaded copy and called for real crashed puppets.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/scoped_resource.h"
#include "common/wer.h"
#include "exports/failing_allocations.h"
#include "support/case_as_child.h"
#include "support/chain_run.h"
#include "support/child_process.h"
#include "support/fresh_module.h"
#include "support/handle_count.h"
#include "support/heap_bytes.h"
#include "support/import_hook.h"
#include "support/paths.h"
#include "support/loaded_image.h"
#include "support/probe_report.h"
#include "support/registry_sandbox.h"
#include "support/together.h"
#include "support/win32_error.h"
#include "host_play/command_line.h"
#include "host_play/debugged_crash.h"
#include "host_play/dump_files.h"
#include "host_play/output_line.h"
#include "host_play/pe_image.h"
#include "host_play/trace_capture.h"
#include "host_play/wer_host_play.h"

namespace lumora::test {
namespace {

constexpr wchar_t kDllMainLine[] = L"----DllMain:\tdllmain\n";
constexpr wchar_t kOwnershipLine[] = L"----OutOfProcessExceptionEventCallback:\tEventCallback\n";
constexpr wchar_t kSignatureLine[] = L"----OutOfProcessExceptionEventSignatureCallback:\tsignatureCallback\n";
constexpr wchar_t kLaunchLine[] = L"----OutOfProcessExceptionEventDebuggerLaunchCallback:\tdebuggerlaunch\n";

std::wstring ModulePath() { return BinPath(L"lumorawer.dll"); }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(ModuleExports, AreExactlyTheThreeCallbacksByTheirPlainNames) {
  host_play::PeFile pe(ModulePath());
  ASSERT_TRUE(pe.ok());
  EXPECT_NE(0, pe.headers().FileHeader.Characteristics & IMAGE_FILE_DLL);
  EXPECT_EQ(IMAGE_FILE_MACHINE_I386, pe.headers().FileHeader.Machine);

  const IMAGE_DATA_DIRECTORY& entry = pe.directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(0u, entry.VirtualAddress);
  const auto* exports = pe.As<IMAGE_EXPORT_DIRECTORY>(entry.VirtualAddress);
  ASSERT_NE(nullptr, exports);
  EXPECT_EQ("lumorawer.dll", Lower(pe.Text(exports->Name)));
  // No export by ordinal only: every function has its name.
  EXPECT_EQ(3u, exports->NumberOfFunctions);
  std::vector<std::string> names;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    const auto* name_rva = pe.As<DWORD>(exports->AddressOfNames + i * sizeof(DWORD));
    ASSERT_NE(nullptr, name_rva);
    names.push_back(pe.Text(*name_rva));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(
      (std::vector<std::string>{host_play::kOwnershipExport, host_play::kLaunchExport, host_play::kSignatureExport}),
      names);
}

TEST(ModuleImports, NameOnlySystemLibrariesAndNeverDbghelpOrVersion) {
  host_play::PeFile pe(ModulePath());
  ASSERT_TRUE(pe.ok());
  const std::vector<std::string> modules = host_play::ImportedModules(pe);
  ASSERT_FALSE(modules.empty());

  wchar_t system_dir[MAX_PATH] = {};
  ASSERT_NE(0u, ::GetSystemDirectoryW(system_dir, MAX_PATH));
  bool kernel32 = false;
  for (const std::string& module : modules) {
    const std::string name = Lower(module);
    kernel32 = kernel32 || name == "kernel32.dll";
    EXPECT_NE("dbghelp.dll", name);
    EXPECT_NE("version.dll", name);
    for (const char* runtime : {"libstdc++", "libgcc", "libwinpthread"}) {
      EXPECT_NE(0, name.compare(0, std::strlen(runtime), runtime)) << name;
    }
    EXPECT_TRUE(FileExists(std::wstring(system_dir) + L"\\" + host_play::Widen(module)))
        << name << " is no system library";
  }
  EXPECT_TRUE(kernel32);
}

// A section's name; names longer than eight characters are "/offset" into
// the COFF string table that follows the symbol table.
std::string ShortName(const IMAGE_SECTION_HEADER& section) {
  std::string name(reinterpret_cast<const char*>(section.Name), IMAGE_SIZEOF_SHORT_NAME);
  name.resize(std::strlen(name.c_str()));
  return name;
}
std::string SectionName(const host_play::PeFile& pe, const IMAGE_SECTION_HEADER& section) {
  const std::string short_name = ShortName(section);
  if (short_name.empty() || short_name[0] != '/') return short_name;
  const size_t at = pe.headers().FileHeader.PointerToSymbolTable +
                    pe.headers().FileHeader.NumberOfSymbols * size_t{IMAGE_SIZEOF_SYMBOL} +
                    std::strtoul(short_name.c_str() + 1, nullptr, 10);
  if (at >= pe.bytes().size()) return short_name;
  return std::string(pe.bytes().c_str() + at);
}

// Every internal function's name would ship to customers in a COFF symbol
// table; the .debug file holds them, and the DLL only names that file. The
// linker still writes a string table for the long section names, so the
// table may be present, but it must hold those names and nothing else.
TEST(ModuleFile, HasNoSymbolTableAndNamesItsDebugFile) {
  host_play::PeFile pe(ModulePath());
  ASSERT_TRUE(pe.ok());
  const IMAGE_FILE_HEADER& file = pe.headers().FileHeader;
  EXPECT_EQ(0u, file.NumberOfSymbols);

  std::vector<size_t> named_offsets;
  std::vector<std::string> section_names;
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(&pe.headers());
  for (WORD i = 0; i < file.NumberOfSections; ++i, ++section) {
    const std::string short_name = ShortName(*section);
    if (!short_name.empty() && short_name[0] == '/') {
      named_offsets.push_back(std::strtoul(short_name.c_str() + 1, nullptr, 10));
    }
    section_names.push_back(SectionName(pe, *section));
  }
  if (file.PointerToSymbolTable != 0) {
    const size_t table = file.PointerToSymbolTable + file.NumberOfSymbols * size_t{IMAGE_SIZEOF_SYMBOL};
    ASSERT_LE(table + sizeof(DWORD), pe.bytes().size());
    DWORD table_size = 0;
    std::memcpy(&table_size, pe.bytes().data() + table, sizeof(table_size));
    ASSERT_LE(table + table_size, pe.bytes().size());
    std::vector<std::string> strays;
    for (size_t at = sizeof(DWORD); at < table_size;) {
      const std::string name(pe.bytes().c_str() + table + at);
      if (std::find(named_offsets.begin(), named_offsets.end(), at) == named_offsets.end()) strays.push_back(name);
      at += name.size() + 1;
    }
    EXPECT_TRUE(strays.empty()) << strays.size() << " names in the string table name no section, the first \""
                                << strays.front() << "\"";
  }
#if defined(__MINGW32__)
  // The GNU debug link: the debug file's name, as debuggers look it up.
  section = IMAGE_FIRST_SECTION(&pe.headers());
  const auto link = std::find(section_names.begin(), section_names.end(), ".gnu_debuglink");
  ASSERT_NE(section_names.end(), link) << "no debug link";
  const IMAGE_SECTION_HEADER& link_section = section[link - section_names.begin()];
  ASSERT_LE(link_section.PointerToRawData + sizeof("lumorawer.dll.debug"), pe.bytes().size());
  EXPECT_STREQ("lumorawer.dll.debug", pe.bytes().c_str() + link_section.PointerToRawData);
#endif
}

TEST(ModuleResources, CarryAVersionResourceOfADll) {
  const ScopedModule module(::LoadLibraryExW(ModulePath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_TRUE(module) << Win32Error("LoadLibraryW");
  HRSRC resource = ::FindResourceW(module.get(), MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16));
  ASSERT_NE(nullptr, resource);
  const DWORD size = ::SizeofResource(module.get(), resource);
  const BYTE* data = static_cast<const BYTE*>(::LockResource(::LoadResource(module.get(), resource)));
  ASSERT_NE(nullptr, data);
  // VS_FIXEDFILEINFO follows the key "VS_VERSION_INFO", on a 32-bit boundary.
  const DWORD signature = 0xFEEF04BD;
  const BYTE* fixed = nullptr;
  for (DWORD offset = 0; offset + sizeof(VS_FIXEDFILEINFO) <= size; offset += 4) {
    if (std::memcmp(data + offset, &signature, sizeof(signature)) == 0) {
      fixed = data + offset;
      break;
    }
  }
  ASSERT_NE(nullptr, fixed);
  VS_FIXEDFILEINFO info;
  std::memcpy(&info, fixed, sizeof(info));
  EXPECT_EQ(static_cast<DWORD>(VFT_DLL), info.dwFileType);
  EXPECT_NE(0u, info.dwFileVersionMS);
}

DWORD WINAPI DoNothing(LPVOID) { return 0; }

TEST(ModuleDllMain, WritesItsLineForLoadEveryThreadAndUnload) {
  host_play::ScopedTraceCapture capture;
  FreshModule module(ModulePath());
  ASSERT_TRUE(module) << Win32Error("LoadLibraryW");
  EXPECT_EQ(std::vector<std::wstring>{kDllMainLine}, capture.lines()) << "process attach";

  for (int thread_number = 1; thread_number <= 2; ++thread_number) {
    const ScopedHandle thread(::CreateThread(nullptr, 0, &DoNothing, nullptr, 0, nullptr));
    ASSERT_TRUE(thread) << Win32Error("CreateThread");
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.get(), 20000));
    // Attach and detach of each thread.
    EXPECT_EQ(std::vector<std::wstring>(1 + 2 * thread_number, kDllMainLine), capture.lines())
        << "thread " << thread_number;
  }

  module.Unload();
  EXPECT_EQ(std::vector<std::wstring>(6, kDllMainLine), capture.lines()) << "process detach";
}

// As WER finds them: by name.
struct Callbacks : host_play::WerCallbacks {
  explicit Callbacks(const FreshModule& module)
      : host_play::WerCallbacks(host_play::ResolveWerCallbacks(module.get())) {}
};

// A puppet under a suite name stopped at its real crash, with the registry
// of this process sandboxed, as most cases here start.
struct SandboxedCrash {
  ScratchDir dir;  // outlives the crashed copy it holds
  host_play::DebuggedCrash crash;
  RegistrySandbox registry;
  WER_RUNTIME_EXCEPTION_INFORMATION information = {};

  bool Start(const wchar_t* image_name) {
    const std::wstring image = PuppetAs(dir, image_name);
    if (image.empty() || !crash.Start(image, L"--crash") || !registry.ok()) return false;
    information = crash.WerInformation();
    return true;
  }
};

TEST(ModuleCallbacks, ClaimTheSuitesCrashesFoundByNameAsWerDoes) {
  struct Case {
    const wchar_t* image_name;
    const wchar_t* arguments;
    BOOL claimed;
  };
  const Case cases[] = {
      {L"tavi.exe", L"--crash", TRUE},
      {L"other.exe", L"--crash", FALSE},
      {L"setup.exe", L"--mutex --crash", TRUE},
      {L"setup.exe", L"--crash", FALSE},
  };
  ScratchDir dir;
  host_play::ScopedTraceCapture capture;
  FreshModule module(ModulePath());
  ASSERT_TRUE(module) << Win32Error("LoadLibraryW");
  const Callbacks callbacks(module);
  ASSERT_TRUE(callbacks.ok());

  for (const Case& c : cases) {
    const std::wstring image = PuppetAs(dir, c.image_name);
    ASSERT_FALSE(image.empty());
    host_play::DebuggedCrash crash;
    ASSERT_TRUE(crash.Start(image, c.arguments)) << host_play::Narrow(c.image_name);
    WER_RUNTIME_EXCEPTION_INFORMATION information = crash.WerInformation();

    wchar_t event_name[64];
    std::fill(std::begin(event_name), std::end(event_name), L'#');
    DWORD event_name_size = 64;
    DWORD signature_count = 0xC0FFEE;
    BOOL claimed = c.claimed ? FALSE : TRUE;
    capture.clear();
    const size_t handles_before = CountOwnHandles();
    EXPECT_EQ(S_OK,
              callbacks.ownership(nullptr, &information, &claimed, event_name, &event_name_size, &signature_count))
        << host_play::Narrow(c.image_name);
    EXPECT_EQ(handles_before, CountOwnHandles()) << host_play::Narrow(c.image_name);
    EXPECT_EQ(c.claimed, claimed) << host_play::Narrow(c.image_name);
    EXPECT_EQ(64u, event_name_size);
    EXPECT_EQ(0xC0FFEEu, signature_count);
    EXPECT_TRUE(std::all_of(std::begin(event_name), std::end(event_name), [](wchar_t ch) { return ch == L'#'; }));
    EXPECT_EQ(std::vector<std::wstring>{kOwnershipLine}, capture.lines()) << host_play::Narrow(c.image_name);

    capture.clear();
    wchar_t name[16];
    wchar_t value[16];
    std::fill(std::begin(name), std::end(name), L'n');
    std::fill(std::begin(value), std::end(value), L'v');
    DWORD name_size = 16;
    DWORD value_size = 16;
    EXPECT_EQ(S_OK, callbacks.signature(nullptr, &information, 0, name, &name_size, value, &value_size));
    EXPECT_EQ(16u, name_size);
    EXPECT_EQ(16u, value_size);
    EXPECT_TRUE(std::all_of(std::begin(name), std::end(name), [](wchar_t ch) { return ch == L'n'; }));
    EXPECT_TRUE(std::all_of(std::begin(value), std::end(value), [](wchar_t ch) { return ch == L'v'; }));
    EXPECT_EQ(std::vector<std::wstring>{kSignatureLine}, capture.lines());
  }
}

// "{YYYY-MM-DD-hh-mm-ss-mmm}.dmp"
bool IsDumpFileName(const std::wstring& name) {
  const std::wstring form = L"{####-##-##-##-##-##-###}.dmp";
  if (name.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == L'#' ? (name[i] < L'0' || name[i] > L'9') : name[i] != form[i]) return false;
  }
  return true;
}

std::wstring Between(const std::wstring& text, const std::wstring& before, const std::wstring& after) {
  const size_t start = text.find(before);
  if (start == std::wstring::npos) return std::wstring();
  const size_t end = text.find(after, start + before.size());
  return end == std::wstring::npos ? std::wstring() : text.substr(start + before.size(), end - start - before.size());
}

TEST(ModuleCallbacks, DebuggerLaunchStaysInsideTheBufferWerPasses) {
  SandboxedCrash sandboxed;
  ASSERT_TRUE(sandboxed.Start(L"drell.exe"));
  WER_RUNTIME_EXCEPTION_INFORMATION& information = sandboxed.information;
  ScratchDir folder(L"suite");
  const std::wstring reporter = folder.Join(L"dorederevoziva.exe");
  ASSERT_TRUE(CopyFileTo(BinPath(L"dorederevoziva.exe"), reporter));
  host_play::ScopedTraceCapture capture;
  FreshModule module(ModulePath(), folder.path());
  ASSERT_TRUE(module) << Win32Error("LoadLibraryW");
  const Callbacks callbacks(module);
  ASSERT_TRUE(callbacks.ok());

  // WER's buffer with a guard of the same pattern behind it.
  constexpr DWORD kCapacity = MAX_PATH;
  std::vector<wchar_t> buffer(kCapacity + 32, L'\xBEEF');
  DWORD size = kCapacity;
  BOOL is_custom = FALSE;
  BOOL autolaunch = FALSE;
  capture.clear();
  EXPECT_EQ(S_OK, callbacks.launch(nullptr, &information, &is_custom, buffer.data(), &size, &autolaunch));
  EXPECT_TRUE(is_custom);
  EXPECT_TRUE(autolaunch);
  ASSERT_GE(size, 1u);
  ASSERT_LE(size, kCapacity);
  EXPECT_EQ(L'\0', buffer[size - 1]);
  EXPECT_TRUE(std::all_of(buffer.begin() + kCapacity, buffer.end(), [](wchar_t ch) { return ch == L'\xBEEF'; }));
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(kLaunchLine, capture.lines().front());

  // The reporter form, piece by piece: the reporter beside the module, the
  // crash's thread, the pointer pair in this host, the component by its
  // image name, the dump in this host's temporary folder, this host's id.
  // Two values only the module knows are checked for what they are: the
  // pair must point at WER's record, and the dump must be there.
  const std::wstring line(buffer.data(), size - 1);
  const std::wstring exp = Between(line, L" -exp=", L" ");
  const std::wstring dump_name = Between(line + L" ", L" -werdumpname=", L" ");
  EXPECT_EQ(L"\"" + reporter + L"\" -pid=%ld -tid=" + std::to_wstring(sandboxed.crash.tid()) + L" -exp=" + exp +
                L" -callfrom=2 -module=drell -event=%ld -werdumpname=" + dump_name + L" -werpid=" +
                std::to_wstring(::GetCurrentProcessId()),
            line);
  ASSERT_FALSE(exp.empty()) << host_play::Narrow(line);
  const auto* pointers = reinterpret_cast<const EXCEPTION_POINTERS*>(
      static_cast<std::uintptr_t>(static_cast<DWORD>(std::wcstol(exp.c_str(), nullptr, 10))));
  ASSERT_FALSE(::IsBadReadPtr(pointers, sizeof(*pointers))) << host_play::Narrow(exp);
  EXPECT_EQ(&information.exceptionRecord, pointers->ExceptionRecord);
  EXPECT_EQ(&information.context, pointers->ContextRecord);
  EXPECT_TRUE(IsDumpFileName(dump_name)) << host_play::Narrow(dump_name);
  const std::wstring temp = host_play::TempDirectory();
  ASSERT_FALSE(temp.empty());
  EXPECT_TRUE(FileExists(temp + dump_name)) << host_play::Narrow(dump_name);
}

TEST(ModuleCallbacks, AnAllocationFailureWhileClaimingIsOutOfMemoryAndNoClaim) {
  SandboxedCrash sandboxed;
  ASSERT_TRUE(sandboxed.Start(L"tavi.exe"));
  WER_RUNTIME_EXCEPTION_INFORMATION& information = sandboxed.information;
  FreshModule module(ModulePath());
  ASSERT_TRUE(module) << Win32Error("LoadLibraryW");
  const Callbacks callbacks(module);
  ASSERT_TRUE(callbacks.ok());
  FailingAllocations failure(module.get());
  ASSERT_TRUE(failure.installed());

  wchar_t event_name[8] = {};
  DWORD event_name_size = 8;
  DWORD signature_count = 0;
  BOOL claimed = TRUE;
  failure.Arm(1);
  EXPECT_EQ(E_OUTOFMEMORY,
            callbacks.ownership(nullptr, &information, &claimed, event_name, &event_name_size, &signature_count));
  EXPECT_EQ(1, failure.failed());
  EXPECT_FALSE(claimed);
  EXPECT_EQ(8u, event_name_size);
  EXPECT_EQ(0u, signature_count);
  // The same crash is claimed once the heap is well again.
  EXPECT_EQ(S_OK, callbacks.ownership(nullptr, &information, &claimed, event_name, &event_name_size, &signature_count));
  EXPECT_TRUE(claimed);
}

constexpr wchar_t kLaunchingHostRole[] = L"launching-host";

// The inner part: WER's host for one debugger-launch callback of the built
// module while the module's first allocation fails, its facts printed for
// the outer part.
void LaunchWhileTheFirstAllocationFails() {
  ScratchDir dir;
  const std::wstring image = PuppetAs(dir, L"gelm.exe");
  ASSERT_FALSE(image.empty());
  RegistrySandbox registry;
  ASSERT_TRUE(registry.ok());
  host_play::DebuggedCrash crash;
  ASSERT_TRUE(crash.Start(image, L"--crash"));
  WER_RUNTIME_EXCEPTION_INFORMATION information = crash.WerInformation();

  const ScopedModule module(::LoadLibraryW(ModulePath().c_str()));
  ASSERT_TRUE(module) << Win32Error("LoadLibraryW");
  const PFN_WER_RUNTIME_EXCEPTION_DEBUGGER_LAUNCH launch = host_play::ResolveWerCallbacks(module.get()).launch;
  ASSERT_NE(nullptr, launch);

  constexpr wchar_t kPattern = L'\xBEEF';
  std::vector<wchar_t> buffer(MAX_PATH, kPattern);
  DWORD size = MAX_PATH;
  BOOL is_custom = FALSE;
  BOOL autolaunch = FALSE;
  HRESULT result = S_OK;
  int failed = 0;
  {
    FailingAllocations failure(module.get());
    ASSERT_TRUE(failure.installed());
    failure.Arm(1);
    result = launch(nullptr, &information, &is_custom, buffer.data(), &size, &autolaunch);
    failed = failure.failed();
  }
  const bool untouched = std::all_of(buffer.begin(), buffer.end(), [](wchar_t c) { return c == kPattern; });
  host_play::WriteOutputLine(L"result=" + std::to_wstring(static_cast<unsigned long>(result)));
  host_play::WriteOutputLine(L"size=" + std::to_wstring(size));
  host_play::WriteOutputLine(std::wstring(L"buffer=") + (untouched ? L"untouched" : L"written"));
  host_play::WriteOutputLine(L"failed=" + std::to_wstring(failed));
}

TEST(ModuleCallbacks, AnAllocationFailureWhileLaunchingIsOutOfMemoryWithBufferAndSizeUntouched) {
  // Run again as its own child, the case is the host, and this process, its
  // parent, is the first process of its crash-state walk.
  if (PlaysRole(kLaunchingHostRole)) {
    LaunchWhileTheFirstAllocationFails();
    return;
  }
  ScratchDir dir;
  const ChainRun run = RunCaseAsChild(kLaunchingHostRole, dir);
  ASSERT_EQ(0u, run.exit_code) << run.Transcript();

  const ProbeReport report = run.Report();
  EXPECT_EQ(std::to_wstring(static_cast<unsigned long>(E_OUTOFMEMORY)), report.One(L"result")) << run.Transcript();
  EXPECT_EQ(std::to_wstring(MAX_PATH), report.One(L"size"));
  EXPECT_EQ(L"untouched", report.One(L"buffer"));
  EXPECT_EQ(L"1", report.One(L"failed"));
}

// Every thread of the host may meet an exhausted heap inside the module at
// the same time, and threads come and go while it stays loaded: each must
// get its own answer, the module must keep working afterwards, and loading,
// all that, and unloading must leave the host as it was.
struct OutOfMemoryCalls {
  const Callbacks* callbacks;
  WER_RUNTIME_EXCEPTION_INFORMATION information;
  std::atomic<int> made{0};
  std::atomic<int> wrong{0};
};

void CallOnceWhileOutOfMemory(OutOfMemoryCalls& work) {
  BOOL claimed = TRUE;
  wchar_t event_name[8] = {};
  DWORD event_name_size = 8;
  DWORD signature_count = 0;
  const HRESULT result =
      work.callbacks->ownership(nullptr, &work.information, &claimed, event_name, &event_name_size, &signature_count);
  ++work.made;
  if (result != E_OUTOFMEMORY || claimed != FALSE) ++work.wrong;
}

DWORD WINAPI CallWhileOutOfMemory(LPVOID parameter) {
  CallOnceWhileOutOfMemory(*static_cast<OutOfMemoryCalls*>(parameter));
  return 0;
}

void RunThreadsInTurn(OutOfMemoryCalls& work, int count) {
  for (int i = 0; i < count; ++i) {
    const ScopedHandle thread(::CreateThread(nullptr, 0, &CallWhileOutOfMemory, &work, 0, nullptr));
    ASSERT_TRUE(thread) << Win32Error("CreateThread");
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.get(), 20000));
  }
}

void LoadCallWhileOutOfMemoryAndUnload(WER_RUNTIME_EXCEPTION_INFORMATION information) {
  FreshModule module(ModulePath());
  ASSERT_TRUE(module) << Win32Error("LoadLibraryW");
  const Callbacks callbacks(module);
  ASSERT_TRUE(callbacks.ok());
  {
    FailingAllocations failure(module.get());
    ASSERT_TRUE(failure.installed());
    failure.Arm(FailingAllocations::kAlways);
    OutOfMemoryCalls together{&callbacks, information};
    ASSERT_TRUE(RunTogether(16, 1500, [&together](int) {
      CallOnceWhileOutOfMemory(together);
      return true;
    }));
    EXPECT_EQ(0, together.wrong.load()) << "answers other than E_OUTOFMEMORY and no claim, 16 threads at once";
    EXPECT_GE(together.made.load(), 16);
    // More threads, one after another, than the module keeps exception
    // state for at once: what a thread held must be given back as it ends.
    OutOfMemoryCalls in_turn{&callbacks, information};
    RunThreadsInTurn(in_turn, 160);
    EXPECT_EQ(0, in_turn.wrong.load()) << "answers other than E_OUTOFMEMORY and no claim, threads in turn";
    EXPECT_EQ(160, in_turn.made.load());
    // Every call met at least one failed allocation.
    EXPECT_GE(failure.failed(), together.made.load() + in_turn.made.load());
  }
  BOOL claimed = FALSE;
  wchar_t event_name[8] = {};
  DWORD event_name_size = 8;
  DWORD signature_count = 0;
  EXPECT_EQ(S_OK, callbacks.ownership(nullptr, &information, &claimed, event_name, &event_name_size, &signature_count));
  EXPECT_TRUE(claimed) << "the heap is well again";
}

// One whole pass in a fresh copy, which opens the interactive user's key to
// look for the installation, then the unload. Each key the copy opened,
// through its own import, goes to `user_keys`.
void LoadLaunchAndUnload(WER_RUNTIME_EXCEPTION_INFORMATION information, std::vector<HKEY>& user_keys) {
  FreshModule module(ModulePath());
  ASSERT_TRUE(module) << Win32Error("LoadLibraryW");
  const Callbacks callbacks(module);
  ASSERT_TRUE(callbacks.ok());
  {
    // Put back before the unload: the slot belongs to the copy.
    ScopedImportHook<&::RegOpenCurrentUser> hook(module.get(), [&](REGSAM access, PHKEY key) {
      const LSTATUS status = hook.original()(access, key);
      if (status == ERROR_SUCCESS) user_keys.push_back(*key);
      return status;
    });
    ASSERT_TRUE(hook.installed());
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD size = MAX_PATH;
    BOOL is_custom = FALSE;
    BOOL autolaunch = FALSE;
    EXPECT_EQ(S_OK, callbacks.launch(nullptr, &information, &is_custom, buffer.data(), &size, &autolaunch));
  }
  module.Unload();
}

TEST(ModuleDllMain, UnloadingClosesTheInteractiveUsersKey) {
  SandboxedCrash sandboxed;
  ASSERT_TRUE(sandboxed.Start(L"tavi.exe"));
  // The first round pays for what the system sets up once per process.
  std::vector<HKEY> user_keys;
  LoadLaunchAndUnload(sandboxed.information, user_keys);
  if (HasFatalFailure()) return;
  user_keys.clear();
  const size_t handles_before = CountOwnHandles();
  for (int round = 0; round < 3; ++round) {
    LoadLaunchAndUnload(sandboxed.information, user_keys);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(3u, user_keys.size()) << "each loaded copy opened the key once";
  EXPECT_EQ(handles_before, CountOwnHandles()) << "a key left open by each unloaded copy";
}

TEST(ModuleRuntime, ThreadsOutOfMemoryAtOnceEachGetTheirAnswerAndUnloadingLeavesNothing) {
  SandboxedCrash sandboxed;
  ASSERT_TRUE(sandboxed.Start(L"tavi.exe"));
  WER_RUNTIME_EXCEPTION_INFORMATION& information = sandboxed.information;

  // The first round pays for what the system sets up once per process.
  LoadCallWhileOutOfMemoryAndUnload(information);
  if (HasFatalFailure()) return;
  const size_t handles_before = CountOwnHandles();
  const size_t heap_before = BusyHeapBytes();
  LoadCallWhileOutOfMemoryAndUnload(information);
  if (HasFatalFailure()) return;
  const size_t handles_after = CountOwnHandles();
  const size_t heap_after = BusyHeapBytes();
  EXPECT_EQ(handles_before, handles_after);
  EXPECT_EQ(heap_before, heap_after);
}

#if defined(__MINGW32__)
// The DLL's runtime keeps each thread's exception state in one of 128 fixed
// records, claimed on the thread's first exception, and only past 128
// threads at once does it take a record from the heap. So when 129 threads
// hold records, exactly one comes from the heap: two threads that took the
// same fixed record (a claim that is not atomic) leave one too few in use,
// or take one too many when one of them loses it again. 121 threads claim
// their records one after another and keep them; then 8 more meet inside
// the runtime, just before their claim, and race for the last 7 fixed
// records and the heap's first.
constexpr LONG kHolders = 121;
constexpr LONG kRacers = 8;

struct ClaimRace {
  const Callbacks* callbacks;
  WER_RUNTIME_EXCEPTION_INFORMATION information;
  ArrivalGate at_claim{kRacers};  // inside the runtime, just before the claim
  std::atomic<LONG> holding{0};   // threads that have thrown and hold their record
  HANDLE release = nullptr;       // weak: then all of them may end
  std::atomic<int> wrong{0};
};

// Armed on a racer's own thread for its next GetCurrentThreadId, which the
// runtime asks first thing when it looks for the thread's record: the
// racers meet there.
thread_local bool t_gate_next_thread_id = false;

// What a thread of the race is started with.
struct RacerStart {
  ClaimRace* race;
  bool racer;  // meets the others at the claim; a holder does not
};

DWORD WINAPI ThrowFirstAndHold(LPVOID start_argument) {
  const RacerStart& start = *static_cast<const RacerStart*>(start_argument);
  ClaimRace& race = *start.race;
  BOOL claimed = TRUE;
  wchar_t event_name[8] = {};
  DWORD event_name_size = 8;
  DWORD signature_count = 0;
  t_gate_next_thread_id = start.racer;
  const HRESULT result =
      race.callbacks->ownership(nullptr, &race.information, &claimed, event_name, &event_name_size, &signature_count);
  t_gate_next_thread_id = false;
  if (result != E_OUTOFMEMORY || claimed != FALSE) ++race.wrong;
  ++race.holding;
  // Waiting, not spinning: the racers need the processors.
  ::WaitForSingleObject(race.release, 60000);
  return 0;
}

TEST(ModuleRuntime, ThreadsThatThrowTheirFirstExceptionAtOnceEachClaimARecordOfTheirOwn) {
  SandboxedCrash sandboxed;
  ASSERT_TRUE(sandboxed.Start(L"tavi.exe"));
  // Rounds for a fixed time, each on a fresh copy with its records all free.
  int rounds = 0;
  for (const ULONGLONG end = ::GetTickCount64() + 4000; rounds < 2 || ::GetTickCount64() < end; ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    FreshModule module(ModulePath());
    ASSERT_TRUE(module) << Win32Error("LoadLibraryW");
    const Callbacks callbacks(module);
    ASSERT_TRUE(callbacks.ok());
    ClaimRace race{&callbacks, sandboxed.information};
    const ScopedHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(release) << Win32Error("CreateEventW");
    race.release = release.get();
    const RacerStart holder_start{&race, false};
    const RacerStart racer_start{&race, true};
    // Only the runtime's records of threads past the fixed table are asked
    // for zeroed while a claim runs out of memory.
    std::atomic<int> zeroed_heap_blocks{0};
    std::vector<ScopedHandle> threads;
    {
      ScopedImportHook<&::GetCurrentThreadId> thread_id(module.get(), [&] {
        if (t_gate_next_thread_id) {
          t_gate_next_thread_id = false;
          race.at_claim.ArriveAndWait();
        }
        return thread_id.original()();
      });
      ScopedImportHook<&::HeapAlloc> heap(module.get(), [&](HANDLE heap_handle, DWORD flags, SIZE_T size) {
        if (flags & HEAP_ZERO_MEMORY) ++zeroed_heap_blocks;
        return heap.original()(heap_handle, flags, size);
      });
      ASSERT_TRUE(thread_id.installed());
      ASSERT_TRUE(heap.installed());
      // Untyped, so that a failing HeapAlloc of its own (a module without a
      // malloc import) passes on through the counting one.
      FailingAllocations failure(module.get());
      ASSERT_TRUE(failure.installed());
      failure.Arm(FailingAllocations::kAlways);
      for (LONG i = 0; i < kHolders + kRacers; ++i) {
        // The holders first, all with their records before a racer starts.
        if (i == kHolders) {
          while (race.holding.load() < kHolders) ::Sleep(0);
        }
        ScopedHandle thread(::CreateThread(nullptr, 0, &ThrowFirstAndHold,
                                           const_cast<RacerStart*>(i < kHolders ? &holder_start : &racer_start), 0,
                                           nullptr));
        if (!thread) break;
        threads.push_back(std::move(thread));
      }
      if (threads.size() != static_cast<size_t>(kHolders + kRacers)) race.at_claim.Break();
      const ULONGLONG give_up = ::GetTickCount64() + 30000;
      while (race.holding.load() < static_cast<LONG>(threads.size()) && ::GetTickCount64() < give_up) ::Sleep(1);
      EXPECT_EQ(1, zeroed_heap_blocks.load()) << "records taken from the heap with 129 threads holding one";
      ::SetEvent(race.release);
      for (const ScopedHandle& thread : threads) EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.get(), 60000));
      ASSERT_EQ(static_cast<size_t>(kHolders + kRacers), threads.size()) << Win32Error("CreateThread");
    }
    EXPECT_FALSE(race.at_claim.broken()) << race.at_claim.arrived() << " racers met before their claim";
    EXPECT_EQ(kHolders + kRacers, race.holding.load());
    EXPECT_EQ(0, race.wrong.load()) << "answers other than E_OUTOFMEMORY and no claim";
    if (HasFailure()) break;
  }
  std::printf("rounds: %d\n", rounds);
}
#endif

}  // namespace
}  // namespace lumora::test
