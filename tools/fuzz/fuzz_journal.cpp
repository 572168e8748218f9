// The commit journal's reader, in memory: any bytes are read without a throw or a crash,
// a journal refused says why, and a journal taken is written again and read back the
// same. The input is also read sealed (with its checksum and end line added), so that
// the lines of the current version are reached past the checksum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/host/journal.h"

namespace {

bool Same(const host::Journal& a, const host::Journal& b) {
    if (a.id != b.id || a.undo != b.undo || a.rollback != b.rollback || a.time != b.time ||
        a.home != b.home || a.folders != b.folders || a.stages != b.stages || a.steps.size() != b.steps.size())
        return false;
    for (size_t i = 0; i < a.steps.size(); ++i) {
        const host::JournalStep &x = a.steps[i], &y = b.steps[i];
        if (x.kind != y.kind || x.drive != y.drive || x.path != y.path || x.dos != y.dos ||
            x.staged != y.staged || x.entries != y.entries || x.keep != y.keep || x.aside != y.aside ||
            x.fresh != y.fresh)
            return false;
    }
    return true;
}

void Check(const std::string& text) {
    host::Journal journal;
    std::string why;
    if (!host::ParseJournal(text, journal, &why)) {
        if (why.empty()) std::abort();  // a refusal always says why
        return;
    }
    // Every path it names is a plain relative one.
    for (const host::JournalStep& step : journal.steps)
        if (!host::SafeRelative(step.path) || journal.folders.count(step.drive) == 0) std::abort();
    host::Journal again;
    if (!host::ParseJournal(host::FormatJournal(journal), again, &why) || !Same(journal, again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    Check(input);
    Check(input + "sum " + host::LineSum(input) + "\nend\n");
    return 0;
}
