// The file a crash's dump goes into, and the name the reporter is told.
//
// The dump's name is the local time, so anyone who can write the temporary
// directory can have a file or a link waiting there, and two hosts that
// start in the same millisecond share it. The dump therefore goes only into
// a file created here, under an access list of its own, and the reporter is
// told only the name of such a file.
#pragma once

#include <windows.h>

#include <string>

#include "common/scoped_resource.h"

namespace lumora {

// Creates the dump file in `directory` (which ends in a backslash), open for
// writing, not shared, and never through a link at its name:
//   - under GetDumpFileName() when nothing is there;
//   - or, at that name, the very file an earlier call of this loaded
//     instance created (same file identity, the host's user its owner, no
//     second name, no reparse point), emptied;
//   - else under WithUnguessablePart(GetDumpFileName()), created new.
// A created file's access list is its own, not inherited: full access for
// the host's user, SYSTEM and Administrators only, and, in a host above
// medium integrity, a mandatory label at the host's own level that refuses
// reading and writing from below (High when the level cannot be read, which
// a host below high is refused: no file then). An invalid handle when no
// file could be had; the file of someone else at the name is left as it
// was. May throw std::bad_alloc.
ScopedFileHandle CreateDumpFile(const std::wstring& directory);

// The bare name of the file the latest CreateDumpFile gave, once: later
// calls, until another file is given, answer a fresh unguessable name under
// which no file exists, so the reporter takes its no-dump path rather than
// read a file this crash did not write. May throw std::bad_alloc.
std::wstring TakeDumpFileNameForReporter();

}  // namespace lumora
