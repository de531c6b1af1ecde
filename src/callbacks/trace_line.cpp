#include <windows.h>

#include "callbacks/trace_line.h"

#include <cstring>
#include <cwchar>

#include "common/scoped_resource.h"

namespace lumora {

namespace {

constexpr wchar_t kLead[] = L"----";
constexpr wchar_t kSeparator[] = L":\t";
constexpr wchar_t kEnd[] = L"\n";

// Every line the module writes fits here, so tracing needs no allocation and
// still works when the host is short of memory.
constexpr size_t kLocalCapacity = 128;

wchar_t* Append(wchar_t* at, const wchar_t* piece, size_t length) noexcept {
  std::memcpy(at, piece, length * sizeof(wchar_t));
  return at + length;
}

}  // namespace

void WriteTraceLine(const wchar_t* name, const wchar_t* tag) noexcept {
  if (name == nullptr) name = L"";
  if (tag == nullptr) tag = L"";
  const size_t lead_length = std::wcslen(kLead);
  const size_t separator_length = std::wcslen(kSeparator);
  const size_t end_length = std::wcslen(kEnd);
  const size_t name_length = std::wcslen(name);
  const size_t tag_length = std::wcslen(tag);
  const size_t length = lead_length + name_length + separator_length + tag_length + end_length;

  wchar_t local[kLocalCapacity];
  ScopedHeapMemory heap;
  wchar_t* line = local;
  if (length + 1 > kLocalCapacity) {
    heap.reset(::HeapAlloc(::GetProcessHeap(), 0, (length + 1) * sizeof(wchar_t)));
    if (!heap) return;  // a trace line is never worth failing a callback for
    line = static_cast<wchar_t*>(heap.get());
  }

  wchar_t* at = line;
  at = Append(at, kLead, lead_length);
  at = Append(at, name, name_length);
  at = Append(at, kSeparator, separator_length);
  at = Append(at, tag, tag_length);
  at = Append(at, kEnd, end_length);
  *at = L'\0';

  // One call per line, so that a debugger shows each line whole.
  ::OutputDebugStringW(line);
}

}  // namespace lumora
