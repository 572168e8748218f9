// The Tumbrel converters on a folder file made of the input, and the icon resolution on
// an icon file made of it. The first byte picks what is fuzzed:
//   0, 1  ConvertTextFolder (version 3.1/3.2 and 3.2a codes) on MAIN.FL0
//   2     ConvertBinaryFolder (3.3) on MAIN.FL0, with a valid tumbrel.icf
//   3     CopyBinaryFolder (3.4) on MAIN.FL0
//   4     ResolveItemIcon on tumbrel.icf: the second byte is the stored icon index, the
//         third picks the item's path and the icon count
//   5     ConvertTumbrelSystem with tumbrel.ini made of the input after the second byte,
//         which picks the version (3.2, 3.3, 3.4) of a small installation in C:\OLD
// tumbrel.ini names C:\OLD\ with Main=MAIN.FL0 in [Folder List], icon names and
// extensions; the data directory is C:\DATA\ and trksetup.exe lies in A:\ (and
// in C:\APPS\CALC.EXE, for items that name that program). Checked: the folder files
// written are whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/user.h"
#include "task/task.h"
#include "tests/support/tumbrel_icon.h"
#include "tools/fuzz/fuzz_support.h"
#include "tools/nemodule/nemodule.h"
#include "tools/tumbrelfiles/tumbrelfiles.h"
#include "tumbrel/tumbrel.h"
#include "tumbrel/tumbreltext.h"

namespace tf = tumbrelfiles;

namespace {

const std::string& ValidIconFile() {
    static const std::string bytes = [] {
        std::vector<std::string> records;
        for (int i = 0; i < 4; ++i) records.push_back(tf::ColourRecord(static_cast<uint8_t>(i)));
        records.push_back(tf::MonoRecord(9));
        return tf::IconFile(records);
    }();
    return bytes;
}

std::string Ini(int iconCount) {
    tf::Ini ini;
    ini.path = "C:\\OLD\\";
    ini.folders = {{"Main", "MAIN.FL0"}};
    tf::SetIconNames(ini, {"dos", "dos", "dos", "dos", "dos", "dos", "dos", "dos", "dos",
                           "xcalc", "notepad", "write"});
    ini.iconCount = std::to_string(iconCount);
    ini.extensions = {{"txt", "10"}, {"wri", "11"}, {"big", "300"}};
    return tf::IniText(ini);
}

const char* const kPaths[] = {"c:\\apps\\calc.exe", "C:\\DOCS\\README.TXT", "letter.wri",
                              "c:\\old\\sub.fl0", "noext", "x.big", "", "c:\\a.b.c.exe"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 6;
    testkit::TempInstall& install = fuzz::FreshInstall();
    ui::ResetWindowManager();
    WNDCLASS wc{};
    wc.lpfnWndProc = DefWindowProc;
    wc.lpszClassName = "FUZZTUMBREL";
    RegisterClass(&wc);
    Task.Setup.MainWindow = CreateWindow("FUZZTUMBREL", "Fuzz", WS_OVERLAPPED, 0, 0, 100, 100,
                                         nullptr, nullptr, nullptr, nullptr);
    std::snprintf(Task.Setup.Options.DataDir, sizeof Task.Setup.Options.DataDir, "C:\\DATA\\");
    std::snprintf(Task.Setup.TumbrelDir, sizeof Task.Setup.TumbrelDir, "C:\\OLD\\");
    install.write("c/DATA/.keep", "");
    const std::vector<uint8_t>& program = testkit::SetupProgram();
    install.write("a/TRKSETUP.EXE", program.data(), program.size());
    install.write("c/APPS/CALC.EXE", program.data(), program.size());
    install.write("c/WINDOWS/WIN.INI", "[Extensions]\r\ntxt=notepad.exe ^.txt\r\n");

    if (mode < 4) {
        install.write("c/WINDOWS/TUMBREL.INI", Ini(20));
        install.write("c/OLD/TUMBREL.ICF", ValidIconFile());
        install.write("c/OLD/MAIN.FL0", data + 1, size - 1);
        ReadFolderKeys();
        ReadIconNames();
        if (mode == 0) ConvertTextFolder(0, 102);
        if (mode == 1) ConvertTextFolder(0, 103);
        if (mode == 2) ConvertBinaryFolder(0);
        if (mode == 3) CopyBinaryFolder(0);
    } else if (mode == 5) {
        if (size < 2) return 0;
        static const char* const kVersions[] = {"3.2", "3.3", "3.4"};
        static const int16_t kCodes[] = {102, 103, 104};
        tf::WriteDemoInstallation(install.windows, install.driveC / "OLD", "C:\\OLD\\",
                                  kVersions[data[1] % 3]);
        install.write("c/WINDOWS/TUMBREL.INI", data + 2, size - 2);
        Task.Setup.Options.VersionCode = kCodes[data[1] % 3];
        ConvertTumbrelSystem();
    } else {
        if (size < 3) return 0;
        const int16_t index = static_cast<int8_t>(data[1]);
        const char* path = kPaths[data[2] % (sizeof kPaths / sizeof kPaths[0])];
        install.write("c/WINDOWS/TUMBREL.INI", Ini(data[2] >> 3));
        install.write("c/OLD/TUMBREL.ICF", data + 3, size - 3);
        ReadFolderKeys();
        ReadIconNames();
        testkit::ResolveOneItemIcon(path, index);
    }
    fuzz::CheckFolderFiles(install.driveC / "DATA");
    if (Task.Setup.MainWindow != nullptr) DestroyWindow(Task.Setup.MainWindow);
    ui::ResetWindowManager();
    return 0;
}
