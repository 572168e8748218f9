#include "platform/ui/transcript.h"

#include <cstdio>
#include <set>

namespace ui {

namespace {
Transcript* g_transcript = nullptr;
}  // namespace

void SetTranscript(Transcript* transcript) { g_transcript = transcript; }
Transcript* CurrentTranscript() { return g_transcript; }

std::string JsonString(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c > 127) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

void Transcript::line(const std::string& json) {
    out_ << json << '\n';
    out_.flush();
}

void Transcript::dialog(const DialogView& dialog) {
    std::string json = "{\"event\":\"dialog\",\"name\":" + JsonString(dialog.name) +
                       ",\"controls\":{";
    // A template with a repeated id shows the first control, the one GetDlgItem finds.
    std::set<int> seen;
    bool first = true;
    for (const ControlView& control : dialog.controls) {
        if (!seen.insert(control.id).second) continue;
        if (!first) json += ',';
        first = false;
        json += "\"" + std::to_string(control.id) + "\":{\"text\":" +
                JsonString(control.text) +
                ",\"enabled\":" + (control.enabled ? "true" : "false");
        if (IsCheckable(control)) json += ",\"checked\":" + std::to_string(control.checked);
        json += '}';
    }
    json += "}}";
    line(json);
}

void Transcript::endDialog(const std::string& name, int result) {
    line("{\"event\":\"enddialog\",\"name\":" + JsonString(name) +
         ",\"result\":" + std::to_string(result) + "}");
}

void Transcript::messageBox(const std::string& owner, const char* caption,
                            const std::string& text, UINT flags, int answer) {
    line("{\"event\":\"messagebox\",\"owner\":" +
         (owner.empty() ? std::string("null") : JsonString(owner)) +
         ",\"caption\":" + (caption ? JsonString(caption) : std::string("null")) +
         ",\"text\":" + JsonString(text) + ",\"flags\":" + std::to_string(flags) +
         ",\"answer\":" + std::to_string(answer) + "}");
}

void Transcript::prompt(const std::string& file, bool retry) {
    line("{\"event\":\"prompt\",\"file\":" + JsonString(file) + ",\"answer\":" +
         (retry ? "\"retry\"" : "\"cancel\"") + "}");
}

void Transcript::beep(UINT type) {
    line("{\"event\":\"beep\",\"type\":" + std::to_string(type) + "}");
}

void Transcript::busy(bool on) {
    line(std::string("{\"event\":\"busy\",\"on\":") + (on ? "true" : "false") + "}");
}

void Transcript::exit(int code) {
    line("{\"event\":\"exit\",\"code\":" + std::to_string(code) + "}");
}

}  // namespace ui
