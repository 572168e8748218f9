// trkdump on a folder file made of the input: the decoder, the text and JSON forms, and
// the HTML report of a data directory whose root folder is the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/fuzz/fuzz_support.h"
#include "tools/trkdump/folderdump.h"
#include "tools/trkdump/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const trkdump::FolderDump folder = trkdump::DecodeFolder("fuzz.fl1", bytes);
    (void)folder.clean();
    (void)trkdump::FormatText(folder);
    (void)trkdump::FormatJson(folder);

    testkit::TempInstall& install = fuzz::FreshInstall();
    install.write("d/DATA/zezizedo.fl1", data, size);
    trkdump::ReportOptions options;
    options.dataDir = install.root / "d" / "DATA";
    trkdump::ReportSummary summary;
    (void)trkdump::BuildReport(options, &summary);
    return 0;
}
