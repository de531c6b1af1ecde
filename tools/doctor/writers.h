// Who may write a file or folder, and so whether this program may run code
// from it. The doctor runs as an administrator or SYSTEM: a DLL that
// another user may replace, or put in a folder before it is loaded, would
// run with those rights.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace lumora::doctor {

// The accounts other than administrators (and SYSTEM, TrustedInstaller, the
// folder's creator owner, and this program's own account when it is an
// administrator) that the access list of `path` lets add or change files;
// empty when nobody. `error` is the reason when the list cannot be read.
std::vector<std::wstring> NonAdministrativeWriters(const std::wstring& path, DWORD& error);

// Why this program must not load `file` from `folder`: someone who is not
// an administrator may write either of them, or an access list cannot be
// read. Empty when loading it is as safe as the folder's owners make it.
// A `file` that does not exist is judged by its folder alone.
std::wstring WhyNotToRun(const std::wstring& folder, const std::wstring& file);

}  // namespace lumora::doctor
