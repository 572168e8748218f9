// The scripted user's parser on a script made of the input, and the backend answering
// a message box, a file prompt and a dialog from it until the script stops the run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ui/script_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<ui::ScriptLine> lines = ui::ParseScript(text);
    ui::ScriptBackend backend(std::move(lines), "fuzz.txt");
    ui::DialogView dialog;
    dialog.name = "FUZZDLG";
    dialog.caption = "Fuzz";
    ui::ControlView edit;
    edit.id = 100;
    edit.className = "EDIT";
    ui::ControlView button;
    button.id = 1;
    button.className = "BUTTON";
    dialog.controls = {edit, button};
    try {
        for (int i = 0; i < 64; ++i) {
            switch (i % 4) {
                case 0: backend.messageBox("main", "Caption", "Text", MB_YESNO); break;
                case 1: backend.filePrompt("A:\\FILE.TXT"); break;
                case 2: backend.messageBox("", nullptr, "Text", MB_OKCANCEL); break;
                default: backend.waitForAction(dialog); break;
            }
        }
    } catch (const ui::ProgramStop&) {
    }
    (void)backend.unread();
    (void)backend.unreadWarning();
    return 0;
}
