// ConvertProgramGroups on a group file made of the input, listed as Group1 in
// progman.ini, with the data directory D:\DATA\ holding a root folder and trksetup.exe
// in A:\ and C:\WINDOWS\NOTEPAD.EXE for the items' icons. Checked: the folder files
// written are whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "progman/progman.h"
#include "task/task.h"
#include "tools/fuzz/fuzz_support.h"
#include "tools/nemodule/nemodule.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testkit::TempInstall& install = fuzz::FreshInstall();
    std::snprintf(Task.Setup.Options.DataDir, sizeof Task.Setup.Options.DataDir, "d:\\data\\");
    std::string root(308, '\0');
    root.replace(0, 4, "Root");
    install.write("d/DATA/ZEZIZEDO.FL1", root);
    const std::vector<uint8_t>& program = testkit::SetupProgram();
    install.write("a/TRKSETUP.EXE", program.data(), program.size());
    install.write("c/WINDOWS/NOTEPAD.EXE", program.data(), program.size());
    install.write("c/WINDOWS/PROGMAN.INI",
                  "[Settings]\r\nMinOnRun=1\r\n\r\n[Groups]\r\nGroup1=C:\\WINDOWS\\FUZZ.GRP\r\n");
    install.write("c/WINDOWS/FUZZ.GRP", data, size);
    ConvertProgramGroups();
    fuzz::CheckFolderFiles(install.root / "d" / "DATA");
    return 0;
}
