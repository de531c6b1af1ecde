/*
 * Turns a DumpFacts into report lines about crash dumps: which dump types the policy values lead
 * to, whether the temporary directory takes a file, and whether a given process would fit there as
 * a full-memory dump. JudgeDump is the way in and fixes the order of the lines. The policy's full
 * flag matters twice: it shapes the wording of the policy line, and it decides how serious a lack
 * of space is. Repair commands are attached only where a line is a warning or a failure that a
 * command can put right, and they are meant for the crashing user, so none asks for elevation.
 */
#include <windows.h>

#include "doctor/judges.h"

#include "common/registry.h"
#include "doctor/advice.h"
#include "dump/minidump_writer.h"
#include "host_play/output_line.h"

namespace lumora::doctor {

namespace {

// Whole megabytes, rounded down: 1572864 bytes read "1 MB" and anything below 1048576 reads "0
// MB". Use it for text only; SpaceLine compares the raw byte counts, so its line can show two
// equal figures and still say that a dump does not fit.
std::wstring Megabytes(ULONGLONG bytes) { return std::to_wstring(bytes / (1024 * 1024)) + L" MB"; }

// Spells one value together with the state it was read in. The too-long and unreadable states both
// say that the value counts as not set, which lets a reader connect a value that is plainly in the
// registry with the default named later in the line.
std::wstring PolicyText(const wchar_t* name, const PolicyValue& value) {
  switch (value.state) {
    case PolicyValue::State::kRead:
      return std::wstring(name) + L" " + TypeName(value.type) + L" \"" + value.text + L"\"";
    case PolicyValue::State::kTooLong:
      return std::wstring(name) + L" " + TypeName(value.type) + L" longer than 1024 bytes (read as not set)";
    case PolicyValue::State::kUnreadable:
      return std::wstring(name) + L" unreadable (" + Win32ErrorText(static_cast<DWORD>(value.error)) +
             L"; read as not set)";
    default:
      return std::wstring(name) + L" not set";
  }
}

// What the module makes of the values: the dump types and how often.
std::wstring PolicyFinding(const DumpPolicy& policy) {
  // The suite's own values come first even where the photo viewer's value decides, so the line
  // shows both and says which one counts.
  std::wstring text =
      PolicyText(kFullDumpValue, policy.full_dump) + L", " + PolicyText(kRefProportionValue, policy.ref_proportion);
  if (policy.photo_viewer)
    text += L", photo viewer beside the module: its own " + PolicyText(kFullDumpValue, policy.photo_viewer_full_dump) +
            L" decides";
  // With full set, one dump type covers all crashes and the text ends here. Otherwise there are
  // two possible types, and the second is given with its share: a proportion of 3 reads "in 3 of
  // 10 crashes", and a proportion of 0 still prints the clause, as "in 0 of 10 crashes".
  const DWORD first = FirstDumpType(policy.full, false);
  text += L": " + host_play::HexDword(first) + L" (" + DumpTypeName(first) + L")";
  if (!policy.full) {
    const DWORD referenced = FirstDumpType(false, true);
    text += L", or " + host_play::HexDword(referenced) + L" (" + DumpTypeName(referenced) + L") in " +
            std::to_wstring(policy.proportion) + L" of 10 crashes";
  }
  return text;
}

// The alternatives for a fulldump the module does not read as written,
// each on a line of its own; the other values are left as they are.
void AddFullDumpChoices(Finding& line, const std::wstring& key) {
  const RegistryPlace user = {L"HKCU", L"HKCU", L""};
  const struct {
    const wchar_t* label;
    const wchar_t* data;  // null: the value is deleted
  } choices[] = {
      {L"for full-memory dumps", L"1"},
      {L"for the smaller dumps, said outright", L"0"},
      {L"for the smaller dumps, by the value's absence", nullptr},
  };
  for (const auto& choice : choices) {
    // The count is taken first so that a label goes only on a command added in this round. If a
    // call adds none, back() would otherwise relabel the previous alternative, or be called on an
    // empty list.
    const size_t before = line.commands.size();
    if (choice.data != nullptr) {
      AddRegAdd(line, user, key, kFullDumpValue, L"REG_SZ", choice.data, false);
    } else {
      AddRegDelete(line, user, key, kFullDumpValue, false);
    }
    if (line.commands.size() > before) line.commands.back().label = choice.label;
  }
}

// A value the module did not take as written: it says so, and which it
// took instead.
Finding PolicyLine(const DumpPolicy& policy) {
  // The reported value type belongs to the value that decides about full dumps. It stays that way
  // when refproportion is the only value that was ignored.
  const PolicyValue& deciding = policy.photo_viewer ? policy.photo_viewer_full_dump : policy.full_dump;
  std::vector<std::wstring> ignored;
  // Both defaults can apply at once; the clauses are then joined into one warning, and the
  // commands for both values follow.
  if (policy.full_dump_default_taken)
    ignored.push_back(L"fulldump is not the text 1 (a REG_SZ), so the dumps are not full-memory ones");
  if (policy.proportion_default_taken) ignored.push_back(L"refproportion is not a number from 0 to 10, so 3 applies");
  const std::wstring text = PolicyFinding(policy);
  if (ignored.empty()) {
    Finding line = Line(Check::kDumpPolicy, Status::kOk, text);
    if (deciding.state == PolicyValue::State::kRead) line.value_type = TypeName(deciding.type);
    return line;
  }
  Finding line = Line(Check::kDumpPolicy, Status::kWarn, text + L"; " + Joined(ignored, L"; "),
                      L"write the value as the module reads it (as the crashing user)");
  if (deciding.state == PolicyValue::State::kRead) line.value_type = TypeName(deciding.type);
  // The key has to match the deciding value: with the photo viewer beside the module, changing the
  // suite's fulldump would leave the outcome as it is.
  if (policy.full_dump_default_taken) AddFullDumpChoices(line, policy.photo_viewer ? kPhotoViewerKey : kSuiteKey);
  if (policy.proportion_default_taken) {
    AddRegAdd(line, {L"HKCU", L"HKCU", L""}, kSuiteKey, kRefProportionValue, L"REG_SZ", L"3", false);
    line.commands.back().label = L"for referenced memory in 3 of 10 crashes, the default";
  }
  return line;
}

// The crashing user's TMP, pointed at the folder Windows gives every user.
void AddTempFix(Finding& line) {
  // The restart is part of the remedy: setx stores the variable for processes started later, and
  // programs already running keep their old TMP.
  line.advice =
      L"as the crashing user, point TMP at a short folder that user may write, then start the suite's "
      L"programs again";
  // The folder is made before TMP is pointed at it, so the variable does not name a missing
  // directory. cmd.exe expands %LOCALAPPDATA% before setx runs, so the finished path is what gets
  // stored.
  AddCommand(line, L"mkdir \"%LOCALAPPDATA%\\Temp\"", false);
  AddCommand(line, L"setx TMP \"%LOCALAPPDATA%\\Temp\"", false);
}

// An empty path means that no directory was found, and the problem explains why: for kTooLong the
// text compares the needed length with the capacity, for the others it gives the Win32 error. With
// a path, the result of the probe write decides.
Finding TempLine(const DumpFacts& facts) {
  const TempDirectoryFinding& temp = facts.temp;
  if (temp.path.empty()) {
    Finding none =
        Line(Check::kDumpTemp, Status::kFail,
             std::wstring(L"no temporary directory for the dump: ") + TempDirectoryProblemText(temp.problem) +
                 (temp.problem == TempDirectoryProblem::kTooLong
                      ? L" (" + std::to_wstring(temp.needed) + L" characters for at most " +
                            std::to_wstring(kTempDirectoryCapacity) + L")"
                      : L" (" + Win32ErrorText(temp.error) + L")") +
                 L": no dump is written");
    AddTempFix(none);
    none.error = temp.error;
    return none;
  }
  Finding line;
  if (!facts.probe_written) {
    line = Line(Check::kDumpTemp, Status::kFail,
                temp.path + L" is not writable (" + Win32ErrorText(facts.probe_error) + L"): no dump is written");
    AddTempFix(line);
    line.error = facts.probe_error;
  } else {
    // Free space is extra information here. When it could not be found out, the line leaves it off
    // and stays ok.
    line = Line(Check::kDumpTemp, Status::kOk,
                temp.path + L" is writable" +
                    (facts.have_space ? L", " + Megabytes(facts.free_bytes) + L" free" : std::wstring()));
  }
  line.path = temp.path;
  return line;
}

// A full-memory dump holds every committed page: the upper bound.
Finding SpaceLine(const DumpFacts& facts) {
  const std::wstring pid = std::to_wstring(facts.pid);
  // A process that cannot be opened is a warning, whatever the policy: its committed size is
  // unknown, which says nothing about whether dumps work.
  if (!facts.process_opened) {
    Finding line = Line(Check::kDumpSpace, Status::kWarn,
                        L"process " + pid + L" cannot be opened (" + Win32ErrorText(facts.process_error) + L")",
                        L"give the id of a running suite process (tasklist shows them)");
    line.error = facts.process_error;
    return line;
  }
  const bool full = facts.policy.full;
  const std::wstring named = facts.image.empty() ? std::wstring() : L" (" + facts.image + L")";
  const std::wstring sizes = L"process " + pid + named + L" has " + Megabytes(facts.committed) + L" committed, " +
                             (facts.have_space ? Megabytes(facts.free_bytes) : L"unknown") + L" free";
  // Equal sizes count as fitting. With 3072 MB committed and 2048 MB free, the line fails if the
  // policy asks for full dumps and only warns if it does not, since the dumps written then are
  // smaller. Unknown free space skips the comparison and shows as "unknown".
  if (facts.have_space && facts.free_bytes < facts.committed) {
    return Line(Check::kDumpSpace, full ? Status::kFail : Status::kWarn,
                sizes + (full ? L": a full dump does not fit" : L": a full dump would not fit"),
                L"free space on the temporary directory's drive");
  }
  return Line(Check::kDumpSpace, Status::kOk, sizes);
}

}  // namespace

Findings JudgeDump(const DumpFacts& facts) {
  // These two lines are made for any input. The space line also follows when the probe write
  // failed, because only an empty path or a pid of 0 ends the judgement early.
  Findings findings = {PolicyLine(facts.policy), TempLine(facts)};
  // Without a temporary directory there is nothing to compare the process with.
  if (facts.temp.path.empty() || facts.pid == 0) return findings;
  findings.push_back(SpaceLine(facts));
  return findings;
}

}  // namespace lumora::doctor
