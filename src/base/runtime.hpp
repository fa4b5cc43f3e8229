#pragma once

#include <exception>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/result.hpp>

namespace net = boost::asio;

// Asio 1.81 has no default completion token; every operation names this one and gets its error
// back as a value.
constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);

// The pool for blocking work (name resolution, file metadata and opens), apart from the worker
// threads so that a slow disk never stalls the connections served beside it.
net::thread_pool& blocking_pool();

// Where an exception that escaped work on a pool is told, with the name of that work; the
// server wires its logger in at start. Nowhere until then.
using TaskFailureReporter = void (*)(std::string_view task, std::exception_ptr e);
void set_task_failure_reporter(TaskFailureReporter report);

// What a blocking task that threw comes back as: the exception is reported and becomes an error
// value (ENOMEM for bad_alloc), so that it fails one request, not the process.
boost::system::error_code blocking_task_failed(std::exception_ptr e);

template <class F, class... Args>
using BlockingResult = boost::system::result<std::invoke_result_t<F&, std::decay_t<Args>&&...>>;

// Runs `f(args...)` on `pool` and resumes the caller on its own executor with the result, or
// with an error when `f` threw.
//
// GCC 12 frees twice what a lambda captures when the lambda is made inside a co_await
// expression. So the work is a function that owns nothing (a plain function, or a lambda whose
// captures are trivially copyable, which is checked) and the arguments it takes: those are
// taken by reference and moved into the work here, outside the caller's coroutine. Pass a
// reference as std::ref.
template <class F, class... Args>
net::awaitable<BlockingResult<F, Args...>> run_blocking(net::thread_pool& pool, F f, Args&&... args)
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
        [](auto handler, net::thread_pool* on, auto job) {
            net::post(*on, [handler = std::move(handler), job = std::move(job)]() mutable {
                Outcome outcome = job();
                auto ex = net::get_associated_executor(handler);
                net::dispatch(
                    ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                        std::move(handler)(std::exception_ptr{}, std::move(outcome));
                    });
            });
        },
        net::use_awaitable, &pool, std::move(work));
}

// Runs `f(args...)` on the blocking pool, as above.
template <class F, class... Args>
requires(!std::is_base_of_v<net::execution_context, std::remove_cvref_t<F>>)
    net::awaitable<BlockingResult<F, Args...>> run_blocking(F f, Args&&... args)
{
    return run_blocking(blocking_pool(), f, std::forward<Args>(args)...);
}
