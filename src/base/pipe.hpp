#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace net = boost::asio;

// The bytes a ZIP download may hold between the task that writes the archive and the
// connection that sends it: enough to keep the socket busy while the writer reads the next
// file, small enough that a slow client holds back the writer instead of growing memory.
constexpr std::size_t PIPE_CAPACITY = 32768;

namespace pipe_detail {

using Completion = net::any_completion_handler<void(boost::system::error_code, std::size_t)>;

// A suspended read or write, resumed through the executor of the coroutine that waits. While
// it waits it counts as work of that executor, as any pending Asio operation does.
struct Waiter {
    Completion handler;
    net::any_io_executor work;
};

template <class Handler> Waiter make_waiter(Handler handler)
{
    net::any_io_executor work = net::prefer(net::get_associated_executor(handler),
                                            net::execution::outstanding_work.tracked);
    return Waiter{Completion(std::move(handler)), std::move(work)};
}

// Resumes the waiter on its own executor, never inside the caller: deferred, so that on a worker
// thread the other end runs next on the same thread instead of waking another one.
void complete(Waiter waiter, boost::system::error_code ec, std::size_t n);

// The ring buffer and the two waiting sides, shared by the two ends of one pipe (and by
// nothing else); a mutex keeps it, since the ends run on whichever worker thread resumes them.
class PipeState;

struct ReadOutcome {
    boost::system::error_code ec;
    std::size_t n = 0;
};

// Copies out what the pipe holds, or reports the end. When there is nothing yet it returns
// nothing, after storing `waiter` if one is given (the check and the storing are one step, so
// a write in between cannot be missed).
std::optional<ReadOutcome> read_or_wait(PipeState& state, net::mutable_buffer buf,
                                        std::optional<Waiter>* waiter);

} // namespace pipe_detail

// The end the response body reads from. Move-only; dropping it makes every later write of the
// writer end fail with broken_pipe.
class PipeReader {
public:
    PipeReader(PipeReader&&) noexcept = default;
    PipeReader& operator=(PipeReader&&) noexcept;
    ~PipeReader();

    // Completes with what the pipe holds (at most the buffer's size) once it holds anything;
    // with net::error::eof once the writer end is gone and everything written has been read (or
    // with the writer's failure, when it ended the stream with PipeWriter::fail);
    // with net::error::would_block, having taken nothing, when the writer nudges it.
    template <class Token> auto async_read_some(net::mutable_buffer buf, Token&& token)
    {
        return initiate_read(buf, std::forward<Token>(token));
    }

    // The same for a coroutine, with 0 bytes at the end: bytes already in the pipe come back at
    // once, without a trip through the scheduler, which would cost a wake-up of another worker
    // thread for every chunk.
    net::awaitable<boost::system::result<std::size_t>> read_some(net::mutable_buffer buf);

    // Whether a read would complete at once: the pipe holds bytes or the writer end is gone.
    bool is_ready() const;

private:
    friend std::pair<class PipeWriter, PipeReader> open_pipe();
    explicit PipeReader(std::shared_ptr<pipe_detail::PipeState> state);
    void release();

    template <class Token> auto initiate_read(net::mutable_buffer buf, Token&& token)
    {
        return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, pipe_detail::PipeState* state, net::mutable_buffer b) {
                if (auto done = pipe_detail::read_or_wait(*state, b, nullptr)) {
                    // A continuation of the caller's own operation, so it stays on this thread.
                    auto ex = net::get_associated_executor(handler);
                    net::defer(ex, [h = std::move(handler), d = *done]() mutable {
                        std::move(h)(d.ec, d.n);
                    });
                    return;
                }
                std::optional<pipe_detail::Waiter> waiter =
                    pipe_detail::make_waiter(std::move(handler));
                if (auto done = pipe_detail::read_or_wait(*state, b, &waiter))
                    pipe_detail::complete(std::move(*waiter), done->ec, done->n);
            },
            token, state_.get(), buf);
    }

    // Shared with the writer end of the same pipe.
    std::shared_ptr<pipe_detail::PipeState> state_;
};

// The end the ZIP task writes to. Move-only; dropping it ends the stream the reader sees.
class PipeWriter {
public:
    PipeWriter(PipeWriter&&) noexcept = default;
    PipeWriter& operator=(PipeWriter&&) noexcept;
    ~PipeWriter();

    // Writes all of `data`, waiting while the pipe is full. Fails with broken_pipe once the
    // reader end is gone; the bytes written before that are lost with it.
    net::awaitable<boost::system::error_code> write_all(net::const_buffer data);

    // True once the reader end is gone: nothing written from now on can reach anyone.
    bool is_broken() const;

    // Completes once the reader end has asked for bytes, or is gone: a writer that starts its
    // work only then does none for a reader that never reads.
    net::awaitable<void> wait_until_read();

    // Completes a read that waits with net::error::would_block, taking nothing; does nothing when
    // no read waits. For a writer busy elsewhere for a while: the reader's owner can look after
    // other things (whether anyone still wants the bytes) before it reads again.
    void nudge_reader();

    // Ends the stream short, with `failure` where the reader would find its end: once it has read
    // what was written, a read fails with it. For a writer that cannot write the rest, so that
    // what the reader sends on is cut off rather than ended as if whole. Nothing more is written.
    void fail(boost::system::error_code failure);

private:
    friend std::pair<PipeWriter, PipeReader> open_pipe();
    explicit PipeWriter(std::shared_ptr<pipe_detail::PipeState> state);
    void release(boost::system::error_code failure = {});

    // Shared with the reader end of the same pipe.
    std::shared_ptr<pipe_detail::PipeState> state_;
};

// A fresh empty pipe of PIPE_CAPACITY bytes.
std::pair<PipeWriter, PipeReader> open_pipe();
