// Whether a process belongs to the suite: by its image name, or as a running
// installer that holds the mutex "<pid>installer".
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

// The suite's executables, lower case, in the order they are compared.
extern const wchar_t* const SuiteImageNames[7];

// True when `image_name` is one of SuiteImageNames, A-Z compared without
// case, whole length.
bool IsSuiteImageName(const std::wstring& image_name);

// Set (never cleared) once any decision recognised a process by its
// installer mutex; lives as long as the module stays loaded.
extern bool InstallerCrashFlag;

// TRUE when the process is one of the suite's executables (A-Z compared
// without case, whole length) or its installer mutex exists / cannot be
// opened for any reason but "not found". The latter sets InstallerCrashFlag.
BOOL IsSuiteCrash(DWORD process_id);

}  // namespace lumora
