#include "tests/support/e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace e2e {

// ---- JSON -------------------------------------------------------------------------------

const Json& Json::operator[](const std::string& key) const {
    static const Json null;
    auto it = object.find(key);
    return it == object.end() ? null : it->second;
}

namespace {

struct Parser {
    const std::string& s;
    size_t at = 0;
    std::string error;

    void blanks() {
        while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
    }
    bool fail(const std::string& why) {
        if (error.empty()) error = why + " at " + std::to_string(at);
        return false;
    }
    bool literal(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        if (s.compare(at, n, word) != 0) return fail(std::string("expected ") + word);
        at += n;
        return true;
    }
    static void appendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool string(std::string& out) {
        if (at >= s.size() || s[at] != '"') return fail("expected a string");
        ++at;
        while (at < s.size() && s[at] != '"') {
            char ch = s[at++];
            if (ch != '\\') {
                out += ch;
                continue;
            }
            if (at >= s.size()) return fail("unfinished escape");
            char e = s[at++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (at + 4 > s.size()) return fail("short \\u escape");
                    unsigned code = static_cast<unsigned>(std::stoul(s.substr(at, 4), nullptr, 16));
                    at += 4;
                    // The transcript writes the program's bytes above 127 as \u00XX: keep
                    // them as those single bytes.
                    if (code <= 0xFF) out += static_cast<char>(code);
                    else appendUtf8(out, code);
                    break;
                }
                default: return fail("bad escape");
            }
        }
        if (at >= s.size()) return fail("unfinished string");
        ++at;
        return true;
    }
    bool value(Json& out) {
        blanks();
        if (at >= s.size()) return fail("expected a value");
        char ch = s[at];
        if (ch == '{') {
            out.kind = Json::Kind::Object;
            ++at;
            blanks();
            if (at < s.size() && s[at] == '}') {
                ++at;
                return true;
            }
            for (;;) {
                blanks();
                std::string key;
                if (!string(key)) return false;
                blanks();
                if (at >= s.size() || s[at] != ':') return fail("expected ':'");
                ++at;
                Json member;
                if (!value(member)) return false;
                out.object[key] = std::move(member);
                blanks();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < s.size() && s[at] == '}') {
                    ++at;
                    return true;
                }
                return fail("expected ',' or '}'");
            }
        }
        if (ch == '[') {
            out.kind = Json::Kind::Array;
            ++at;
            blanks();
            if (at < s.size() && s[at] == ']') {
                ++at;
                return true;
            }
            for (;;) {
                Json element;
                if (!value(element)) return false;
                out.array.push_back(std::move(element));
                blanks();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < s.size() && s[at] == ']') {
                    ++at;
                    return true;
                }
                return fail("expected ',' or ']'");
            }
        }
        if (ch == '"') {
            out.kind = Json::Kind::String;
            return string(out.text);
        }
        if (ch == 't') {
            out.kind = Json::Kind::Bool;
            out.boolean = true;
            return literal("true");
        }
        if (ch == 'f') {
            out.kind = Json::Kind::Bool;
            return literal("false");
        }
        if (ch == 'n') return literal("null");
        size_t end = at;
        while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) ||
                                  s[end] == '-' || s[end] == '+' || s[end] == '.' ||
                                  s[end] == 'e' || s[end] == 'E')) {
            ++end;
        }
        if (end == at) return fail("unexpected character");
        out.kind = Json::Kind::Number;
        out.number = std::stod(s.substr(at, end - at));
        at = end;
        return true;
    }
};

std::string Quoted(const Json& value) {
    if (value.kind == Json::Kind::Null) return "null";
    if (value.kind == Json::Kind::String) return "\"" + value.text + "\"";
    if (value.kind == Json::Kind::Bool) return value.boolean ? "true" : "false";
    if (value.kind == Json::Kind::Number) return std::to_string(value.asInt());
    return "?";
}

std::string Plain(const Json& value) {
    return value.kind == Json::Kind::String ? value.text : Quoted(value);
}

std::string FormOf(const Json& e, const std::string& line) {
    const std::string event = e["event"].text;
    if (event == "dialog") return "dialog name=" + Plain(e["name"]);
    if (event == "enddialog") {
        return "enddialog name=" + Plain(e["name"]) + " result=" + Quoted(e["result"]);
    }
    if (event == "messagebox") {
        return "messagebox owner=" + Plain(e["owner"]) + " caption=" + Quoted(e["caption"]) +
               " flags=" + Quoted(e["flags"]) + " answer=" + Quoted(e["answer"]) +
               " text=" + Quoted(e["text"]);
    }
    if (event == "prompt") {
        return "prompt file=" + Quoted(e["file"]) + " answer=" + Plain(e["answer"]);
    }
    if (event == "beep") return "beep type=" + Quoted(e["type"]);
    if (event == "busy") return std::string("busy on=") + Quoted(e["on"]);
    if (event == "exit") return "exit code=" + Quoted(e["code"]);
    return line;
}

}  // namespace

bool ParseJson(const std::string& text, Json& out, std::string& error) {
    Parser parser{text, 0, {}};
    out = Json{};
    if (!parser.value(out)) {
        error = parser.error;
        return false;
    }
    parser.blanks();
    if (parser.at != text.size()) {
        error = "text after the value";
        return false;
    }
    return true;
}

std::vector<Event> ReadTranscript(const std::filesystem::path& file, std::string& error) {
    std::vector<Event> events;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "no transcript at " + file.string();
        return events;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) continue;
        Event event;
        std::string why;
        if (!ParseJson(line, event.json, why) || event.json.kind != Json::Kind::Object) {
            error += "line " + std::to_string(number) + ": " + why + ": " + line + "\n";
            continue;
        }
        event.form = FormOf(event.json, line);
        events.push_back(std::move(event));
    }
    return events;
}

std::vector<std::string> Forms(const std::vector<Event>& events) {
    std::vector<std::string> forms;
    for (const Event& e : events) forms.push_back(e.form);
    return forms;
}

const Json* FindDialog(const std::vector<Event>& events, const std::string& name) {
    for (const Event& e : events) {
        if (e.json["event"].text == "dialog" && e.json["name"].text == name) return &e.json;
    }
    return nullptr;
}

// ---- Files --------------------------------------------------------------------------------

std::filesystem::path BuildDir() {
    const char* dir = std::getenv("TRK_BUILD_DIR");
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::current_path();
}
std::filesystem::path ProgramPath() { return BuildDir() / "trksetup"; }
std::filesystem::path DistDir() { return BuildDir() / "dist"; }

namespace {

std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' ||
                           text[end - 1] == '\r')) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::string Lower(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

}  // namespace

std::optional<std::string> ProfileValue(const std::string& fileBytes, const std::string& section,
                                        const std::string& key) {
    std::istringstream in(fileBytes);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (!t.empty() && t[0] == '[') {
            size_t close = t.find(']');
            inside = close != std::string::npos &&
                     Lower(Trim(t.substr(1, close - 1))) == Lower(section);
            continue;
        }
        if (!inside) continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        if (Lower(Trim(t.substr(0, eq))) == Lower(key)) return Trim(t.substr(eq + 1));
    }
    return std::nullopt;
}

// ---- The installation -------------------------------------------------------------------

Installation::Installation() {
    write("c/WINDOWS/ZEZIZEDO.EXE", "MZ stand-in of the shell\r\n");
    write("c/WINDOWS/ZEZIZEDO.INI", "[Options]\r\nSaveSettings=1\r\n");
    write("c/WINDOWS/ZEZIZEDO.HLP", "help stand-in\r\n");
    write("c/WINDOWS/WIN.INI",
          "[windows]\r\nload=\r\nrun=\r\n\r\n[Extensions]\r\ntxt=notepad.exe ^.txt\r\n");
    write("c/WINDOWS/SYSTEM.INI",
          "[boot]\r\nshell=progman.exe\r\nmouse.drv=mouse.drv\r\n\r\n; display\r\n"
          "[386Enh]\r\ndevice=*vpicd\r\n");
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(DistDir(), ignored)) {
        std::filesystem::copy_file(entry.path(), driveA / entry.path().filename(), ignored);
    }
}

RunResult Installation::run(const std::vector<std::string>& script,
                            const std::vector<std::string>& extraArgs, bool defaultA,
                            long fileSizeLimit) const {
    RunResult result;
    const std::filesystem::path scriptFile = root / "run.script";
    const std::filesystem::path transcript = root / "transcript.jsonl";
    const std::filesystem::path errors = root / "stderr.txt";
    std::string text;
    for (const std::string& line : script) text += line + "\n";
    testkit::WriteHostFile(scriptFile, text);
    std::filesystem::remove(transcript);

    std::vector<std::string> args = {ProgramPath().string(), "--drive", "C=" + driveC.string()};
    if (!defaultA) {
        args.push_back("--drive");
        args.push_back("A=" + driveA.string());
    }
    args.push_back("--script");
    args.push_back(scriptFile.string());
    args.push_back("--transcript");
    args.push_back(transcript.string());
    for (const std::string& arg : extraArgs) args.push_back(arg);

    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, 0);
            close(devnull);
        }
        unsetenv("DISPLAY");
        if (fileSizeLimit > 0) {
            // Writes past the limit then fail (EFBIG) instead of ending the process.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit;
            limit.rlim_cur = static_cast<rlim_t>(fileSizeLimit);
            limit.rlim_max = static_cast<rlim_t>(fileSizeLimit);
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.stderrText = testkit::ReadHostFile(errors);
    result.events = ReadTranscript(transcript, result.transcriptError);
    return result;
}

}  // namespace e2e
