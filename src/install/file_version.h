// The file version of a file, through version.dll loaded at run time from
// the system library directory.
#pragma once

#include <windows.h>

#include <string>

namespace lumora {

struct VersionLibrary {
  using VerQueryValueFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
  using GetFileVersionInfoFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
  using GetFileVersionInfoSizeFn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);

  VersionLibrary() = default;
  VersionLibrary(const VersionLibrary&) = delete;
  VersionLibrary& operator=(const VersionLibrary&) = delete;
  ~VersionLibrary();  // frees `module` if it was loaded

  HMODULE module = nullptr;
  VerQueryValueFn verQueryValue = nullptr;
  GetFileVersionInfoFn getFileVersionInfo = nullptr;
  GetFileVersionInfoSizeFn getFileVersionInfoSize = nullptr;
};

// The process-wide record, created on first use.
VersionLibrary& GetVersionLibrary();

// The record's module, loading "<system dir>\version.dll" while it is null.
HMODULE LoadVersionModule(VersionLibrary& library);

// "a.b.c.d" from the root VS_FIXEDFILEINFO's file version; empty on failure.
std::wstring GetFileVersionString(const std::wstring& path);

}  // namespace lumora
