// Support of the end-to-end runs: the installation fixture made ready for the built
// program, the program run on it as a separate process, its transcript read back, and
// the profile files it wrote.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace e2e {

// A JSON value, as much of JSON as the transcript uses.
struct Json {
    enum class Kind { Null, Bool, Number, String, Object, Array };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::map<std::string, Json> object;
    std::vector<Json> array;

    bool has(const std::string& key) const { return object.count(key) != 0; }
    const Json& operator[](const std::string& key) const;
    bool isNull() const { return kind == Kind::Null; }
    long asInt() const { return static_cast<long>(number); }
};

// Parses one JSON text; false (with a reason) when it is not well-formed.
bool ParseJson(const std::string& text, Json& out, std::string& error);

// One line of the transcript, with the form tests compare: the event and the fields
// that matter, whole strings included, e.g.
//   messagebox owner=main caption="Install Start" flags=49 answer=1 text="..."
struct Event {
    Json json;
    std::string form;
};

std::vector<Event> ReadTranscript(const std::filesystem::path& file, std::string& error);

// The events of a transcript in their compared form, in order.
std::vector<std::string> Forms(const std::vector<Event>& events);

// The first "dialog" event of resource name `name`, or null.
const Json* FindDialog(const std::vector<Event>& events, const std::string& name);

struct RunResult {
    int status = -1;      // the exit status, or 128 + signal
    std::string stderrText;
    std::vector<Event> events;
    std::string transcriptError;
};

// The installation fixture with, in addition,
//   root/c/WINDOWS  the three required files, WIN.INI and SYSTEM.INI
//   root/a          a copy of the build's distribution folder
class Installation : public testkit::TempInstall {
public:
    Installation();

    // Runs the built program with the script's lines, --transcript, the C: drive, the A:
    // drive unless defaultA, and any further arguments. fileSizeLimit > 0 limits the
    // size of every file the program writes (a full disk in small).
    RunResult run(const std::vector<std::string>& script,
                  const std::vector<std::string>& extraArgs = {}, bool defaultA = false,
                  long fileSizeLimit = 0) const;
};

// Runs the program as Installation::run does and checks the whole run: the transcript
// reads cleanly, its events in their compared form are `events`, the exit status is
// `status`. Returns the run for further checks.
RunResult ExpectRun(const Installation& install, const std::vector<std::string>& script,
                    int status, const std::vector<std::string>& events,
                    const std::vector<std::string>& extraArgs = {}, bool defaultA = false);

std::filesystem::path BuildDir();
std::filesystem::path ProgramPath();
// The same program with the commit seams (TRK_TEST_COMMIT_STOP_AT, _FAIL_AT).
std::filesystem::path SeamsProgramPath();
std::filesystem::path DistDir();

// A run of the built program as a separate process, started with any arguments (and
// environment variables), its standard output and error kept in files of `work`.
struct Ran {
    int status = -1;  // the exit status, or 128 + signal
    std::string out, err;
};

// A started program; Wait() collects it (a run that hangs for `seconds` is killed and
// fails the test).
struct Started {
    pid_t pid = -1;
    std::filesystem::path out, err;
    Ran Wait(int seconds = 30) const;
};

Started Start(const std::filesystem::path& work, const std::vector<std::string>& arguments,
              const std::map<std::string, std::string>& environment = {});

// The same for any program: command[0] is its path, the rest its arguments.
Started StartCommand(const std::filesystem::path& work, const std::vector<std::string>& command,
                     const std::map<std::string, std::string>& environment = {});

// A profile value as Windows reads it (sections and keys without regard to case, blanks
// around keys and values trimmed); nullopt when the key is absent.
std::optional<std::string> ProfileValue(const std::string& fileBytes, const std::string& section,
                                        const std::string& key);

// The program's own messages as the transcript reader prints them.
inline const std::string kRequired =
    "messagebox owner=main caption=\"Install\" flags=48 answer=1 text=\"The files "
    "ZEZIZEDO.EXE, ZEZIZEDO.INI and ZEZIZEDO.HLP must be copied to your windows directory "
    "before install can be ran.\"";

inline const std::string kCommence =
    "messagebox owner=main caption=\"Install Start\" flags=49 answer=1 text=\"Commencing "
    "installation.  Depending on options selected, this process may take several minutes.\"";

inline const std::string kCommenceCancelled =
    "messagebox owner=main caption=\"Install Start\" flags=49 answer=2 text=\"Commencing "
    "installation.  Depending on options selected, this process may take several minutes.\"";

inline const std::string kComplete =
    "messagebox owner=main caption=\"Install Complete\" flags=64 answer=1 text=\"Trosk "
    "Manager install process complete.  If installed as shell, restart Windows.  If not, "
    "then start Trosk Manager like any other program.\"";

inline const std::string kEmptyField =
    "messagebox owner=TRKSETUP caption=null flags=64 answer=1 text=\"A required field has "
    "not been completed\"";

}  // namespace e2e
