// Advice a person pastes: registry commands for reg.exe.
#pragma once

#include <windows.h>

#include <string>

#include "doctor/facts.h"

namespace lumora::doctor {

// `reg <verb> "<hive>\<key>" /v "<name>" <rest> /f /reg:NN`, ready to paste;
// a name no command line can carry (quotes, control characters) is sent to
// regedit instead.
std::wstring RegCommand(const wchar_t* verb, const RegistryPlace& place, const std::wstring& key,
                        const std::wstring& name, const std::wstring& rest = {});

}  // namespace lumora::doctor
