#include <windows.h>

#include "reporter/reporter_command_line.h"

#include <cstdint>

#include "common/process_snapshot.h"
#include "common/scoped_resource.h"
#include "common/text.h"
#include "reporter/remote_command_line.h"
#include "reporter/reporter_internal.h"
#include "reporter/reporter_location.h"

namespace lumora {

namespace {

constexpr wchar_t kMainApplication[] = L"tavi";
constexpr wchar_t kPdfViewer[] = L"redorad";
constexpr wchar_t kPdfCode[] = L"pdf";
constexpr wchar_t kNoSwitchCode[] = L"zentharion";
constexpr const wchar_t* kSwitchCodes[] = {L"tavi", L"gelm", L"drell", L"pdf"};

// The installer's line fits a buffer of this many characters, terminator
// included. A path of up to 259 characters is doubled where it holds "%",
// and the dump's name may carry its unguessable part, so a real installer's
// line can be longer: such a line is not built at all, since cut to fit it
// would end inside an argument (the dump's name, or the path itself).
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

std::vector<std::wstring> SplitAtSpaces(const std::wstring& command_line) {
  const size_t end = command_line.find(L'\0');
  const std::wstring text = command_line.substr(0, end);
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

std::wstring ModuleCodeFromCommandLine(const std::wstring& command_line, const std::wstring& base_name) {
  const std::vector<std::wstring> tokens = SplitAtSpaces(command_line);
  if (tokens.size() < 2) return kNoSwitchCode;
  for (size_t i = 1; i < tokens.size(); ++i) {
    if (tokens[i].empty()) continue;
    // Whatever introduces the switch (/, - or anything else) is dropped.
    std::wstring name = tokens[i].substr(1);
    if (IsSwitchCode(name)) return name;
  }
  return base_name;
}

std::optional<std::wstring> ImageBaseName(const std::wstring& image_name) {
  const size_t dot = image_name.find(L'.');
  if (dot == std::wstring::npos) return std::nullopt;
  return image_name.substr(0, dot);
}

std::optional<std::wstring> SelectModuleCode(DWORD process_id, const std::wstring& base_name) {
  if (EqualsIgnoringAsciiCase(base_name, kMainApplication)) {
    const std::wstring command_line = GetRemoteProcessCommandLine(process_id);
    if (command_line.empty()) return std::nullopt;
    return ModuleCodeFromCommandLine(command_line, base_name);
  }
  if (EqualsIgnoringAsciiCase(base_name, kPdfViewer)) return std::wstring(kPdfCode);
  return base_name;
}

std::wstring BuildInstallerCommandLine(DWORD process_id, DWORD thread_id, DWORD exception_address,
                                       const std::wstring& dump_file_name) {
  ScopedHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id));
  if (!process) return std::wstring();

  // In quotes: WER starts the line with CreateProcess, which would otherwise
  // try every blank in the path as the end of the program's name and could
  // start another program ("...\Lumora.exe" for "...\Lumora Setup\setup.exe").
  std::wstring line = L"\"" + EscapedForWer(ProcessExecutablePath(process.get())) + L"\"";
  line += L" -crashdmp -pid=%ld -tid=" + SignedDecimal(AsSigned(thread_id));
  line += L" -exp=" + SignedDecimal(AsSigned(exception_address));
  line += L" -module=installer -event=%ld -werdumpname=" + dump_file_name;
  if (line.size() > kInstallerLineCapacity - 1) return std::wstring();
  return line;
}

std::wstring BuildReporterCommandLine(DWORD process_id, DWORD thread_id, DWORD exception_address,
                                      const EXCEPTION_POINTERS* exception_pointers, const std::wstring& dump_file_name,
                                      bool installer_crash) {
  if (installer_crash) return BuildInstallerCommandLine(process_id, thread_id, exception_address, dump_file_name);

  std::wstring image_name;
  if (!GetProcessImageName(process_id, image_name) || image_name.empty()) return std::wstring();
  const std::optional<std::wstring> base_name = ImageBaseName(image_name);
  if (!base_name) return std::wstring();
  const std::optional<std::wstring> module_code = SelectModuleCode(process_id, *base_name);
  if (!module_code) return std::wstring();

  const DWORD host_process_id = ::GetProcessId(::GetCurrentProcess());
  // An empty path still gives a line; it fails to start in WER, which is
  // the most this library can do without a reporter.
  const std::wstring reporter_path = FindCrashReporterPath();

  std::wstring line = L"\"" + EscapedForWer(reporter_path) + L"\"";
  line += L" -pid=%ld -tid=" + UnsignedDecimal(thread_id);
  // The address is valid only in this host process, which -werpid= names.
  line += L" -exp=" + SignedDecimal(AddressAsSigned(exception_pointers));
  line += L" -callfrom=2";
  line += L" -module=" + *module_code;
  line += L" -event=%ld -werdumpname=" + dump_file_name;
  line += L" -werpid=" + UnsignedDecimal(host_process_id);
  return line;
}

}  // namespace lumora
