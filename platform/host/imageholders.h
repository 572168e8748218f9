// The other programs that have an image open: an emulator that runs an image opens it
// with or without a lock, and a setup that changed the volume behind its back would lose
// the change (or the emulator's) when either writes again. Found from the open files
// that /proc shows of every process this user may see.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace host {

struct ImageHolder {
    pid_t pid = 0;
    std::string program;  // its /proc name, printable (every other byte shown as '?')
};

// The processes other than this one with a descriptor of the file `fd` is open on (by
// its device and inode, so under any of its names). One whose descriptor of it carries
// an flock takes part in the locks of setups, which decide whether the two may share the
// image, and is not counted. Processes whose open files cannot be read (another user's,
// without the privilege) are passed over.
std::vector<ImageHolder> ImageHolders(int fd);

// "sleep (process 1234)", "a (process 1) and b (process 2)", ...: for a message.
std::string DescribeHolders(const std::vector<ImageHolder>& holders);

}  // namespace host
