#include <windows.h>

#include "host_play/debugged_crash.h"

#include <vector>

namespace lumora::host_play {

namespace {

// The image file handle a debug event hands over is the debugger's to close
// (the create event's process and thread handles are not); null when the
// system had none to give.
void TakeEventFile(HANDLE file) { const ScopedHandle owned(file); }

}  // namespace

DebuggedCrash::~DebuggedCrash() { Finish(); }

bool DebuggedCrash::Launch(const std::wstring& image, const std::wstring& arguments) {
  // The image in quotes whatever it holds, as the shell starts a program:
  // cases read this line back from the crashed process.
  std::wstring command_line = L"\"" + image + L"\"";
  if (!arguments.empty()) command_line += L" " + arguments;
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr,
                        &startup, &info)) {
    return false;
  }
  const ScopedHandle first_thread(info.hThread);
  process_.reset(info.hProcess);
  pid_ = info.dwProcessId;
  return true;
}

bool DebuggedCrash::HoldAtCrash(const DEBUG_EVENT& event) {
  // The crash: keep the process stopped right here, as WER finds it.
  record_ = event.u.Exception.ExceptionRecord;
  tid_ = event.dwThreadId;
  thread_.reset(::OpenThread(THREAD_ALL_ACCESS, FALSE, tid_));
  context_.ContextFlags = CONTEXT_ALL;
  pending_ = event;
  stopped_ = true;
  if (thread_ && ::GetThreadContext(thread_.get(), &context_)) return true;
  Finish();
  return false;
}

bool DebuggedCrash::Start(const std::wstring& image, const std::wstring& arguments) {
  Finish();
  if (!Launch(image, arguments)) return false;
  const ULONGLONG deadline = ::GetTickCount64() + 20000;
  while (::GetTickCount64() < deadline) {
    DEBUG_EVENT event = {};
    if (!::WaitForDebugEvent(&event, 1000)) continue;
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        TakeEventFile(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        TakeEventFile(event.u.LoadDll.hFile);
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
        process_.reset();
        return false;
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_RECORD& exception_record = event.u.Exception.ExceptionRecord;
        if (exception_record.ExceptionCode == EXCEPTION_BREAKPOINT || exception_record.ExceptionCode == 0x4001000A ||
            exception_record.ExceptionCode == DBG_PRINTEXCEPTION_C) {
          if (exception_record.ExceptionCode != EXCEPTION_BREAKPOINT) status = DBG_EXCEPTION_NOT_HANDLED;
          break;
        }
        return HoldAtCrash(event);
      }
      default:
        break;
    }
    if (!::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status)) {
      // The copy waits on this event until it is continued: Finish does so.
      pending_ = event;
      stopped_ = true;
      break;
    }
  }
  Finish();
  return false;
}

WER_RUNTIME_EXCEPTION_INFORMATION DebuggedCrash::WerInformation() const {
  WER_RUNTIME_EXCEPTION_INFORMATION info = {};
  info.dwSize = sizeof(info);
  info.hProcess = process_.get();
  info.hThread = thread_.get();
  info.exceptionRecord = record_;
  info.context = context_;
  info.bIsFatal = TRUE;
  return info;
}

void DebuggedCrash::Finish() {
  if (process_) {
    // A process that could not be ended is let die of its own crash: handed
    // back unhandled, the exception ends it at its second chance.
    const bool ending = ::TerminateProcess(process_.get(), 1) != FALSE;
    const DWORD exceptions = ending ? DBG_CONTINUE : DBG_EXCEPTION_NOT_HANDLED;
    if (stopped_)
      ::ContinueDebugEvent(pending_.dwProcessId, pending_.dwThreadId,
                           pending_.dwDebugEventCode == EXCEPTION_DEBUG_EVENT ? exceptions : DBG_CONTINUE);
    stopped_ = false;
    // Drain the debug events up to the exit, so the child really goes away.
    const ULONGLONG deadline = ::GetTickCount64() + 10000;
    while (::GetTickCount64() < deadline) {
      DEBUG_EVENT event = {};
      if (!::WaitForDebugEvent(&event, 500)) {
        if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) break;
        continue;
      }
      if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) TakeEventFile(event.u.LoadDll.hFile);
      ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId,
                           event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT ? exceptions : DBG_CONTINUE);
      if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) break;
    }
    process_.reset();
  }
  thread_.reset();
  pid_ = tid_ = 0;
}

}  // namespace lumora::host_play
