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

const std::vector<uint8_t>& SetupProgram() {
    static const std::vector<uint8_t> bytes = nemodule::BuildNeModule(
        {nemodule::MakeGroup("ZEZIZEDO", {nemodule::Make16ColorImage(1)}),
         nemodule::MakeGroup("DOS", {nemodule::Make16ColorImage(2)}),
         nemodule::MakeGroup("TUMBREL", {nemodule::Make16ColorImage(3)})});
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Install& install = fuzz::TheInstall();
    install.Reset();
    std::snprintf(Task.Setup.Options.DataDir, sizeof Task.Setup.Options.DataDir, "d:\\data\\");
    std::string root(308, '\0');
    root.replace(0, 4, "Root");
    install.Write("d/DATA/ZEZIZEDO.FL1", root);
    const std::vector<uint8_t>& program = SetupProgram();
    install.Write("a/TRKSETUP.EXE", program.data(), program.size());
    install.Write("c/WINDOWS/NOTEPAD.EXE", program.data(), program.size());
    install.Write("c/WINDOWS/PROGMAN.INI",
                  "[Settings]\r\nMinOnRun=1\r\n\r\n[Groups]\r\nGroup1=C:\\WINDOWS\\FUZZ.GRP\r\n");
    install.Write("c/WINDOWS/FUZZ.GRP", data, size);
    ConvertProgramGroups();
    fuzz::CheckFolderFiles(install.driveD / "DATA");
    return 0;
}
