// What a front end asks of the file layer about the files it meets: a
// batch's stricter rules for what it may write, and the removal of temporary
// files when a signal ends the program.
#pragma once

namespace quilvane {

// While an object of this type lives, the conversions of the thread that
// made it follow a batch's rules. A batch runs over folders someone else may
// have prepared, so a name there must not lead it elsewhere: an existing
// normal-map name that is not a regular file (a symbolic link, a dangling
// one, a pipe, a device, a folder) is not written through but fails, saying
// what it is. And a pipe named as a height map is waited for only a while:
// without a program writing to it, it fails instead of holding the batch.
// The one-file form, where the user names the target, follows links.
class BatchFileRules {
public:
    BatchFileRules();
    ~BatchFileRules();
    BatchFileRules(const BatchFileRules&) = delete;
    BatchFileRules& operator=(const BatchFileRules&) = delete;

private:
    bool previous_;
};

// Removes every temporary file the file layer is writing at this moment, in
// every thread, and lets no new one be made. Safe to call from a signal
// handler (only async-signal-safe calls), which then ends the program: an
// interrupted conversion leaves nothing behind, and the file it would have
// replaced stays as it was.
void RemoveTemporaryFiles() noexcept;

}  // namespace quilvane
