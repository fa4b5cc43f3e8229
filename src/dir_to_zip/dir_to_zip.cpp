#include "dir_to_zip/dir_to_zip.hpp"

#include "base/percent_encode.hpp"
#include "base/pipe.hpp"
#include "dir_to_zip/zip_task.hpp"
#include "html/utf8.hpp"
#include "local_response/local_response.hpp"
#include "logger/log_msg.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

std::string download_name(std::string_view dir)
{
    if (dir == ".")
        return "result";
    std::string name(dir);
    for (char& c : name) {
        auto b = static_cast<unsigned char>(c);
        if (c == '/' || (b < 0x20 && c != '\t') || b == 0x7F)
            c = '_';
    }
    return name;
}

namespace {

// Idle connections closed for a download whose root found no descriptor: a handle on the root
// and the root opened for reading.
constexpr std::size_t ROOM_FOR_A_ROOT = 4;

bool is_ascii_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// RFC 9110 tchar: a name made only of these goes out as it is, unquoted.
bool is_token_char(unsigned char c)
{
    return is_ascii_alnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// RFC 8187 attr-char: what the extended parameter keeps as it is; every other byte is %XX.
constexpr KeptBytes ATTR_CHARS("!#$&+-.^_`|~");

} // namespace

std::string attachment_disposition(std::string_view file_name)
{
    std::string value = "attachment; filename=";
    auto bytes = [&](auto pred) {
        return std::all_of(file_name.begin(), file_name.end(),
                           [&](char c) { return pred(static_cast<unsigned char>(c)); });
    };
    if (!file_name.empty() && bytes(is_token_char)) {
        value += file_name;
        return value;
    }
    // A quoted-string carries any ASCII but its own quote and backslash, which are escaped.
    // A name beyond ASCII is offered as UTF-8 in the extended form, which browsers prefer, with
    // an ASCII stand-in (a "_" per character) for clients that know only the plain one.
    const bool is_ascii = bytes([](unsigned char c) { return c < 0x80; });
    const std::string utf8 = is_ascii ? std::string() : repair_utf8(file_name);
    value += '"';
    for (char c : is_ascii ? file_name : std::string_view(utf8)) {
        auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            value += '\\';
        if (b < 0x80)
            value += c;
        else if ((b & 0xC0) != 0x80) // the first byte of a character, not a continuation
            value += '_';
    }
    value += '"';
    if (is_ascii)
        return value;
    value += "; filename*=UTF-8''";
    append_percent_encoded(value, utf8, ATTR_CHARS);
    return value;
}

namespace {

// The walk of `dir` with its root open. Out of descriptors, room is made once and the root opened
// again; without one the download is not begun, for a 200 can then only carry an empty archive.
net::awaitable<std::optional<TreeWalk>> open_walk_with_room(const std::string& dir,
                                                            MakeRoom make_room)
{
    return attempt_with_room([&] { return open_walk(dir); },
                             [](const std::optional<TreeWalk>& walk) { return !walk; }, make_room,
                             ROOM_FOR_A_ROOT);
}

void report_zip_task_exception(std::exception_ptr e)
{
    report_task_exception("ZIP task", e);
}

Response zip_head(std::string_view dir)
{
    Response res;
    res.head.result(http::status::ok);
    res.head.set("content-type", "application/zip");
    res.head.set("content-disposition", attachment_disposition(download_name(dir) + ".zip"));
    return res;
}

// The answer with the part of the archive `layout` describes that `ask` asks for, its length and
// tag in the head, written by a task detached on `executor`; 304 without a task when the client's
// copy is of this archive.
Response laid_out_answer(std::string_view dir, ArchiveLayout layout, const ValidatedAsk& ask,
                         const net::any_io_executor& executor, MakeRoom make_room)
{
    const RangeChoice choice = choose_range(ask.range, layout.length, layout.etag);
    // Taken before the layout moves into the task.
    const std::string etag = layout.etag;
    Response res;
    // An archive has no one date: it is made of many files, any of which may be older than the
    // one before it was replaced. Only its tag is asked about.
    if (is_not_modified(ask.conditions, etag, std::nullopt, 0)) {
        res = not_modified();
    } else if (std::holds_alternative<Unsatisfiable>(choice)) {
        res = range_not_satisfiable(layout.length);
    } else {
        const auto* part = std::get_if<ByteRange>(&choice);
        const WindowBounds window = part ? WindowBounds{part->first, part->first + part->length}
                                         : WindowBounds{0, layout.length};
        res = zip_head(dir);
        auto [writer, reader] = open_pipe();
        res.body = SizedStream{std::move(reader), window.end - window.first};
        place_content_length(res);
        if (part) {
            res.head.result(http::status::partial_content);
            res.head.set("content-range", content_range(*part, layout.length).view());
        }
        res.head.set("server", SERVER_NAME);
        net::co_spawn(executor,
                      laid_out_zip_task(std::move(layout), window, std::move(writer), make_room),
                      report_zip_task_exception);
    }
    res.head.set("accept-ranges", "bytes");
    res.head.set("etag", etag);
    res.head.set("cache-control", REVALIDATE);
    return res;
}

// The answer with the archive of `walk`'s tree, streamed as it is walked.
Response streamed_answer(std::string_view dir, TreeWalk walk, const net::any_io_executor& executor,
                         MakeRoom make_room)
{
    Response res = zip_head(dir);
    auto [writer, reader] = open_pipe();
    res.head.set("server", SERVER_NAME);
    net::co_spawn(executor, zip_task(std::move(walk), std::move(writer), make_room),
                  report_zip_task_exception);
    res.body = std::move(reader);
    return res;
}

} // namespace

net::awaitable<Response> dir_to_zip(std::string dir, MakeRoom make_room,
                                    std::optional<ValidatedAsk> ranges)
{
    std::optional<TreeWalk> walk = co_await open_walk_with_room(dir, make_room);
    if (!walk)
        co_return service_unavailable();
    const net::any_io_executor executor = co_await net::this_coro::executor;
    if (ranges) {
        LaidOut laid_out = co_await lay_out_archive(dir, std::move(*walk), make_room);
        if (std::holds_alternative<NoDescriptorToLayOut>(laid_out))
            co_return service_unavailable();
        if (auto* layout = std::get_if<ArchiveLayout>(&laid_out))
            co_return laid_out_answer(dir, std::move(*layout), *ranges, executor, make_room);
        // Too large a tree to wait for: it is streamed from the start, walked again.
        walk = co_await open_walk_with_room(dir, make_room);
        if (!walk)
            co_return service_unavailable();
    }
    co_return streamed_answer(dir, std::move(*walk), executor, make_room);
}
