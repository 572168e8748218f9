// The host layer's readers of outside names: the PATH of C:\AUTOEXEC.BAT, and DOS paths
// as the program passes them to OpenFile and the profile calls. The input up to its
// first zero byte is AUTOEXEC.BAT; each further zero-ended piece is a DOS path that is
// resolved, opened for reading, probed, and used as a profile name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/host/host.h"
#include "platform/winapi.h"
#include "tools/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    testkit::TempInstall& install = fuzz::FreshInstall();
    size_t end = input.find('\0');
    if (end == std::string::npos) end = input.size();
    install.write("c/AUTOEXEC.BAT", input.substr(0, end));
    install.write("c/WINDOWS/WIN.INI", "[windows]\r\nload=\r\n");
    install.write("c/APPS/CALC.EXE", "MZ");
    (void)host::PathFromAutoexec(host::Config());

    int pieces = 0;
    for (size_t pos = end + 1; pos < input.size() && pieces < 8; ++pieces) {
        size_t next = input.find('\0', pos);
        if (next == std::string::npos) next = input.size();
        const std::string name = input.substr(pos, next - pos);
        pos = next + 1;
        std::filesystem::path hostPath;
        (void)host::ResolveDosPath(name, hostPath);
        OFSTRUCT record;
        const HFILE file = OpenFile(name.c_str(), &record, OF_READ);
        if (file != HFILE_ERROR) {
            char buffer[64];
            (void)_lread(file, buffer, sizeof buffer);
            _lclose(file);
        }
        (void)OpenFile(name.c_str(), &record, OF_EXIST);
        char value[64];
        GetPrivateProfileString("windows", "load", "", value, sizeof value, name.c_str());
    }
    return 0;
}
