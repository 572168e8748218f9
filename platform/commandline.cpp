/*
 * Turns command-line arguments into settings through a CLI11 app that the caller owns.
 * UseConventions has to run before options are added, because CLI11 copies the defaults into an
 * option as it is created. Parse comes last and writes through the references the options hold, so
 * the config objects must still exist then.
 */
#include "platform/commandline.h"

#include <CLI/CLI.hpp>

#include "platform/host/drives.h"
#include "platform/host/host.h"

namespace cmdline {

void UseConventions(CLI::App& app) {
    app.set_help_flag();
    app.option_defaults()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->disable_flag_override();
}

std::string Parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return error.what();
    }
    return {};
}

void AddDriveOption(CLI::App& app, host::HostConfig& config) {
    app.add_option("--drive")
        ->type_name("L=DIR|IMAGE[@N]")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->each(
        [&config](const std::string& value) {
            // "c=/games" stores "/games" under 'C'. The ValidationError thrown for a malformed
            // value is a ParseError, so Parse returns it as text.
            char letter = value.empty() ? '\0' : value[0];
            if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
            if (value.size() < 3 || letter < 'A' || letter > 'Z' || value[1] != '=')
                throw CLI::ValidationError(
                    "wants L=DIR, a drive letter and a host folder or disk image: " + value);
            config.drives[letter] = value.substr(2);
        });
}

void AddDriveSourceOptions(CLI::App& app, host::DriveOptions& options) {
    app.add_option("--dosbox", options.dosbox)->type_name("CONF");
    app.add_option("--wine-prefix", options.winePrefix)->type_name("DIR");
}

}  // namespace cmdline
