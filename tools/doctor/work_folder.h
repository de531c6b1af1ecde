// The folder --simulate works in, safe where the doctor runs as an
// administrator or as SYSTEM: the temporary directory may be one where every
// user can create folders (C:\Windows\Temp), and the doctor then starts a
// program from it with its own rights.
//
// So the folder is made new under a name nobody can guess, with an access
// list for the doctor's user and SYSTEM only; the copy is written by the
// doctor itself into a file made new, never through a link, and held open
// with read sharing only until the copy has ended, so nobody can write,
// rename or delete it while it runs. Both go away through the handles held,
// never by path, whatever way the run ends.
#pragma once

#include <windows.h>

#include <string>

#include "common/scoped_resource.h"

namespace lumora::doctor {

class WorkFolder {
 public:
  WorkFolder() = default;
  ~WorkFolder();  // removes the copy, then the folder, through their handles
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  // Makes the folder under `temp` (with its trailing backslash). False with
  // `problem` set when no fresh folder could be made.
  bool Create(const std::wstring& temp, std::wstring& problem);

  // Writes `bytes` as `file_name` in the folder, reads them back through the
  // handle that is then held, and checks that it is the file written. False
  // with `problem` set otherwise (nothing is run then).
  bool WriteCopy(const std::wstring& file_name, const std::string& bytes, std::wstring& problem);

  const std::wstring& folder() const { return folder_; }
  const std::wstring& copy() const { return copy_; }

  // Removes the copy and the folder now (the copy's process must have
  // ended); true when both are gone.
  bool Remove();

 private:
  std::wstring folder_;
  std::wstring copy_;
  ScopedFileHandle folder_handle_;
  ScopedFileHandle copy_handle_;
  bool copy_is_ours_ = false;  // the held handle is the file this run wrote
};

// The temporary directory for the doctor's own files, with its trailing
// backslash: GetTempPath2W where the system has it (SYSTEM then gets a folder
// only SYSTEM may write), else GetTempPathW, within the module's limit for
// its own temporary directory; empty when neither answers within it.
std::wstring DoctorTempDirectory();

// 32 hexadecimal digits from the system's random source; empty when it fails.
std::wstring RandomName();

}  // namespace lumora::doctor
