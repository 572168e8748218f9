// Message boxes, the beep and the platform's file prompt: each answered by the backend
// in force and written to the transcript.
#include <optional>

#include "platform/ui/backend.h"
#include "platform/ui/transcript.h"
#include "platform/user.h"
#include "platform/user_state.h"

int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT flags) {
    ui::Backend* backend = ui::CurrentBackend();
    if (backend == nullptr) return 0;  // no user interface: the box cannot be shown
    std::string ownerName = ui::detail::OwnerName(owner);
    std::string body = text ? text : "";
    int answer = 0;
    try {
        answer = backend->messageBox(ownerName, caption, body, flags);
    } catch (const ui::ProgramStop&) {
        // The run stops while the box waits: the transcript still shows it, unanswered.
        if (ui::Transcript* transcript = ui::CurrentTranscript())
            transcript->messageBox(ownerName, caption, body, flags, std::nullopt);
        throw;
    }
    if (ui::Transcript* transcript = ui::CurrentTranscript())
        transcript->messageBox(ownerName, caption, body, flags, answer);
    return answer;
}

void MessageBeep(UINT type) {
    if (ui::Transcript* transcript = ui::CurrentTranscript()) transcript->beep(type);
    if (ui::Backend* backend = ui::CurrentBackend()) backend->beep(type);
}

namespace ui {

bool PlatformFilePrompt(const char* fileAsPassed) {
    Backend* backend = CurrentBackend();
    if (backend == nullptr) return false;
    std::string file = fileAsPassed ? fileAsPassed : "";
    bool retry = false;
    try {
        retry = backend->filePrompt(file);
    } catch (const ProgramStop&) {
        if (Transcript* transcript = CurrentTranscript()) transcript->prompt(file, std::nullopt);
        throw;
    }
    if (Transcript* transcript = CurrentTranscript()) transcript->prompt(file, retry);
    return retry;
}

}  // namespace ui
