#include <windows.h>

#include "reporter/reporter_command_line.h"

#include <cstdint>

#include "callbacks/crash_ownership.h"
#include "common/scoped_resource.h"
#include "common/text.h"
#include "reporter/remote_command_line.h"
#include "reporter/reporter_location.h"

namespace lumora {

namespace {

constexpr wchar_t kMainApplication[] = L"tavi";
constexpr wchar_t kPdfViewer[] = L"redorad";
constexpr wchar_t kPdfCode[] = L"pdf";
constexpr wchar_t kNoSwitchCode[] = L"zentharion";
constexpr const wchar_t* kSwitchCodes[] = {L"tavi", L"gelm", L"drell", L"pdf"};

// The installer's line was once formatted into a fixed buffer of this many
// characters, terminator included; a longer line is cut to fit as it was.
// Nothing that can reach it is that long: a 259-character path, two numbers
// and the dump file name leave plenty of room.
constexpr size_t kInstallerLineCapacity = 648;

bool IsSwitchCode(const std::wstring& text) {
  for (const wchar_t* code : kSwitchCodes) {
    if (EqualsIgnoringAsciiCase(text, code)) return true;
  }
  return false;
}

// The main executable's full path as the kernel recorded it when the image
// was mapped; empty when it cannot be read. The crashed process's own loader
// list would be the other source, and that process can rewrite it to name
// any program with any switches. A path with a double quote can be no file's
// name (the character is not allowed in one) and would end the quoted path
// early, so it counts as unreadable too.
std::wstring ProcessExecutablePath(HANDLE process) {
  wchar_t path[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  // A longer path fails here rather than arriving cut: a cut path names
  // another file.
  if (!::QueryFullProcessImageNameW(process, 0, path, &size)) return std::wstring();
  std::wstring text = TextUpToNul(path, size < MAX_PATH ? size : MAX_PATH);
  if (text.find(L'"') != std::wstring::npos) return std::wstring();
  return text;
}

// WER fills the line's two "%ld" printf-style, so the whole line is its
// format: a "%" of a path ("Setup 100%s", "Lumora%20Setup.exe") would be
// read as a conversion and take the pid or the event as something else.
// Doubled, it comes out of the filling as the single "%" of the real name.
std::wstring EscapedForWer(const std::wstring& path) {
  std::wstring escaped;
  escaped.reserve(path.size());
  for (wchar_t c : path) {
    escaped += c;
    if (c == L'%') escaped += L'%';
  }
  return escaped;
}

LONG AsSigned(DWORD value) { return static_cast<LONG>(value); }

LONG AddressAsSigned(const void* address) {
  return static_cast<LONG>(static_cast<DWORD>(reinterpret_cast<uintptr_t>(address)));
}

}  // namespace

std::vector<std::wstring> SplitAtSpaces(const std::wstring& commandLine) {
  const size_t end = commandLine.find(L'\0');
  const std::wstring text = commandLine.substr(0, end);
  std::vector<std::wstring> tokens;
  size_t start = 0;
  while (start < text.size()) {
    const size_t space = text.find(L' ', start);
    if (space == std::wstring::npos) {
      tokens.push_back(text.substr(start));
      break;
    }
    tokens.push_back(text.substr(start, space - start));
    start = space + 1;
  }
  return tokens;
}

std::wstring ModuleCodeFromCommandLine(const std::wstring& commandLine, const std::wstring& baseName) {
  const std::vector<std::wstring> tokens = SplitAtSpaces(commandLine);
  if (tokens.size() < 2) return kNoSwitchCode;
  for (size_t i = 1; i < tokens.size(); ++i) {
    if (tokens[i].empty()) continue;
    // Whatever introduces the switch (/, - or anything else) is dropped.
    std::wstring name = tokens[i].substr(1);
    if (IsSwitchCode(name)) return name;
  }
  return baseName;
}

std::optional<std::wstring> ImageBaseName(const std::wstring& imageName) {
  const size_t dot = imageName.find(L'.');
  if (dot == std::wstring::npos) return std::nullopt;
  return imageName.substr(0, dot);
}

std::optional<std::wstring> SelectModuleCode(DWORD processId, const std::wstring& baseName) {
  if (EqualsIgnoringAsciiCase(baseName, kMainApplication)) {
    const std::wstring command_line = GetRemoteProcessCommandLine(processId);
    if (command_line.empty()) return std::nullopt;
    return ModuleCodeFromCommandLine(command_line, baseName);
  }
  if (EqualsIgnoringAsciiCase(baseName, kPdfViewer)) return std::wstring(kPdfCode);
  return baseName;
}

std::wstring BuildInstallerCommandLine(DWORD processId, DWORD threadId, DWORD exceptionAddress,
                                       const std::wstring& dumpFileName) {
  ScopedHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
  if (!process) return std::wstring();

  // In quotes: WER starts the line with CreateProcess, which would otherwise
  // try every blank in the path as the end of the program's name and could
  // start another program ("...\Lumora.exe" for "...\Lumora Setup\setup.exe").
  std::wstring line = L"\"" + EscapedForWer(ProcessExecutablePath(process.get())) + L"\"";
  line += L" -crashdmp -pid=%ld -tid=" + SignedDecimal(AsSigned(threadId));
  line += L" -exp=" + SignedDecimal(AsSigned(exceptionAddress));
  line += L" -module=installer -event=%ld -werdumpname=" + dumpFileName;
  if (line.size() > kInstallerLineCapacity - 1) line.resize(kInstallerLineCapacity - 1);
  return line;
}

std::wstring BuildReporterCommandLine(DWORD processId, DWORD threadId, DWORD exceptionAddress,
                                      const EXCEPTION_POINTERS* exceptionPointers, const std::wstring& dumpFileName) {
  if (InstallerCrashFlag) return BuildInstallerCommandLine(processId, threadId, exceptionAddress, dumpFileName);

  std::wstring image_name;
  if (!GetProcessImageName(processId, image_name) || image_name.empty()) return std::wstring();
  const std::optional<std::wstring> base_name = ImageBaseName(image_name);
  if (!base_name) return std::wstring();
  const std::optional<std::wstring> module_code = SelectModuleCode(processId, *base_name);
  if (!module_code) return std::wstring();

  const DWORD host_process_id = ::GetProcessId(::GetCurrentProcess());
  // An empty path still gives a line; it fails to start in WER, which is
  // the most this library can do without a reporter.
  const std::wstring reporter_path = FindCrashReporterPath();

  std::wstring line = L"\"" + EscapedForWer(reporter_path) + L"\"";
  line += L" -pid=%ld -tid=" + UnsignedDecimal(threadId);
  // The address is valid only in this host process, which -werpid= names.
  line += L" -exp=" + SignedDecimal(AddressAsSigned(exceptionPointers));
  line += L" -callfrom=2";
  line += L" -module=" + *module_code;
  line += L" -event=%ld -werdumpname=" + dumpFileName;
  line += L" -werpid=" + UnsignedDecimal(host_process_id);
  return line;
}

}  // namespace lumora
