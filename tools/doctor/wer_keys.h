// The keys of WER's own settings the doctor reads, below HKLM and HKCU.
#pragma once

namespace lumora::doctor {

inline constexpr wchar_t kWerKey[] = L"Software\\Microsoft\\Windows\\Windows Error Reporting";
inline constexpr wchar_t kWerPolicyKey[] = L"Software\\Policies\\Microsoft\\Windows\\Windows Error Reporting";
// Its service's configuration; "Start" is SERVICE_DISABLED when switched off.
inline constexpr wchar_t kWerServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\WerSvc";
// The module's file name, as the module lists name it.
inline constexpr wchar_t kModuleFileName[] = L"lumorawer.dll";

}  // namespace lumora::doctor
