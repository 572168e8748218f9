// The transcript: every event of the user interface as one JSON object per line, in the
// order the events happen. The platform writes it for every backend.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "platform/ui/backend.h"
#include "platform/win/windef.h"

namespace ui {

class Transcript {
public:
    // Writes to out, which must outlive the transcript; each line is flushed at once, so
    // that a run stopped by a script mismatch leaves every event before the stop.
    explicit Transcript(std::ostream& out) : out_(out) {}

    void dialog(const DialogView& dialog);
    void endDialog(const std::string& name, int result);
    // owner: empty for none (written as null); caption: null for a null caption; answer:
    // none (written as null) for a box that waited when the run was stopped.
    void messageBox(const std::string& owner, const char* caption, const std::string& text,
                    UINT flags, std::optional<int> answer);
    // retry: none (written as null) for a prompt that waited when the run was stopped.
    void prompt(const std::string& file, std::optional<bool> retry);
    void beep(UINT type);
    void busy(bool on);
    void exit(int code);

private:
    void line(const nlohmann::ordered_json& event);
    std::ostream& out_;
};

// A JSON string literal of the program's bytes: quotes, backslash and control
// characters escaped, bytes above 127 as \u00XX.
std::string JsonString(const std::string& bytes);

// The transcript in force (null for none).
void SetTranscript(Transcript* transcript);
Transcript* CurrentTranscript();

}  // namespace ui
