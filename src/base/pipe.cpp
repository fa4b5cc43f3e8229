#include "base/pipe.hpp"

#include "base/runtime.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>

using boost::system::error_code;

namespace pipe_detail {

namespace {

// A writer waiting for room is woken once this much is free, or its whole rest fits, rather
// than after every read: the body takes 4096 bytes at a time, and a wake-up per chunk would
// cost a trip through the scheduler for every 4 KiB.
constexpr std::size_t WRITER_WAKE_ROOM = PIPE_CAPACITY / 2;

} // namespace

class PipeState {
public:
    std::mutex mu;
    std::size_t start = 0; // where the oldest unread byte is
    std::size_t size = 0;  // unread bytes
    bool reader_gone = false;
    bool writer_gone = false;
    // Why the writer ended the stream short, if it did: the reader's end then fails with it.
    error_code writer_failure;
    bool is_read = false;         // the reader has asked for bytes
    std::optional<Waiter> reader; // only while the ring is empty
    // Borrowed from the waiting read, whose caller must keep the memory valid until that read
    // completes.
    net::mutable_buffer reader_buf;
    // Only while the ring has less room than writer_wants, or before the first read.
    std::optional<Waiter> writer;
    // Must not exceed PIPE_CAPACITY, or the wait could not end while the reader lives; 0 waits for
    // the first read alone.
    std::size_t writer_wants = 0;

    // What a read finds once everything written is read and the writer is gone.
    error_code end_of_stream() const
    {
        return writer_failure ? writer_failure : error_code(net::error::eof);
    }

    bool writer_may_go() const { return is_read && room() >= writer_wants; }

    std::size_t room() const { return PIPE_CAPACITY - size; }

    std::size_t copy_out(char* dst, std::size_t n)
    {
        n = std::min(n, size);
        // A run past the end of the ring is copied in two parts: with start 32000 and n 1000, 768
        // bytes come from the end and 232 from the front.
        std::size_t first = std::min(n, PIPE_CAPACITY - start);
        std::memcpy(dst, ring_.data() + start, first);
        std::memcpy(dst + first, ring_.data(), n - first);
        start = (start + n) % PIPE_CAPACITY;
        size -= n;
        if (size == 0)
            start = 0; // the next write then lands in one piece
        return n;
    }

    std::size_t copy_in(const char* src, std::size_t n)
    {
        n = std::min(n, room());
        // With start 30000 and size 5000 the free space begins at 2232, and the 27768 free bytes
        // reach just to start, so unread bytes are not overwritten.
        std::size_t end = (start + size) % PIPE_CAPACITY;
        std::size_t first = std::min(n, PIPE_CAPACITY - end);
        std::memcpy(ring_.data() + end, src, first);
        std::memcpy(ring_.data(), src + first, n - first);
        size += n;
        return n;
    }

private:
    std::array<char, PIPE_CAPACITY> ring_;
};

void complete(Waiter waiter, error_code ec, std::size_t n)
{
    // Tracked work is held until the handler is queued, so the executor does not run out of work
    // in between.
    auto ex = waiter.work;
    net::defer(ex, [h = std::move(waiter.handler), ec, n]() mutable { std::move(h)(ec, n); });
}

std::optional<ReadOutcome> read_or_wait(PipeState& state, net::mutable_buffer buf,
                                        std::optional<Waiter>* waiter)
{
    std::optional<ReadOutcome> out;
    std::optional<Waiter> wake;
    {
        std::lock_guard lock(state.mu);
        state.is_read = true;
        if (state.size > 0) {
            out = ReadOutcome{{}, state.copy_out(static_cast<char*>(buf.data()), buf.size())};
        } else if (state.writer_gone) {
            out = ReadOutcome{state.end_of_stream(), 0};
        } else if (buf.size() == 0) {
            out = ReadOutcome{};
        } else if (waiter) {
            state.reader = std::move(*waiter);
            waiter->reset();
            state.reader_buf = buf;
        }
        if (state.writer && state.writer_may_go()) {
            wake = std::move(state.writer);
            state.writer.reset();
        }
    }
    if (wake)
        complete(std::move(*wake), {}, 0);
    return out;
}

namespace {

struct WriteOutcome {
    error_code ec;
    std::size_t n = 0;
};

// Hands as much as fits to a waiting reader, then to the ring.
WriteOutcome write_some(PipeState& state, const char* data, std::size_t len)
{
    std::optional<Waiter> wake;
    std::size_t handed = 0;
    std::size_t n = 0;
    {
        std::lock_guard lock(state.mu);
        if (state.reader_gone)
            return {net::error::broken_pipe, 0};
        // An empty write must not wake the reader, since read_some would return 0, its mark for
        // the end.
        if (state.reader && len > 0) {
            // The ring is empty while a reader waits: its buffer takes the bytes directly.
            handed = std::min(len, state.reader_buf.size());
            std::memcpy(state.reader_buf.data(), data, handed);
            wake = std::move(state.reader);
            state.reader.reset();
        }
        // For 40000 bytes and a waiting buffer of 4096, the reader gets 4096, the ring 32768, and
        // 3136 are left to the caller. The reader is told only of the 4096.
        n = handed + state.copy_in(data + handed, len - handed);
    }
    if (wake)
        complete(std::move(*wake), {}, handed);
    return {{}, n};
}

// Completes once the reader has read and `want` bytes are free, or the reader end is gone.
net::awaitable<void> wait_for_room(std::shared_ptr<PipeState> state, std::size_t want)
{
    co_await net::async_initiate<decltype(use_nothrow), void(error_code, std::size_t)>(
        [&state, want](auto handler) {
            std::optional<Waiter> waiter = make_waiter(std::move(handler));
            {
                std::lock_guard lock(state->mu);
                state->writer_wants = want;
                // Checking and parking under one lock means that a read or a release cannot slip
                // between them and leave the writer asleep.
                if (!state->reader_gone && !state->writer_may_go()) {
                    state->writer = std::move(waiter);
                    return;
                }
            }
            complete(std::move(*waiter), {}, 0);
        },
        use_nothrow);
}

} // namespace

} // namespace pipe_detail

using pipe_detail::PipeState;

PipeReader::PipeReader(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}

net::awaitable<boost::system::result<std::size_t>> PipeReader::read_some(net::mutable_buffer buf)
{
    auto done = pipe_detail::read_or_wait(*state_, buf, nullptr);
    if (!done) {
        // Checks the pipe again before parking, so a write since the first try is not missed.
        auto [ec, n] = co_await initiate_read(buf, use_nothrow);
        done = pipe_detail::ReadOutcome{ec, n};
    }
    // An empty buffer can give 0 as well, so 0 means the end only for a buffer with room.
    if (done->ec == net::error::eof)
        co_return 0;
    if (done->ec)
        co_return done->ec;
    co_return done->n;
}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept
{
    // Assigning to itself would otherwise release the very pipe it is meant to keep.
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

PipeReader::~PipeReader()
{
    release();
}

void PipeReader::release()
{
    // An end that was moved from has no state and must not mark the pipe as abandoned.
    if (!state_)
        return;
    std::optional<pipe_detail::Waiter> wake;
    {
        std::lock_guard lock(state_->mu);
        state_->reader_gone = true;
        // Woken without an error: write_all learns of the loss from its next write_some, which
        // returns broken_pipe.
        wake = std::move(state_->writer);
        state_->writer.reset();
    }
    if (wake)
        pipe_detail::complete(std::move(*wake), {}, 0);
    state_.reset();
}

PipeWriter::PipeWriter(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept
{
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

PipeWriter::~PipeWriter()
{
    release();
}

void PipeWriter::fail(error_code failure)
{
    release(failure);
}

void PipeWriter::release(error_code failure)
{
    if (!state_)
        return;
    std::optional<pipe_detail::Waiter> wake;
    error_code end;
    {
        std::lock_guard lock(state_->mu);
        state_->writer_gone = true;
        state_->writer_failure = failure;
        end = state_->end_of_stream();
        wake = std::move(state_->reader);
        state_->reader.reset();
    }
    if (wake)
        pipe_detail::complete(std::move(*wake), end, 0);
    state_.reset();
}

net::awaitable<error_code> PipeWriter::write_all(net::const_buffer data)
{
    auto* p = static_cast<const char*>(data.data());
    std::size_t left = data.size();
    for (;;) {
        auto [ec, n] = pipe_detail::write_some(*state_, p, left);
        if (ec)
            co_return ec;
        p += n;
        left -= n;
        if (left == 0)
            co_return error_code{};
        // Asking for no more than is left lets a short tail go early: 3136 remaining bytes wait
        // for 3136 free, not 16384.
        co_await pipe_detail::wait_for_room(state_, std::min(left, pipe_detail::WRITER_WAKE_ROOM));
    }
}

// Needs an end that still has its state, not one that was moved from.
bool PipeReader::is_ready() const
{
    std::lock_guard lock(state_->mu);
    return state_->size > 0 || state_->writer_gone;
}

bool PipeWriter::is_broken() const
{
    std::lock_guard lock(state_->mu);
    return state_->reader_gone;
}

net::awaitable<void> PipeWriter::wait_until_read()
{
    // Any room satisfies a want of 0, which leaves only the first read or the reader's release to
    // wait for.
    co_await pipe_detail::wait_for_room(state_, 0);
}

void PipeWriter::nudge_reader()
{
    std::optional<pipe_detail::Waiter> wake;
    {
        std::lock_guard lock(state_->mu);
        // Neither gone flag is touched, so the reader may simply read again; a nudge that finds no
        // waiting read is not remembered.
        wake = std::move(state_->reader);
        state_->reader.reset();
    }
    if (wake)
        pipe_detail::complete(std::move(*wake), net::error::would_block, 0);
}

std::pair<PipeWriter, PipeReader> open_pipe()
{
    // The two ends share ownership, so the ring outlives whichever end is dropped first.
    auto state = std::make_shared<PipeState>();
    return {PipeWriter(state), PipeReader(state)};
}
