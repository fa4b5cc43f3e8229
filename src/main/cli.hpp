#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A line the command line has for the operator, told once the logger runs.
struct StartupReport {
    bool is_error = false; // else a notice
    std::string text;
};

struct StartupSettings {
    std::set<std::uint16_t> ports;
    bool local = false;
    // In the order they arose (rejected ports, the SPA file), and the problem that ends the
    // start, if any: the SPA file is missing.
    std::vector<StartupReport> reports;
    std::optional<std::string> fatal;
};

// A port as typed on the command line: an optional "+" and decimal digits up to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Parses and checks the command line and sets the process-wide settings; runs before anything
// else starts, so what it has to report comes back with the settings. When the parser itself
// has answered (help, version, a rejected command line), returns the exit status instead.
std::variant<StartupSettings, int> parse_command_line(int argc, const char* const* argv);
