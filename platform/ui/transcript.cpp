/*
 * Turns user interface events into JSON objects and writes them through line(), which dumps, ends
 * and flushes one object at a time. Text passes through jsonbytes::Text first, so that bytes above
 * 127 become valid JSON strings.
 */
#include "platform/ui/transcript.h"

#include <set>

#include "platform/ui/jsonbytes.h"

namespace ui {

namespace {

// A plain pointer that is not owned: whoever sets it must keep the transcript alive until it is
// replaced or set to null.
Transcript* g_transcript = nullptr;

using Json = nlohmann::ordered_json;

// A text of the program's, or null.
Json TextOrNull(const char* text) { return text ? jsonbytes::Text(text) : Json(nullptr); }

}  // namespace

void SetTranscript(Transcript* transcript) { g_transcript = transcript; }
Transcript* CurrentTranscript() { return g_transcript; }

std::string JsonString(const std::string& bytes) {
    return jsonbytes::Dump(jsonbytes::Text(bytes), jsonbytes::Escapes::UpperHex);
}

void Transcript::line(const nlohmann::ordered_json& event) {
    out_ << jsonbytes::Dump(event, jsonbytes::Escapes::UpperHex) << '\n';
    out_.flush();
}

void Transcript::dialog(const DialogView& dialog) {
    Json controls = Json::object();
    // A template with a repeated id shows the first control, the one GetDlgItem finds.
    std::set<int> seen;
    for (const ControlView& control : dialog.controls) {
        // Without this skip, a later control with the same id would overwrite the first one's
        // entry, since the id is the key.
        if (!seen.insert(control.id).second) continue;
        Json shown = {{"text", jsonbytes::Text(control.text)}, {"enabled", control.enabled}};
        if (IsCheckable(control)) shown["checked"] = control.checked;
        controls[std::to_string(control.id)] = std::move(shown);
    }
    line({{"event", "dialog"}, {"name", jsonbytes::Text(dialog.name)}, {"controls", controls}});
}

void Transcript::endDialog(const std::string& name, int result) {
    line({{"event", "enddialog"}, {"name", jsonbytes::Text(name)}, {"result", result}});
}

void Transcript::messageBox(const std::string& owner, const char* caption,
                            const std::string& text, UINT flags, std::optional<int> answer) {
    // An empty owner becomes null, but an empty caption stays "", so it can be told from a null
    // caption.
    line({{"event", "messagebox"},
          {"owner", TextOrNull(owner.empty() ? nullptr : owner.c_str())},
          {"caption", TextOrNull(caption)},
          {"text", jsonbytes::Text(text)},
          {"flags", flags},
          {"answer", answer ? Json(*answer) : Json(nullptr)}});
}

// The optional has three outcomes: true writes "retry", false writes "cancel" and no value writes
// null.
void Transcript::prompt(const std::string& file, std::optional<bool> retry) {
    line({{"event", "prompt"},
          {"file", jsonbytes::Text(file)},
          {"answer", retry ? Json(*retry ? "retry" : "cancel") : Json(nullptr)}});
}

void Transcript::beep(UINT type) { line({{"event", "beep"}, {"type", type}}); }

void Transcript::busy(bool on) { line({{"event", "busy"}, {"on", on}}); }

void Transcript::exit(int code) { line({{"event", "exit"}, {"code", code}}); }

}  // namespace ui
