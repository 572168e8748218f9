// Message boxes, the beep and the platform's file prompt: each answered by the backend
// in force and written to the transcript.
#include "platform/ui/backend.h"
#include "platform/ui/transcript.h"
#include "platform/ui/user.h"
#include "platform/ui/user_state.h"

int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT flags) {
    ui::Backend* backend = ui::CurrentBackend();
    if (backend == nullptr) return 0;  // no user interface: the box cannot be shown
    std::string ownerName = ui::detail::OwnerName(owner);
    std::string body = text ? text : "";
    int answer = backend->messageBox(ownerName, caption, body, flags);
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
    bool retry = backend->filePrompt(file);
    if (Transcript* transcript = CurrentTranscript()) transcript->prompt(file, retry);
    return retry;
}

}  // namespace ui
