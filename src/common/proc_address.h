// Functions a module exports, looked up at run time by name and typed as the
// SDK declares them.
#pragma once

#include <windows.h>

namespace lumora {

// GetProcAddress typed as the function it names (null when it is missing).
// The detour through void* keeps the conversion well-defined for compilers
// that warn about casts between unrelated function types. Prefer
// LUMORA_PROC where the SDK declares the function; this form is for types
// that exist only as pointer typedefs (the callbacks a module implements).
template <typename Function>
Function* ProcAddress(HMODULE module, const char* name) noexcept {
  return reinterpret_cast<Function*>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

namespace internal {

// The export name in a token such as "::MiniDumpWriteDump": the text after
// the global-scope qualifier.
constexpr const char* ExportName(const char* token) noexcept {
  return (token[0] == ':' && token[1] == ':') ? token + 2 : token;
}

}  // namespace internal

}  // namespace lumora

// `function` exported by `module`, typed from its declaration; null when the
// module does not export it. Type and name come from one token, so they
// cannot drift apart: LUMORA_PROC(dbghelp, ::MiniDumpWriteDump). Name the
// export itself (::VerQueryValueW), not a UNICODE macro (::VerQueryValue):
// the type would follow the macro, the name would not.
#define LUMORA_PROC(module, function) \
  ::lumora::ProcAddress<decltype(function)>((module), ::lumora::internal::ExportName(#function))
