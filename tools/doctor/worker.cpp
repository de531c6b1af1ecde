/*
 * Runs a simulation in a child copy of the program and brings its result back as one JSON object
 * over a pipe. On the doctor's side SimulateInWorker builds the words, AskWorker starts the child
 * and collects its bytes, and DecodeWorkerAnswer turns them into findings; a failure on the way
 * becomes one kFail finding. On the child's side RunAsWorker reads the same words, sets standard
 * output aside, simulates and writes what EncodeWorkerAnswer gives. Word order in SimulateInWorker
 * and RunAsWorker, and field names in encoder and decoder, have to change together.
 */
#include <windows.h>

#include "doctor/worker.h"

#include <nlohmann/json.hpp>

#include <cwchar>
#include <utility>

#include "common/own_module.h"
#include "host_play/command_line.h"
#include "host_play/output_line.h"

namespace lumora::doctor {

namespace {

using nlohmann::json;

std::vector<std::wstring>& LauncherWords() {
  static std::vector<std::wstring> words;
  return words;
}

Findings WorkerFailed(const std::wstring& what, DWORD error = 0) {
  Finding line = Line(Check::kSimulateWorker, Status::kFail, what,
                      L"run the doctor again; if this stays, report it to the suite's engineers with this line");
  line.error = error;
  return {line};
}

// False only for a field of the wrong type. An absent one leaves `out` untouched, so callers pass
// a string that is still empty.
bool TextField(const json& item, const char* name, std::wstring& out) {
  if (!item.contains(name)) return true;  // an absent field is an empty one
  if (!item[name].is_string()) return false;
  out = host_play::Widen(item[name].get<std::string>());
  return true;
}

// Fills `finding` as it goes, so after false it may be half filled and has to be dropped. The
// check name needs something after its nine-character prefix: "simulate." alone is refused,
// "simulate.x" passes.
bool DecodeFinding(const json& item, Finding& finding) {
  if (!item.is_object()) return false;
  std::wstring status;
  if (!TextField(item, "check", finding.check) || !TextField(item, "status", status) ||
      !TextField(item, "finding", finding.finding) || !TextField(item, "advice", finding.advice) ||
      !TextField(item, "cause", finding.cause) || !TextField(item, "path", finding.path) ||
      !TextField(item, "value_type", finding.value_type))
    return false;
  // Only the lines a simulation gives: the worker cannot speak for a check
  // the doctor made itself.
  if (finding.check.compare(0, 9, L"simulate.") != 0 || finding.check.size() == 9) return false;
  // The match is exact: "fail" is refused where "FAIL" passes, and an absent status, still empty
  // here, is refused as well.
  if (status == L"ok") {
    finding.status = Status::kOk;
  } else if (status == L"warn") {
    finding.status = Status::kWarn;
  } else if (status == L"FAIL") {
    finding.status = Status::kFail;
  } else {
    return false;
  }
  if (item.contains("commands")) {
    if (!item["commands"].is_array()) return false;
    for (const json& entry : item["commands"]) {
      Command command;
      // Unlike the text fields, "elevated" has to be present: a command is not shown with a
      // guessed need for rights.
      if (!entry.is_object() || !TextField(entry, "line", command.line) || !TextField(entry, "label", command.label) ||
          !entry.contains("elevated") || !entry["elevated"].is_boolean())
        return false;
      command.elevated = entry["elevated"].get<bool>();
      finding.commands.push_back(std::move(command));
    }
  }
  if (item.contains("error")) {
    // The range is checked before the cast: 4294967296 would otherwise be cut to 0 and read as no
    // error. Negative numbers and fractions already fail the type test.
    if (!item["error"].is_number_unsigned() || item["error"].get<unsigned long long>() > 0xFFFFFFFFull) return false;
    finding.error = static_cast<DWORD>(item["error"].get<unsigned long long>());
  }
  return true;
}

// The worker's standard output, read until it ends or the bounds are met.
// Empty `problem` when it ended by itself within them.
std::string ReadAnswer(HANDLE pipe, HANDLE process, const WorkerRun& run, std::wstring& problem) {
  std::string answer;
  const ULONGLONG deadline = ::GetTickCount64() + run.timeout_ms;
  bool ended = false;
  for (;;) {
    DWORD available = 0;
    // A look that does not block. ReadFile on an empty pipe would wait as long as anyone holds a
    // write end, past the deadline. When the look fails, `available` stays 0 and `open` is false.
    const bool open = ::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) != FALSE;
    if (available > 0) {
      // Never asks for more than is there, so the read returns at once; 200000 waiting bytes are
      // taken in several rounds of at most 65536.
      std::string chunk(available < 65536 ? available : 65536, '\0');
      DWORD read = 0;
      if (::ReadFile(pipe, &chunk[0], static_cast<DWORD>(chunk.size()), &read, nullptr)) answer.append(chunk, 0, read);
      // Tested after each chunk, so at most one chunk is held beyond the limit. An answer over the
      // limit is dropped whole, not cut short.
      if (answer.size() > run.answer_limit) {
        problem = L"the worker sent more than " + std::to_wstring(run.answer_limit) + L" bytes: it was ended";
        return {};
      }
      continue;
    }
    // Nothing more to read once it has ended (a process it started may
    // still hold the pipe) or the pipe has closed. What it wrote between
    // the look above and its end is in the pipe still: one more look
    // after the end is seen.
    if (!open || ended) return answer;
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
      ended = true;
      continue;
    }
    // Reached only with an empty pipe and a worker still running, so an answer that is complete is
    // not lost for coming late.
    if (::GetTickCount64() >= deadline) {
      problem = L"the worker did not finish within " + std::to_wstring(run.timeout_ms / 1000) + L" s: it was ended";
      return {};
    }
    ::WaitForSingleObject(process, 20);
  }
}

// The image is named twice: as the application name, which settles the file that is started
// without any search, and as the first word of the line, where the child expects its own name.
bool StartWorker(const WorkerRun& run, const WorkerToken& token, HANDLE output, PROCESS_INFORMATION& started) {
  std::vector<std::wstring> all = {run.program};
  all.insert(all.end(), run.words.begin(), run.words.end());
  // Not const: CreateProcessW may write into the command line buffer it is given.
  std::wstring line = host_play::JoinArguments(all);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  // Its own complaints, and the crashed copy's, go where the doctor's go.
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  // A handle named in the startup block is of use to the child only if it is inheritable. If it
  // cannot be made so, the field stays null and the worker runs without an error stream.
  if (error != nullptr && error != INVALID_HANDLE_VALUE && ::SetHandleInformation(error, HANDLE_FLAG_INHERIT, 1))
    startup.hStdError = error;
  if (token.kind == WorkerTokenKind::kOwn)
    return ::CreateProcessW(run.program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                            &started) != FALSE;
  return ::CreateProcessAsUserW(token.token.get(), run.program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &startup, &started) != FALSE;
}

}  // namespace

// Replaces the words set before. WorkerRunFor copies them when it builds a run, so set them before
// that; a run already built does not change.
void SetWorkerLauncherWords(const std::vector<std::wstring>& words) { LauncherWords() = words; }

// Callers look at `problem` first: when only the last wait runs out, `bytes` still holds what was
// read. The process id and exit code are filled in only for a worker that ended by itself.
WorkerAnswer AskWorker(const WorkerRun& run, const WorkerToken& token) {
  WorkerAnswer answer;
  // Nothing is started after a failed token, so the worker cannot end up with the doctor's own
  // rights instead.
  if (!token.problem.empty()) {
    answer.problem = L"no token for the worker: " + token.problem;
    return answer;
  }
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  // Only the write end is the worker's: made inheritable alone, so that a
  // failure leaves no end of the pipe with the worker that it should not
  // hold.
  if (!::CreatePipe(&read_raw, &write_raw, nullptr, 0)) {
    answer.error = ::GetLastError();
    answer.problem = L"no pipe for the worker's answer: " + Win32ErrorText(answer.error);
    return answer;
  }
  const ScopedHandle read_end(read_raw);
  ScopedHandle write_end(write_raw);
  if (!::SetHandleInformation(write_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    answer.error = ::GetLastError();
    answer.problem = L"the worker's end of its answer pipe cannot be handed to it: " + Win32ErrorText(answer.error);
    return answer;
  }
  PROCESS_INFORMATION started = {};
  if (!StartWorker(run, token, write_end.get(), started)) {
    answer.error = ::GetLastError();
    answer.problem = run.program + L" could not be started as the worker with " + DescribeWorkerToken(token.kind) +
                     L": " + Win32ErrorText(answer.error);
    return answer;
  }
  const ScopedHandle thread(started.hThread);
  const ScopedHandle process(started.hProcess);
  // Has to come after the start and before the reading: while this process held a write end, the
  // pipe could never be seen closed.
  write_end.reset();  // the worker's is the only write end left
  // Taken before ReadAnswer sets its own, so the two waits share one allowance: with 180 s in all
  // and 170 s spent reading, about 10 s are left for the end.
  const ULONGLONG deadline = ::GetTickCount64() + run.timeout_ms;
  answer.bytes = ReadAnswer(read_end.get(), process.get(), run, answer.problem);
  // The pipe may be seen closed (or fail) while the worker still runs: it
  // is given the rest of its time to end by itself, as its clean-up needs.
  if (answer.problem.empty()) {
    const ULONGLONG now = ::GetTickCount64();
    // Compared first because the subtraction is unsigned; past the deadline the wait is 0 and only
    // checks whether the worker has ended.
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (::WaitForSingleObject(process.get(), left) != WAIT_OBJECT_0)
      answer.problem =
          L"the worker did not finish within " + std::to_wstring(run.timeout_ms / 1000) + L" s: it was ended";
  }
  // Ending a process is asynchronous, so it is given up to 5 s to be gone before the caller goes
  // on.
  if (!answer.problem.empty()) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), 5000);
    return answer;
  }
  answer.process_id = started.dwProcessId;
  ::GetExitCodeProcess(process.get(), &answer.exit_code);
  return answer;
}

std::wstring UnreadAnswer(const WorkerAnswer& answer, const std::wstring& problem) {
  return L"the worker (process " + std::to_wstring(answer.process_id) + L", exit code " +
         host_play::HexDword(answer.exit_code) + L") gave no answer the doctor reads: " + problem;
}

// A well-formed answer counts whatever the exit code; the code is only quoted when the answer
// cannot be read. On failure `transcript` is left as it came.
Findings RunWorker(const WorkerRun& run, const WorkerToken& token, std::vector<std::wstring>& transcript) {
  const WorkerAnswer answer = AskWorker(run, token);
  if (!answer.problem.empty()) return WorkerFailed(answer.problem, answer.error);
  Findings findings;
  std::wstring problem;
  if (!DecodeWorkerAnswer(answer.bytes, findings, transcript, problem))
    return WorkerFailed(UnreadAnswer(answer, problem));
  return findings;
}

// The launcher's words go first so that the launching program consumes them; RunAsWorker expects
// the switch as its first word.
WorkerRun WorkerRunFor(const std::vector<std::wstring>& words) {
  WorkerRun run;
  run.program = GetRunningProgramPath();
  run.words = LauncherWords();
  run.words.insert(run.words.end(), words.begin(), words.end());
  return run;
}

Findings SimulateInWorker(const SimulateOptions& options, std::vector<std::wstring>& transcript) {
  // Always six words, with "-" holding the place of an option that is off, because RunAsWorker
  // goes by position. A buffer of 260 with launch but no announcement ends in: 260 launch -
  const WorkerRun run = WorkerRunFor({kWorkerSwitch, options.image, options.dll, std::to_wstring(options.buffer),
                                      options.launch ? L"launch" : L"-", options.announce_launch ? L"announce" : L"-"});
  if (run.program.empty()) return WorkerFailed(L"this program's own path cannot be had for the worker");
  return RunWorker(run, MakeWorkerToken(), transcript);
}

// Call it once, before anything here can print or start a process. A second call would return the
// error stream, which has taken the standard output's place by then.
HANDLE TakeAnswerHandle() {
  // The answer is the one thing on this handle: nothing this process starts
  // inherits it, and the standard output of what runs here (a reporter
  // writes its lines there) is the error stream.
  const HANDLE answer = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetHandleInformation(answer, HANDLE_FLAG_INHERIT, 0);
  ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
  return answer;
}

// A short write counts as failure too. The doctor notices it by the text itself, since a JSON
// object that was cut off does not parse.
int WriteAnswer(HANDLE answer, const std::string& bytes) {
  DWORD written = 0;
  return ::WriteFile(answer, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                 written == bytes.size()
             ? 0
             : 1;
}

// Words it cannot read end the run before anything is written, so the doctor gets an empty answer
// and reports that it wrote nothing, with exit code 2.
int RunAsWorker(const std::vector<std::wstring>& words) {
  if (words.size() != 6 || words[0] != kWorkerSwitch || !ImageNameProblem(words[1]).empty()) return 2;
  SimulateOptions options;
  options.image = words[1];
  options.dll = words[2];
  // Text without a number gives 0 and an overflowing one gives the largest value; the range test
  // below refuses both.
  const unsigned long buffer = std::wcstoul(words[3].c_str(), nullptr, 10);
  if (buffer < 1 || buffer > 32767) return 2;
  options.buffer = static_cast<DWORD>(buffer);
  options.launch = words[4] == L"launch";
  options.announce_launch = words[5] == L"announce";
  const HANDLE answer = TakeAnswerHandle();
  std::vector<std::wstring> transcript;
  const Findings findings = Simulate(options, transcript);
  return WriteAnswer(answer, EncodeWorkerAnswer(findings, transcript));
}

// Empty optional fields and a zero error are left out, and the decoder leaves such fields at their
// defaults, so a finding comes back as it went in.
std::string EncodeWorkerAnswer(const Findings& findings, const std::vector<std::wstring>& transcript) {
  json items = json::array();
  for (const Finding& finding : findings) {
    json item = {{"check", host_play::Narrow(finding.check)},
                 {"status", host_play::Narrow(StatusText(finding.status))},
                 {"finding", host_play::Narrow(finding.finding)},
                 {"advice", host_play::Narrow(finding.advice)}};
    if (!finding.cause.empty()) item["cause"] = host_play::Narrow(finding.cause);
    if (!finding.path.empty()) item["path"] = host_play::Narrow(finding.path);
    if (!finding.value_type.empty()) item["value_type"] = host_play::Narrow(finding.value_type);
    if (finding.error != 0) item["error"] = finding.error;
    for (const Command& command : finding.commands) {
      // The first push_back turns the missing entry into an array, so a finding without commands
      // has no "commands" key at all.
      item["commands"].push_back({{"line", host_play::Narrow(command.line)},
                                  {"label", host_play::Narrow(command.label)},
                                  {"elevated", command.elevated}});
    }
    items.push_back(std::move(item));
  }
  json lines = json::array();
  for (const std::wstring& line : transcript) lines.push_back(host_play::Narrow(line));
  // A name that is not valid UTF-16 still gives an answer the doctor reads.
  return json{{"findings", std::move(items)}, {"transcript", std::move(lines)}}.dump(-1, ' ', false,
                                                                                     json::error_handler_t::replace);
}

// All or nothing: everything is decoded into locals first, and the caller's lists grow only once
// the last line has passed.
bool DecodeWorkerAnswer(const std::string& answer, Findings& findings, std::vector<std::wstring>& transcript,
                        std::wstring& problem) {
  // The last argument turns exceptions off: malformed text gives a discarded value, tested next.
  const json document = json::parse(answer, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    problem = answer.empty() ? std::wstring(L"it wrote nothing") : L"what it wrote is not one JSON object";
    return false;
  }
  // The document is const, where operator[] needs a key that exists, so contains() comes before
  // each lookup. An empty list of findings is refused, as it would read like a simulation with
  // nothing to tell.
  if (!document.contains("findings") || !document["findings"].is_array() || document["findings"].empty() ||
      !document.contains("transcript") || !document["transcript"].is_array()) {
    problem = L"the object lacks its findings or its transcript";
    return false;
  }
  Findings decoded;
  for (const json& item : document["findings"]) {
    Finding finding;
    if (!DecodeFinding(item, finding)) {
      problem = L"a finding is not one of a simulation's lines";
      return false;
    }
    decoded.push_back(std::move(finding));
  }
  std::vector<std::wstring> lines;
  for (const json& line : document["transcript"]) {
    if (!line.is_string()) {
      problem = L"a transcript line is not text";
      return false;
    }
    lines.push_back(host_play::Widen(line.get<std::string>()));
  }
  findings.insert(findings.end(), decoded.begin(), decoded.end());
  transcript.insert(transcript.end(), lines.begin(), lines.end());
  return true;
}

}  // namespace lumora::doctor
