// Shared pieces of the fuzz harnesses: the test kit's installation, made once per process
// with a drive D: and a user-interface double that answers every dialog with Esc, every
// message box with its first button and every file prompt with Cancel.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/fixture.h"

namespace fuzz {

// The installation, emptied and set up again for the next input (see
// testkit::TempInstall::clear): <root>/c is C:\ (C:\WINDOWS the Windows directory),
// <root>/a is A:\ (the program's and the current directory), <root>/d is D:\.
testkit::TempInstall& FreshInstall();

// Aborts unless every *.fl1 file in the host folder is a whole folder file: a 308-byte
// header and 1148-byte items.
void CheckFolderFiles(const std::filesystem::path& folder);

// True when `path` is names separated by single '/', none empty, "." or "..", and none
// holding a control byte, a backslash or one of `refused`.
bool PlainPath(const std::string& path, std::string_view refused = {});

}  // namespace fuzz
