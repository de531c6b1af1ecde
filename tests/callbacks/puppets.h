// Puppets under the image names the claim and the walk look at.
#pragma once

#include <windows.h>

#include <string>

#include "support/child_process.h"
#include "support/paths.h"

namespace lumora::test {

// The puppet copied into `dir` as `image_name` (reused when already there);
// the copy's full path, or empty when it could not be made.
inline std::wstring PuppetAs(const ScratchDir& dir, const std::wstring& image_name) {
  const std::wstring path = dir.Join(image_name);
  if (FileExists(path)) return path;
  return CopyFileTo(BinPath(L"puppet.exe"), path) ? path : std::wstring();
}

// The id of a puppet that has run to its end and whose last handle is
// closed, so that no snapshot lists it any more; 0 if it did not run.
inline DWORD IdOfEndedProcess(const ScratchDir& dir, const std::wstring& image_name) {
  ChildProcess child;
  const std::wstring image = PuppetAs(dir, image_name);
  if (image.empty() || !child.Start(image, L"--exit=0", false)) return 0;
  const DWORD pid = child.pid();
  if (child.Wait() != 0) return 0;
  child.Terminate();  // closes the last handle
  return pid;
}

}  // namespace lumora::test
