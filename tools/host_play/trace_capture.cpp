#include <windows.h>

#include "host_play/trace_capture.h"

#include <mutex>

#include "host_play/output_line.h"

namespace lumora::host_play {

namespace {

constexpr DWORD kWidePrint = 0x4001000A;    // DBG_PRINTEXCEPTION_WIDE_C
constexpr DWORD kNarrowPrint = 0x40010006;  // DBG_PRINTEXCEPTION_C

std::mutex g_mutex;
std::vector<std::wstring>* g_lines = nullptr;
// Windows 10 and later raise the wide exception and, when nobody takes it,
// the narrow one for the same line: keep the wide copy only.
thread_local bool t_skip_next_narrow = false;

// No C++ exception may leave a vectored handler (it would end the process
// through std::terminate): a line that cannot be kept for want of memory is
// dropped.
LONG CALLBACK KeepLine(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode != kWidePrint && record->ExceptionCode != kNarrowPrint) return EXCEPTION_CONTINUE_SEARCH;
  if (record->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
  std::wstring line;
  const size_t length = record->ExceptionInformation[0];
  if (record->ExceptionCode == kWidePrint) {
    line.assign(reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]), length ? length - 1 : 0);
    t_skip_next_narrow = true;
  } else {
    if (t_skip_next_narrow) {
      t_skip_next_narrow = false;
      return EXCEPTION_CONTINUE_SEARCH;
    }
    line = Widen(std::string(reinterpret_cast<const char*>(record->ExceptionInformation[1]), length ? length - 1 : 0));
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_lines) g_lines->push_back(line);
  return EXCEPTION_CONTINUE_SEARCH;
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* pointers) noexcept {
  try {
    return KeepLine(pointers);
  } catch (...) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
}

}  // namespace

ScopedTraceCapture::ScopedTraceCapture() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines = new std::vector<std::wstring>();
  handler_.reset(::AddVectoredExceptionHandler(1, &OnException));
}

ScopedTraceCapture::~ScopedTraceCapture() {
  // Removed before the lines go, so that no line arrives in between.
  handler_.reset();
  std::lock_guard<std::mutex> lock(g_mutex);
  delete g_lines;
  g_lines = nullptr;
}

std::vector<std::wstring> ScopedTraceCapture::lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines ? *g_lines : std::vector<std::wstring>();
}

void ScopedTraceCapture::clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_lines) g_lines->clear();
}

}  // namespace lumora::host_play
