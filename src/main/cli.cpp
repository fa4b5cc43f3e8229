/*
 * Turns the command line into either the settings for the start or an exit status, and fills the
 * process-wide settings on the way. Arguments go through a scan of their own, then through CLI11,
 * and only an accepted command line reaches the code that sets anything. Problems with ports and
 * the SPA file do not count as usage errors: they travel back inside the returned settings.
 */
#include "main/cli.hpp"

#include "html/utf8.hpp"
#include "logger/log_file.hpp"
#include "main/settings.hpp"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

// Stays unset unless `--spa` was given and its file was found.
SetOnce<std::filesystem::path> SPA_FILE;
SetOnce<bool> HTML_BY_DEFAULT;
SetOnce<bool> BYTE_RANGES;
SetOnce<bool> COMPRESS_LISTINGS;

namespace {

constexpr int USAGE_ERROR_STATUS = 2;

// What CLI11 lets through but the command line does not allow: a value attached to a switch
// ("--html=yes") and arguments that are not text.
void reject_what_cli11_accepts(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // What follows "--" is positional, so "--html=yes" there is a port text and not a switch
        // with a value.
        if (arg == "--")
            break;
        if (arg.starts_with("--html=") || arg.starts_with("--local=") ||
            arg.starts_with("--ranges=") || arg.starts_with("--compress="))
            throw CLI::ArgumentMismatch(std::string(arg.substr(0, arg.find('='))) +
                                        " takes no value");
        if (!is_valid_utf8(arg))
            throw CLI::ConversionError("argument " + std::to_string(i) + " is not valid UTF-8");
    }
}

} // namespace

std::optional<std::uint16_t> parse_port(std::string_view text)
{
    // Only one sign is dropped: "++80" fails at the second "+", and a lone "+" is refused as
    // empty.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value before the next step is at most 65535 and the
        // product cannot overflow, however long the text. "65536" goes from 6553 to 65536 and is
        // refused, while "0080" gives 80.
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::variant<StartupSettings, int> parse_command_line(int argc, const char* const* argv)
{
    CLI::App app{"http server that will serve static content to GET requests", "tandrel"};
    app.set_version_flag("-V,--version", "tandrel 1.0");

    // Kept as text so that parse_port() judges each one: a bad port then costs a report, not the
    // whole command line.
    std::vector<std::string> ports{"80"};
    bool html = false;
    bool local = false;
    std::vector<std::string> spa;
    std::string log_file;
    bool ranges = false;
    bool compress = false;

    app.add_option("ports", ports, "Assigns single or multple ports to the http server")
        ->type_name("ports")
        ->capture_default_str();
    app.add_flag(
           "--html", html,
           "The browser will show the content of the requested file instead of downloading it")
        ->disable_flag_override();
    app.add_flag(
           "--local", local,
           "Uses only localhost instead of both your localhost and the local network IP addresses")
        ->disable_flag_override();
    // The value is optional and at most one, so in "--spa 8080" the 8080 is taken as the file, not
    // as a port.
    auto* spa_opt =
        app.add_option(
               "--spa", spa,
               "Serves the HTML file [default: index.html] located in the current directory when the requested URI points to a direcotry (will set the --html flag to true)")
            ->type_name("spa")
            ->expected(0, 1)
            ->allow_extra_args(false);
    auto* log_opt = app.add_option("--log-file", log_file, "Logs all requests to a file")
                        ->type_name("log-file");
    app.add_flag("--ranges", ranges,
                 "Answers byte-range and conditional requests, for resumable downloads, media "
                 "seeking and revalidation")
        ->disable_flag_override();
    app.add_flag("--compress", compress,
                 "Sends directory listings gzip-compressed to clients that accept it")
        ->disable_flag_override();

    try {
        // Runs before the parser, so "--help --html=yes" ends as a usage error without showing the
        // help.
        reject_what_cli11_accepts(argc, argv);
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help and version are ParseErrors too in CLI11, so they must be caught before the general
        // handler, which would report them as errors.
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what() << "\n\n"
                  << CLI::Formatter().make_usage(&app, "tandrel") << "\n"
                  << "For more information, try '--help'.\n";
        return USAGE_ERROR_STATUS;
    }

    std::optional<std::filesystem::path> spa_path;
    // The count tells a bare `--spa` from none at all; the bare one gives "./index.html".
    if (spa_opt->count() > 0)
        spa_path = std::filesystem::path(".") /
                   (spa.empty() || spa.front().empty() ? "index.html" : spa.front());

    StartupSettings settings;
    settings.local = local;
    for (const auto& text : ports) {
        if (auto port = parse_port(text)) {
            // A set, so "80 +80" leaves one port.
            settings.ports.insert(*port);
        } else {
            settings.reports.push_back(
                {true, "-> [ports] Ignoring port `" + text + "`, valid ports: 0 - 65535"});
        }
    }
    // Reached when every port given was refused: "abc 70000" yields two reports and port 80.
    if (settings.ports.empty())
        settings.ports.insert(80);

    HTML_BY_DEFAULT.set(html || spa_path.has_value());
    BYTE_RANGES.set(ranges);
    COMPRESS_LISTINGS.set(compress);
    if (log_opt->count() > 0)
        LOG_FILE.set(log_file);

    if (spa_path) {
        std::error_code ec;
        // With `ec` a failed check does not throw but returns false, and so ends the start like a
        // missing file.
        if (std::filesystem::exists(*spa_path, ec)) {
            settings.reports.push_back({false, "SPA file set to: " + spa_path->string()});
            SPA_FILE.set(*spa_path);
        } else {
            // The server must not run without the page it was asked to serve.
            settings.fatal =
                "[--spa] File " + spa_path->string() + " does not exist in the current dir";
        }
    }
    return settings;
}
