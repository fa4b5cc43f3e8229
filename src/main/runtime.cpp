#include "main/runtime.hpp"

#include "logger/log_msg.hpp"

#include <new>
#include <string>

namespace {

// Blocking work is short (metadata, opens, name resolution); the bound caps the threads that a
// burst of requests on a slow disk can hold.
constexpr std::size_t BLOCKING_POOL_THREADS = 64;

} // namespace

net::thread_pool& blocking_pool()
{
    static net::thread_pool pool(BLOCKING_POOL_THREADS);
    return pool;
}

void report_task_exception(std::string_view task, std::exception_ptr e)
{
    if (!e)
        return;
    std::string text(task);
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        text += " failed: ";
        text += ex.what();
    } catch (...) {
        text += " failed";
    }
    send_log(LogMsg{LogMsg::Error{std::move(text), 0, false}});
}

boost::system::error_code blocking_task_failed(std::exception_ptr e)
{
    report_task_exception("Blocking work", e);
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return make_error_code(boost::system::errc::not_enough_memory);
    } catch (...) {
        return make_error_code(boost::system::errc::io_error);
    }
}
