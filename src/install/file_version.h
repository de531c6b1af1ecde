// The file version of a file, through version.dll loaded at run time from
// the system library directory.
#pragma once

#include <windows.h>

#include <string>

#include "common/scoped_resource.h"

namespace lumora {

// version.dll and the three functions taken from it, each null until it was
// found. The module is freed with the record.
struct VersionLibrary {
  ScopedModule module;
  decltype(&::VerQueryValueW) ver_query_value = nullptr;
  decltype(&::GetFileVersionInfoW) get_file_version_info = nullptr;
  decltype(&::GetFileVersionInfoSizeW) get_file_version_info_size = nullptr;
};

// The process-wide record, created on first use. For tests; the module
// itself calls GetFileVersionString.
VersionLibrary& GetVersionLibrary();

// The record's module, loading "<system dir>\version.dll" while it is null.
// For tests; the module itself calls GetFileVersionString.
HMODULE LoadVersionModule(VersionLibrary& library);

// "a.b.c.d" from the root VS_FIXEDFILEINFO's file version; empty on failure.
std::wstring GetFileVersionString(const std::wstring& path);

}  // namespace lumora
