// The dump policy in a module of its own: each fresh copy of this DLL is a
// freshly loaded instance of the policy code (values read anew, generator
// not yet seeded), and its own file decides where the photo viewer is
// looked for.
#include <windows.h>

#include "dump/dump_internal.h"
#include "dump/dump_policy.h"

extern "C" {

__declspec(dllexport) BOOL ProbeIsFullDumpEnabled() { return lumora::IsFullDumpEnabled() ? TRUE : FALSE; }
__declspec(dllexport) int ProbeGetRefProportion() { return lumora::GetRefProportion(); }
__declspec(dllexport) BOOL ProbeShouldAddReferencedMemory() {
  return lumora::ShouldAddReferencedMemory() ? TRUE : FALSE;
}
__declspec(dllexport) BOOL ProbeIsPhotoViewerInstallation() {
  return lumora::IsPhotoViewerInstallation() ? TRUE : FALSE;
}

__declspec(dllexport) void ProbeReadDumpPolicy(BOOL* photo_viewer, BOOL* full) {
  const lumora::DumpPolicy policy = lumora::ReadDumpPolicy();
  *photo_viewer = policy.photo_viewer ? TRUE : FALSE;
  *full = policy.full ? TRUE : FALSE;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

}  // extern "C"
