// The command lines of the program and its tools, on CLI11: the conventions they share
// and the --drive option that the program and the tools that read its installations take.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace host {
struct HostConfig;
struct DriveOptions;
}

namespace cmdline {

// The exit status of a usage error.
constexpr int kUsageStatus = 64;

// The shared conventions: the caller's own --help text instead of CLI11's, an option given
// twice keeps its last value, a flag takes no value after '='.
void UseConventions(CLI::App& app);

// Parses argv; returns the one-line message of a usage error, or an empty string.
std::string Parse(CLI::App& app, int argc, char** argv);

// --drive L=DIR, repeatable: DOS drive L: is the host folder or disk image DIR (as given;
// "disk.img@2" is partition 2 of disk.img).
void AddDriveOption(CLI::App& app, host::HostConfig& config);

// --dosbox CONF and --wine-prefix DIR: the drives of a DOSBox configuration or a Wine
// prefix (those given with --drive win).
void AddDriveSourceOptions(CLI::App& app, host::DriveOptions& options);

}  // namespace cmdline
