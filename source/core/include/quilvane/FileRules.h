// What a front end asks of the file layer about the files it meets: a
// batch's stricter rules for what it may write, and the removal of temporary
// files when a signal ends the program.
#pragma once

#include <string>

namespace quilvane {

// While an object of this type lives, the conversions of the thread that
// made it follow a batch's rules. A batch runs over folders someone else may
// have prepared, so a name there must not lead it elsewhere: an existing
// normal-map name that is not a regular file (a symbolic link, a dangling
// one, a pipe, a device, a folder) is not written through but fails, saying
// what it is. And a pipe named as a height map is waited for only a while:
// without a program writing to it, it fails instead of holding the batch.
// The one-file form, where the user names the target, follows links.
//
// `outputFolder` is the folder the user named for the normal maps (empty:
// none, each goes next to its height map). The user's own folder is used
// as named, a link included; but the folders below it on the way to a
// normal map, repeating the layout of a scanned folder, are the batch's own:
// one of them that is a symbolic link (to a folder elsewhere) is not
// followed, and that normal map fails as a link at its own name does.
class BatchFileRules {
public:
    explicit BatchFileRules(std::string outputFolder = {});
    ~BatchFileRules();
    BatchFileRules(const BatchFileRules&) = delete;
    BatchFileRules& operator=(const BatchFileRules&) = delete;

private:
    bool previous_;
    std::string previousFolder_;
};

// Removes every temporary file the file layer is writing at this moment, in
// every thread, and lets no new one be made. Safe to call from a signal
// handler (only async-signal-safe calls), which then ends the program: an
// interrupted conversion leaves nothing behind, and the file it would have
// replaced stays as it was.
void RemoveTemporaryFiles() noexcept;

}  // namespace quilvane
