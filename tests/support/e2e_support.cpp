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

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/ui/jsonbytes.h"

namespace e2e {

// ---- JSON -------------------------------------------------------------------------------

const Json& Json::operator[](const std::string& key) const {
    static const Json null;
    auto it = object.find(key);
    return it == object.end() ? null : it->second;
}

namespace {

Json FromLibrary(const nlohmann::json& value) {
    Json out;
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            out.kind = Json::Kind::Bool;
            out.boolean = value.get<bool>();
            break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            out.kind = Json::Kind::Number;
            out.number = value.get<double>();
            break;
        case nlohmann::json::value_t::string:
            // The transcript writes the program's bytes above 127 as \u00XX: keep them
            // as those single bytes.
            out.kind = Json::Kind::String;
            out.text = jsonbytes::Bytes(value);
            break;
        case nlohmann::json::value_t::object:
            out.kind = Json::Kind::Object;
            for (const auto& [key, member] : value.items())
                out.object[jsonbytes::Bytes(key)] = FromLibrary(member);
            break;
        case nlohmann::json::value_t::array:
            out.kind = Json::Kind::Array;
            for (const auto& element : value) out.array.push_back(FromLibrary(element));
            break;
        default:
            break;
    }
    return out;
}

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
    out = Json{};
    try {
        out = FromLibrary(nlohmann::json::parse(text));
    } catch (const nlohmann::json::parse_error& failure) {
        error = failure.what();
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
std::filesystem::path SeamsProgramPath() { return BuildDir() / "trksetup-seams"; }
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

RunResult ExpectRun(const Installation& install, const std::vector<std::string>& script,
                    int status, const std::vector<std::string>& events,
                    const std::vector<std::string>& extraArgs, bool defaultA) {
    RunResult result = install.run(script, extraArgs, defaultA);
    EXPECT_EQ(result.transcriptError, "");
    EXPECT_EQ(Forms(result.events), events) << "stderr: " << result.stderrText;
    EXPECT_EQ(result.status, status) << "stderr: " << result.stderrText;
    return result;
}

Ran Started::Wait(int seconds) const {
    Ran ran;
    int status = 0;
    // A run that hangs fails the test instead of the suite.
    for (int i = 0; i < 1000 * seconds && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(1000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the program hung";
    }
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.out = testkit::ReadHostFile(out);
    ran.err = testkit::ReadHostFile(err);
    return ran;
}

Started Start(const std::filesystem::path& work, const std::vector<std::string>& arguments,
              const std::map<std::string, std::string>& environment) {
    // A run a seam kills or fails is the program with the seams; every other run is the
    // program as it ships.
    bool seams = false;
    for (const auto& [name, value] : environment) seams = seams || name.rfind("TRK_TEST_COMMIT_", 0) == 0;
    std::vector<std::string> command = {seams ? SeamsProgramPath().string() : ProgramPath().string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return StartCommand(work, command, environment);
}

Started StartCommand(const std::filesystem::path& work, const std::vector<std::string>& command,
                     const std::map<std::string, std::string>& environment) {
    static int serial = 0;
    Started started;
    started.out = work / ("out" + std::to_string(++serial) + ".txt");
    started.err = work / ("err" + std::to_string(serial) + ".txt");
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    started.pid = fork();
    if (started.pid == 0) {
        int out = open(started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        unsetenv("DISPLAY");
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return started;
}

}  // namespace e2e
