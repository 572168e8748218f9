// The drives of a Wine prefix: the links in its dosdevices folder.
#pragma once

#include <string>
#include <vector>

#include "platform/host/drivesource.h"

namespace host {

// Each link "x:" in PREFIX/dosdevices is drive X: (a relative link taken from
// dosdevices, so "c:" -> "../drive_c" is PREFIX/drive_c). Left out: the link to the
// host's root (usually z:), the device links ("d::"), serial and parallel ports, and a
// link that leads to no folder (with a warning). "" or a one-line reason: no dosdevices
// folder, or no drive in it.
std::string ReadWinePrefix(const std::string& prefix, DriveSources& drives,
                           std::vector<std::string>& warnings);

}  // namespace host
