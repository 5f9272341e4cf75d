// What a front end asks of the file layer about the files it meets: a
// batch's stricter rules for what it may read and write, and the removal of
// temporary files when the program is ended from outside.
#pragma once

#include <string>

namespace quilvane {

// The rules one conversion's files follow, given with its inputs
// (WriteCommandInputs::Rules). Default-constructed: the one-file form's,
// where the user names the target: a symbolic link at the normal map's name
// is written through to the file it points to.
//
// With `Batch` the conversion follows a batch's rules. A batch runs over
// folders someone else may have prepared, so a name there must not lead it
// elsewhere: an existing normal-map name that is not a regular file (a
// symbolic link, a dangling one, a pipe, a device, a folder) is not written
// through but fails, saying what it is. And a pipe named as a height map is
// waited for only a while: without a program writing to it, it fails instead
// of holding the batch.
//
// `OutputFolder` is the folder the user named for the normal maps (empty:
// none, each goes next to its height map). The user's own folder is used as
// named, a link included; but the folders below it on the way to a normal
// map, repeating the layout of a scanned folder, are the batch's own: one of
// them that is a symbolic link (to a folder elsewhere) is not followed, and
// that normal map fails as a link at its own name does.
//
// On Windows the same names fail with the same messages: a symbolic link or
// junction (any reparse point), a folder, a device or a pipe at a normal
// map's name, and a link among the folders below `OutputFolder`. What
// Windows cannot do is check and write in one step: it has no call that
// makes a file in a folder already opened, so a link put in place of a
// folder between the check and the writing is followed there. A pipe named
// as a height map: opening one that no program serves fails at once there,
// and one whose program writes nothing is waited for a while, as on POSIX.
struct FileRules {
    bool Batch = false;
    std::string OutputFolder;
};

// Removes every temporary file the file layer is writing at this moment, in
// every thread, and lets no new one be made. On POSIX it is safe to call
// from a signal handler (only async-signal-safe calls), which then ends the
// program: an interrupted conversion leaves nothing behind, and the file it
// would have replaced stays as it was. On Windows a console control handler
// calls it (it runs on a thread of its own); a temporary file still open is
// deleted once its last handle closes, as the process ends.
void RemoveTemporaryFiles() noexcept;

}  // namespace quilvane
