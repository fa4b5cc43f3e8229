#include "dir_to_zip/dir_to_zip.hpp"

#include "base/runtime.hpp"
#include "dir_to_zip/pipe.hpp"
#include "dir_to_zip/zip_task.hpp"
#include "html/utf8.hpp"
#include "local_response/local_response.hpp"
#include "reader_inspector/reader_inspector.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace {

// The read end of the pipe, holding the ZIP task until the body is first read: the request
// handler has no executor to give, and the first read brings the connection's own.
class ZipBodyReader {
public:
    ZipBodyReader(std::string root, PipeWriter writer, PipeReader reader)
        : pending_(Pending{std::move(root), std::move(writer)}), reader_(std::move(reader))
    {
    }

    // The body's one way of reading (ReaderInspector's), which keeps the pipe's fast path.
    net::awaitable<std::tuple<boost::system::error_code, std::size_t>>
    async_read_some(net::mutable_buffer buf, net::as_tuple_t<net::use_awaitable_t<>> token)
    {
        if (pending_) {
            // The reader is the connection's coroutine; its executor runs the task too.
            net::co_spawn(co_await net::this_coro::executor,
                          zip_task(std::move(pending_->root), std::move(pending_->writer)),
                          [](std::exception_ptr e) { report_task_exception("ZIP task", e); });
            pending_.reset();
        }
        co_return co_await reader_.async_read_some(buf, token);
    }

    // Before the first read the task has not even started.
    bool is_ready() const { return !pending_ && reader_.is_ready(); }

private:
    struct Pending {
        std::string root;
        PipeWriter writer;
    };

    std::optional<Pending> pending_;
    PipeReader reader_;
};

} // namespace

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
bool is_attr_char(unsigned char c)
{
    return is_ascii_alnum(c) ||
           std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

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
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (char c : utf8) {
        auto b = static_cast<unsigned char>(c);
        if (is_attr_char(b)) {
            value += c;
        } else {
            value += '%';
            value += HEX[b >> 4];
            value += HEX[b & 0xF];
        }
    }
    return value;
}

Response dir_to_zip(std::string dir)
{
    auto [writer, reader] = open_pipe();
    Response res;
    res.head.result(http::status::ok);
    res.head.set("content-type", "application/zip");
    res.head.set("content-disposition", attachment_disposition(download_name(dir) + ".zip"));
    res.head.set("server", SERVER_NAME);
    // The chunks that the pipe holds at a time go out together, each still its own frame.
    res.body = std::make_unique<ReaderInspector<ZipBodyReader>>(
        ZipBodyReader(std::move(dir), std::move(writer), std::move(reader)),
        ReaderInspector<ZipBodyReader>::Held{PIPE_CAPACITY /
                                             ReaderInspector<ZipBodyReader>::DEFAULT_CAPACITY});
    return res;
}
