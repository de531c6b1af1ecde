// Advice a person pastes. A command is given only where every character of
// it means the same to every shell it may be pasted into: text from the
// registry or a file that holds %, !, $, `, ^, a quote or a control
// character would be expanded or would end the quoting (cmd's %VAR% and
// !VAR!, PowerShell's $(...)), so such a value gets a regedit instruction
// instead, never a command.
#pragma once

#include <windows.h>

#include <string>

#include "doctor/facts.h"
#include "doctor/finding.h"

namespace lumora::doctor {

// True when `text` holds nothing a shell expands or that ends a quote.
bool SafeOnCommandLine(const std::wstring& text);

// `text` in double quotes for a program's command line: the backslashes
// before the closing quote doubled, so that none of them escapes it.
std::wstring Quoted(const std::wstring& text);

// `reg add "<hive>\<key>" /v "<name>" /t <type> /d "<data>" /f /reg:NN`, or
// `reg delete ... /v "<name>" /f`, added to `line`'s commands; where the name
// or data cannot be carried, the advice says to change it in regedit.
void AddRegAdd(Finding& line, const RegistryPlace& place, const std::wstring& key, const std::wstring& name,
               const wchar_t* type, const std::wstring& data, bool elevated);
void AddRegDelete(Finding& line, const RegistryPlace& place, const std::wstring& key, const std::wstring& name,
                  bool elevated);

// A command whose every part the doctor wrote or checked with
// SafeOnCommandLine; added as it is.
void AddCommand(Finding& line, const std::wstring& command, bool elevated);

// The package's repair from an elevated prompt, by its product code.
void AddRepair(Finding& line);

// The package's product code, as the installer's tables carry it.
extern const wchar_t kModuleProductCode[];

}  // namespace lumora::doctor
