#include "main/dispatch.hpp"

#include "dir_to_zip/dir_to_zip.hpp"
#include "html/html.hpp"
#include "local_response/local_response.hpp"
#include "logger/log_msg.hpp"
#include "main/connection.hpp"
#include "main/directory_scan.hpp"
#include "main/file_send.hpp"
#include "main/request_path.hpp"
#include "main/runtime.hpp"
#include "main/settings.hpp"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/system/result.hpp>

namespace {

constexpr std::string_view SPA_METADATA_ERROR = "Error reading SPA file metadata: ";

// Wide enough for "dd-mm-yyyy hh:mm:ss" with any year a clock can hold.
constexpr std::size_t LOG_TIME_CAPACITY = 64;

std::string local_time_text()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char text[LOG_TIME_CAPACITY];
    std::size_t size = std::strftime(text, sizeof text, "%d-%m-%Y %H:%M:%S", &tm);
    return std::string(text, size);
}

std::string request_log_line(std::uint16_t listener_port, const net::ip::tcp::endpoint& client,
                             std::string_view method, std::string_view decoded)
{
    std::string line = ":" + std::to_string(listener_port) + " [" + local_time_text() + "] --> " +
                       format_endpoint(client) + " --> ";
    line += method;
    line += ' ';
    line += decoded;
    return line;
}

// Whether a path names a regular file, following links.
boost::system::result<bool> is_regular_file(const char* path)
{
    struct stat st {};
    if (::stat(path, &st) != 0)
        return {boost::system::in_place_error, errno, boost::system::generic_category()};
    return S_ISREG(st.st_mode);
}

struct SendFile {
    std::string path;
    OpenedFile file;
};
struct ShowListing {
    std::vector<DirectoryFile> rows;
};
struct NotFound {};
using Resolution = std::variant<NotFound, SendFile, ShowListing>;

Resolution send_file(std::string path)
{
    auto file = open_regular_file(path.c_str());
    if (!file)
        return NotFound{};
    return SendFile{std::move(path), std::move(*file)};
}

// Decides what answers a local path that stays inside the serving directory. Everything here
// waits on the disk (the entry, the SPA file, the index probe, the directory scan, the open of
// the file to send), so it runs on the blocking pool in one trip.
Resolution resolve(std::string local, bool show_html)
{
    auto regular = is_regular_file(local.c_str());
    if (!regular)
        return NotFound{};
    if (*regular)
        return send_file(std::move(local));

    // With an SPA file, every directory is the application and no listing is ever shown.
    if (const auto* spa = SPA_FILE.get()) {
        auto spa_regular = is_regular_file(spa->c_str());
        if (!spa_regular) {
            send_log(LogMsg{LogMsg::Error{
                std::string(SPA_METADATA_ERROR) + spa_regular.error().message(), 0, false}});
            return NotFound{};
        }
        return send_file(spa->native());
    }

    if (show_html) {
        // Whatever stands under that name answers; if it is not a regular file, that is a 404.
        auto index_path = local + "/index.html";
        if (is_regular_file(index_path.c_str()))
            return send_file(std::move(index_path));
    }

    auto rows = get_files_in_dir2(local);
    if (!rows)
        return NotFound{};
    return ShowListing{std::move(*rows)};
}

} // namespace

net::awaitable<Response> handle_response(const Request& req, net::ip::tcp::endpoint client,
                                         std::uint16_t listener_port)
{
    std::string_view target = req.target();
    std::string decoded = percent_decode(request_path(target));
    send_log(LogMsg{
        LogMsg::Request{request_log_line(listener_port, client, req.method_string(), decoded)}});

    // A NUL would cut the name short at the system call: /secret%00.png must not serve secret.
    if (decoded.empty() || decoded.find('\0') != std::string::npos)
        co_return not_found();
    const bool* html_by_default = HTML_BY_DEFAULT.get();
    bool show_html = wants_html(request_query(target), html_by_default && *html_by_default);
    std::string_view local = local_path(decoded);

    if (local.starts_with('*')) {
        auto dir = zip_directory(local);
        if (!dir || !stays_inside(*dir))
            co_return not_found();
        co_return dir_to_zip(std::string(*dir));
    }
    if (!stays_inside(local))
        co_return not_found();

    // Named, not a temporary inside the co_await: GCC 12 miscompiles a lambda made there, and a
    // string it captured ends up pointing into the coroutine frame (freed twice, or garbage).
    auto work = [local = std::string(local), show_html]() mutable {
        return resolve(std::move(local), show_html);
    };
    auto resolution = co_await run_blocking(std::move(work));

    if (auto* send = std::get_if<SendFile>(&resolution))
        co_return file_send(co_await net::this_coro::executor, std::move(send->file), send->path,
                            show_html);
    if (auto* listing = std::get_if<ShowListing>(&resolution)) {
        std::string page = build_html2(decoded, std::move(listing->rows), show_html);
        update_stats(static_cast<std::uint32_t>(page.size()));
        co_return index(std::move(page));
    }
    co_return not_found();
}
