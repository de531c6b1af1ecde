// WER's side of the debugger line the module hands back: the line is a
// printf-style format (the AeDebug convention) whose two "%ld" take the
// crashed process's id and the event handle, in that order. Tests and the
// stand-in host fill a line only this way, so that whatever else the line
// carries is read as WER reads it.
#pragma once

#include <windows.h>

#include <string>

namespace lumora::test {

// `line` filled printf-style with `pid` and `event` as two longs; empty when
// the filled text does not fit 32,767 characters. A conversion other than
// the two "%ld" in `line` is taken as written, with all that follows.
std::wstring FillAsWerDoes(const std::wstring& line, DWORD pid, HANDLE event);

}  // namespace lumora::test
