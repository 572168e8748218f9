// ExtractExeIcon and IsNeExecutable on an NE file made of the input: the first byte
// picks the icon number (0 to 3), the rest is the file.
#include <cstddef>
#include <cstdint>

#include "icons/icons.h"
#include "tools/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    testkit::TempInstall& install = fuzz::FreshInstall();
    const int16_t n = static_cast<int16_t>(data[0] & 3);
    install.write("c/APPS/FUZZ.EXE", data + 1, size - 1);
    char name[] = "C:\\APPS\\FUZZ.EXE";
    IsNeExecutable(name);
    ExtractExeIcon(name, n);
    return 0;
}
