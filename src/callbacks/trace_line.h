#pragma once

namespace lumora {

// Sends "----<name>:\t<tag>\n" to the debugger output in one call.
void WriteTraceLine(const wchar_t* name, const wchar_t* tag) noexcept;

}  // namespace lumora
