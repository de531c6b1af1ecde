// Who may write a file or folder, and so whether this program may run code
// from it. The doctor runs as an administrator or SYSTEM: a DLL that
// another user may replace, or put in a folder before it is loaded, would
// run with those rights.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace lumora::doctor {

// The accounts other than SYSTEM, Administrators and TrustedInstaller that
// may add or change files in `path`, or change who may: the owner, every
// allowing entry that applies to it (plain, object, callback or
// conditional) with a right that writes, or a null access list; and, when
// there is none, those who may replace the nearest parent folder (rename a
// folder in it, or change its list). This program's own account is one of
// them like any other: every unelevated program of that user holds its SID.
// Empty when nobody. `error` is the reason when a list cannot be read.
std::vector<std::wstring> NonAdministrativeWriters(const std::wstring& path, DWORD& error);

// Why this program must not load `file` from `folder`: someone who is not
// an administrator may write either of them, or an access list cannot be
// read. Empty when loading it is as safe as the folder's owners make it.
// A `file` that does not exist is judged by its folder alone.
std::wstring WhyNotToRun(const std::wstring& folder, const std::wstring& file);

}  // namespace lumora::doctor
