/*
 * Carries a choice of dbghelp.dll from a worker process back to the doctor as JSON, and checks it
 * on arrival. ChooseDbgHelpAsUser chooses in this process when the token is the process's own;
 * otherwise it runs this program again with the switch and the directory, and RunAsDbghelpWorker
 * chooses there and writes the encoded answer. The asking side decodes it and works out again,
 * from the two candidates' states, which copy and path must follow. The caller's `choice` is
 * written only after that agrees. The name tables serve both directions, so encoder and decoder
 * share one spelling.
 */
#include <windows.h>

#include "doctor/dbghelp_worker.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "common/system_library.h"
#include "doctor/worker_token.h"
#include "host_play/output_line.h"

namespace lumora::doctor {

namespace {

using nlohmann::json;

// Whatever a planted DllMain does, the choice is a few loads: the bounds
// are those of an answer that small.
constexpr DWORD kChoiceTimeoutMs = 60000;
constexpr size_t kChoiceAnswerLimit = 64 * 1024;

// A state without a row here is encoded as "unknown", which DecodeCandidate then refuses.
constexpr struct {
  DbgHelpCandidate state;
  const char* name;
} kStates[] = {
    {DbgHelpCandidate::kNotTried, "not-tried"},
    {DbgHelpCandidate::kNoDirectory, "no-directory"},
    {DbgHelpCandidate::kDoesNotLoad, "does-not-load"},
    {DbgHelpCandidate::kLacksExport, "lacks-export"},
    {DbgHelpCandidate::kUsable, "usable"},
};

constexpr struct {
  DbgHelpCopy copy;
  const char* name;
} kCopies[] = {
    {DbgHelpCopy::kInstallation, "installation"},
    {DbgHelpCopy::kSystem, "system"},
    {DbgHelpCopy::kNone, "none"},
};

const char* StateName(DbgHelpCandidate state) {
  for (const auto& entry : kStates) {
    if (entry.state == state) return entry.name;
  }
  return "unknown";
}

const char* CopyName(DbgHelpCopy copy) {
  for (const auto& entry : kCopies) {
    if (entry.copy == copy) return entry.name;
  }
  return "unknown";
}

json EncodeCandidate(const DbgHelpCandidateFinding& finding) {
  return {{"path", host_play::Narrow(finding.path)}, {"state", StateName(finding.state)}, {"error", finding.error}};
}

// Fills `finding` as it goes, so on false it may be half written; DecodeDbgHelpChoice passes parts
// of a local for that reason.
bool DecodeCandidate(const json& item, DbgHelpCandidateFinding& finding) {
  // Types are tested before get(), which throws on a mismatch. The range is tested before the cast
  // to DWORD: 0x100000000 would otherwise be cut to 0 and read as ERROR_SUCCESS.
  if (!item.is_object() || !item.contains("path") || !item["path"].is_string() || !item.contains("state") ||
      !item["state"].is_string() || !item.contains("error") || !item["error"].is_number_unsigned() ||
      item["error"].get<unsigned long long>() > 0xFFFFFFFFull)
    return false;
  finding.path = host_play::Widen(item["path"].get<std::string>());
  finding.error = static_cast<DWORD>(item["error"].get<unsigned long long>());
  for (const auto& entry : kStates) {
    if (item["state"].get<std::string>() == entry.name) {
      finding.state = entry.state;
      // Only a failed load has an error to tell.
      return finding.error == ERROR_SUCCESS || finding.state == DbgHelpCandidate::kDoesNotLoad;
    }
  }
  return false;
}

// A candidate as the choice leaves it: looked at in `directory` (none when
// empty), or not looked at once an earlier copy was taken.
bool CandidateAgrees(const DbgHelpCandidateFinding& finding, const std::wstring& directory, bool tried) {
  if (!tried) return finding.state == DbgHelpCandidate::kNotTried && finding.path.empty();
  if (directory.empty()) return finding.state == DbgHelpCandidate::kNoDirectory && finding.path.empty();
  // The path is compared as exact text: for C:\Lumora it must be C:\Lumora\dbghelp.dll, and a
  // difference in case alone is refused.
  return finding.path == directory + L"\\dbghelp.dll" && finding.state != DbgHelpCandidate::kNotTried &&
         finding.state != DbgHelpCandidate::kNoDirectory;
}

// The copy taken is the first usable one, and its path is that copy's.
bool ChoiceAgrees(const DbgHelpChoice& choice, const std::wstring& installation_directory) {
  // Everything expected follows from the two states. With the installation's copy at lacks-export
  // and the system's at usable, the copy must be kSystem and the path the system copy's; with
  // neither usable, kNone and an empty path.
  const bool installation_usable = choice.installation_copy.state == DbgHelpCandidate::kUsable;
  const bool system_usable = choice.system_copy.state == DbgHelpCandidate::kUsable;
  const DbgHelpCopy expected = installation_usable ? DbgHelpCopy::kInstallation
                               : system_usable     ? DbgHelpCopy::kSystem
                                                   : DbgHelpCopy::kNone;
  const std::wstring expected_path = expected == DbgHelpCopy::kInstallation ? choice.installation_copy.path
                                     : expected == DbgHelpCopy::kSystem     ? choice.system_copy.path
                                                                            : std::wstring();
  // The installation's candidate always counts as tried, the system's only when the first was not
  // usable. The system directory is asked for in this process, not taken from the answer.
  return CandidateAgrees(choice.installation_copy, installation_directory, true) &&
         CandidateAgrees(choice.system_copy, QuerySystemLibraryDirectory(), !installation_usable) &&
         choice.copy == expected && choice.path == expected_path;
}

}  // namespace

// By default dump() throws on bytes that are not valid UTF-8; the replace handler substitutes
// them, so an odd path still gives an answer.
std::string EncodeDbgHelpChoice(const DbgHelpChoice& choice) {
  return json{{"copy", CopyName(choice.copy)},
              {"path", host_play::Narrow(choice.path)},
              {"installation_copy", EncodeCandidate(choice.installation_copy)},
              {"system_copy", EncodeCandidate(choice.system_copy)}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

bool DecodeDbgHelpChoice(const std::string& answer, const InstallationDirectoryFinding& installation,
                         DbgHelpChoice& choice, std::wstring& problem) {
  // With exceptions turned off, a syntax error comes back as a discarded value instead of a throw.
  const json document = json::parse(answer, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    problem = answer.empty() ? std::wstring(L"it wrote nothing") : L"what it wrote is not one JSON object";
    return false;
  }
  DbgHelpChoice decoded;
  // The worker is told only the directory and sends no installation back, so the doctor's own
  // finding is put in here.
  decoded.installation = installation;
  // The default of decoded.copy cannot show whether a name matched, so that is kept apart.
  bool copy_known = false;
  if (document.contains("copy") && document["copy"].is_string()) {
    for (const auto& entry : kCopies) {
      if (document["copy"].get<std::string>() == entry.name) {
        decoded.copy = entry.copy;
        copy_known = true;
      }
    }
  }
  // The order matters: operator[] on a const json needs the key to exist, so each contains()
  // stands before the lookup it guards.
  if (!copy_known || !document.contains("path") || !document["path"].is_string() ||
      !document.contains("installation_copy") ||
      !DecodeCandidate(document["installation_copy"], decoded.installation_copy) || !document.contains("system_copy") ||
      !DecodeCandidate(document["system_copy"], decoded.system_copy)) {
    problem = L"the object is not a choice of dbghelp.dll";
    return false;
  }
  decoded.path = host_play::Widen(document["path"].get<std::string>());
  // A well-formed object may still contradict itself or name other folders; it is refused before
  // `choice` is touched.
  if (!ChoiceAgrees(decoded, installation.directory)) {
    problem = L"its choice is not one the module makes for " +
              (installation.directory.empty() ? std::wstring(L"no installation") : installation.directory);
    return false;
  }
  choice = std::move(decoded);
  return true;
}

bool AskWorkerForDbgHelpChoice(const WorkerRun& run, const WorkerToken& token,
                               const InstallationDirectoryFinding& installation, DbgHelpChoice& choice,
                               std::wstring& problem) {
  // A run that failed is reported with its own problem, and its bytes are not decoded.
  const WorkerAnswer answer = AskWorker(run, token);
  if (!answer.problem.empty()) {
    problem = answer.problem;
    return false;
  }
  std::wstring unread;
  if (DecodeDbgHelpChoice(answer.bytes, installation, choice, unread)) return true;
  problem = UnreadAnswer(answer, unread);
  return false;
}

bool ChooseDbgHelpAsUser(const InstallationDirectoryFinding& installation, DbgHelpChoice& choice,
                         std::wstring& problem) {
  const WorkerToken token = MakeWorkerToken();
  // A token with a problem does not count as the process's own: it goes on to the worker path, so
  // no candidate is loaded here on a doubtful token.
  if (token.problem.empty() && token.kind == WorkerTokenKind::kOwn) {
    choice = ChooseDbgHelpIn(installation);
    return true;
  }
  // The directory is passed even when empty, because RunAsDbghelpWorker insists on exactly two
  // words.
  WorkerRun run = WorkerRunFor({kDbghelpWorkerSwitch, installation.directory});
  if (run.program.empty()) {
    problem = L"this program's own path cannot be had for the worker";
    return false;
  }
  run.timeout_ms = kChoiceTimeoutMs;
  run.answer_limit = kChoiceAnswerLimit;
  return AskWorkerForDbgHelpChoice(run, token, installation, choice, problem);
}

int RunAsDbghelpWorker(const std::vector<std::wstring>& words) {
  if (words.size() != 2 || words[0] != kDbghelpWorkerSwitch) return 2;
  // The handle is taken before the choice is made, since loading a candidate runs its code in this
  // process.
  const HANDLE answer = TakeAnswerHandle();
  InstallationDirectoryFinding installation;
  installation.directory = words[1];
  return WriteAnswer(answer, EncodeDbgHelpChoice(ChooseDbgHelpIn(installation)));
}

}  // namespace lumora::doctor
