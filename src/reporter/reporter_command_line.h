// The command line handed to WER as the custom debugger. Both forms keep the
// two "%ld" placeholders (crashed process id, event handle) for WER, which
// fills them printf-style; every "%" of a path is therefore written "%%".
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

// The reporter form for a suite process, or the installer form when
// `installer_crash` is set (the caller passes InstallerCrashFlag); empty when
// no line can be built.
std::wstring BuildReporterCommandLine(DWORD process_id, DWORD thread_id, DWORD exception_address,
                                      const EXCEPTION_POINTERS* exception_pointers, const std::wstring& dump_file_name,
                                      bool installer_crash);

}  // namespace lumora
