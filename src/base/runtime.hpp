#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/result.hpp>

namespace net = boost::asio;

// Asio 1.81 has no default completion token; every operation names this one and gets its error
// back as a value.
constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);

// What a piece of blocking work may wait on together with other work, as far as can be told
// before it starts: mostly the file system it reaches into (see lane_of in local_mounts.hpp).
// Work counted as local is spared the bound that the pool sets on all other lanes together.
struct Lane {
    std::uint64_t id = 0;
    bool is_local = false;
    bool operator==(const Lane&) const = default;
};

// Work for a pool, called once: with true on a thread of the pool, or with false at once when the
// pool refuses it. Move-only, as what it resumes is (std::move_only_function is C++23).
class PoolJob {
public:
    PoolJob() = default;
    template <class F>
    requires std::is_invocable_v<F&, bool> PoolJob(F f)
        : impl_(std::make_unique<Impl<F>>(std::move(f)))
    {
    }

    void operator()(bool started) &&
    {
        auto impl = std::move(impl_);
        impl->call(started);
    }
    explicit operator bool() const { return impl_ != nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(bool started) = 0;
    };
    template <class F> struct Impl final : Base {
        explicit Impl(F work) : f(std::move(work)) {}
        void call(bool started) override { f(started); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

// A pool of threads shared out among lanes. A file system whose server never answers holds every
// thread that its work reaches, for good; so no lane has more than a share of the threads busy,
// and its further work waits in a queue of its own while other lanes' work goes on. Servers hang
// together too (one network, one host with many exports), so the lanes not counted as local have
// a share of the threads all together, and the rest stays for local work however many of them
// hang. Work of one lane starts in the order it came; a thread that those lanes' work gives back
// goes round them in turn. The lanes are looked at only when work starts or ends, under one lock.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads);

    // Runs `job` on a thread of the pool once its lane has a thread to spare; refuses it when the
    // lane's queue is full.
    void post(Lane lane, PoolJob job);

private:
    struct LaneWork {
        Lane lane;
        std::size_t busy = 0;
        std::deque<PoolJob> waiting;
    };

    // mutex_ held.
    std::list<LaneWork>::iterator find_lane(Lane lane);
    bool has_room(const LaneWork& work) const;
    void take_thread(LaneWork& work);
    void give_back_thread(LaneWork& work);
    // The lane whose waiting work gets the thread that work of `done` gave back, if any.
    std::list<LaneWork>::iterator next_to_start(std::list<LaneWork>::iterator done);

    void start(Lane lane, PoolJob job);
    // On a thread of the pool, once work of `lane` is done: the work waiting that its thread makes
    // room for takes its place.
    void finish(Lane lane);

    const std::size_t lane_share_;
    const std::size_t others_share_;
    std::mutex mutex_;
    // Threads busy with work of lanes not counted as local.
    std::size_t others_busy_ = 0;
    // The lanes with work busy (started, or posted to the threads) or waiting, those not counted
    // as local in the order they last gave a thread back, longest ago first.
    std::list<LaneWork> lanes_;
    // Last, so that it is joined first: the work still running ends in finish().
    net::thread_pool threads_;
};

// The pool for blocking work (name resolution, file metadata and opens), apart from the worker
// threads so that a slow disk never stalls the connections served beside it.
BlockingPool& blocking_pool();

// Where an exception that escaped work on a pool is told, with the name of that work; the
// server wires its logger in at start. Nowhere until then.
using TaskFailureReporter = void (*)(std::string_view task, std::exception_ptr e);
void set_task_failure_reporter(TaskFailureReporter report);

// What a blocking task that threw comes back as: the exception is reported and becomes an error
// value (ENOMEM for bad_alloc), so that it fails one request, not the process.
boost::system::error_code blocking_task_failed(std::exception_ptr e);

// What work refused by a full queue comes back as.
boost::system::error_code pool_refused();

template <class F, class... Args>
using BlockingResult = boost::system::result<std::invoke_result_t<F&, std::decay_t<Args>&&...>>;

// Runs `f(args...)` on `pool` in `lane` and resumes the caller on its own executor with the
// result, or with an error when `f` threw or the lane's queue was full.
//
// GCC 12 frees twice what a lambda captures when the lambda is made inside a co_await
// expression. So the work is a function that owns nothing (a plain function, or a lambda whose
// captures are trivially copyable, which is checked) and the arguments it takes: those are
// taken by reference and moved into the work here, outside the caller's coroutine. Pass a
// reference as std::ref.
template <class F, class... Args>
net::awaitable<BlockingResult<F, Args...>> run_blocking(BlockingPool& pool, Lane lane, F f,
                                                        Args&&... args)
{
    static_assert(std::is_trivially_copyable_v<F>,
                  "run_blocking: give the work what it needs as arguments, not as captures");
    using Outcome = BlockingResult<F, Args...>;
    auto work = [f, ... owned = std::decay_t<Args>(std::forward<Args>(args))]() mutable -> Outcome {
        try {
            return std::invoke(f, std::move(owned)...);
        } catch (...) {
            return {boost::system::in_place_error, blocking_task_failed(std::current_exception())};
        }
    };
    return net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr, Outcome)>(
        [](auto handler, BlockingPool* on, Lane in, auto job) {
            on->post(in, [handler = std::move(handler),
                          job = std::move(job)](bool started) mutable {
                Outcome outcome =
                    started ? job() : Outcome{boost::system::in_place_error, pool_refused()};
                auto ex = net::get_associated_executor(handler);
                net::post(ex,
                          [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                              std::move(handler)(std::exception_ptr{}, std::move(outcome));
                          });
            });
        },
        net::use_awaitable, &pool, lane, std::move(work));
}

// Runs `f(args...)` on the blocking pool, as above.
template <class F, class... Args>
net::awaitable<BlockingResult<F, Args...>> run_blocking(Lane lane, F f, Args&&... args)
{
    return run_blocking(blocking_pool(), lane, f, std::forward<Args>(args)...);
}
