// Reading keys and values as the readers need them: each place a key is
// read (a hive in a view), opened once even where two views lead to one key.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "common/scoped_resource.h"
#include "doctor/facts.h"
#include "doctor/machine_reader.h"

namespace lumora::doctor {

struct Place {
  HKEY root;
  REGSAM view;
  RegistryPlace names;
};

// HKLM in each view this Windows has.
std::vector<Place> MachinePlaces(const Context& context);
Place UserPlace();

struct OpenedPlace {
  Place place;
  ScopedRegKey key;             // empty where the key does not open
  LONG status = ERROR_SUCCESS;  // of the open
};

// `sub_key` in each of `places`; a place whose key is the same key as an
// earlier one's is left out, and the earlier one then names no view.
std::vector<OpenedPlace> OpenEach(const std::vector<Place>& places, const std::wstring& sub_key);

struct Value {
  bool present = false;
  DWORD type = REG_NONE;
  std::wstring text;  // REG_SZ / REG_EXPAND_SZ data up to its first NUL
  DWORD number = 0;   // REG_DWORD data
};

Value ReadValue(HKEY key, const std::wstring& name);

// Every value name of an open key, with its type.
std::vector<std::pair<std::wstring, DWORD>> ValueNames(HKEY key, LONG* failure = nullptr);

// The installation directory WER's host would find, through the library's
// own search.
InstallationDirectoryFinding WerHostInstallation();

// <system directory>\WerFault.exe, the host the module runs in.
std::wstring WerHostExecutable();

}  // namespace lumora::doctor
