#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <variant>

struct StartupSettings {
    std::set<std::uint16_t> ports;
    bool local = false;
    bool html = false;
};

// A port as typed on the command line: an optional "+" and decimal digits up to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Parses and checks the command line, reports rejected ports and the SPA file through the
// logger and sets the process-wide settings. When the parser itself has answered (help,
// version, a rejected command line), returns the exit status instead.
std::variant<StartupSettings, int> parse_command_line(int argc, const char* const* argv);
