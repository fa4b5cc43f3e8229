// Counts the heap allocations of the process it is preloaded into (LD_PRELOAD), for the tests that
// hold an answer to making none. Every allocation function of the C library is wrapped, which
// takes in operator new and the aligned allocations of coroutine frames and handlers too.
//
// TANDREL_ALLOC_COUNTS names a file of three 64-bit counters, shared with the test through a
// mapping: the allocations made on the process's first thread, those made on every other, and a
// switch the test sets to have each allocation of the first thread written to TANDREL_ALLOC_TRACE
// as a backtrace, to find where one comes from.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}

namespace {

struct Counters {
    std::atomic<std::uint64_t> first_thread;
    std::atomic<std::uint64_t> other_threads;
    std::atomic<std::uint64_t> trace_first_thread;
};

Counters* counters = nullptr;
int trace_fd = -1;

// Thread-local state the allocator itself must never allocate for.
__attribute__((tls_model("initial-exec"))) thread_local int is_first_thread = -1;
__attribute__((tls_model("initial-exec"))) thread_local bool in_trace = false;

__attribute__((constructor)) void open_counters()
{
    const char* path = std::getenv("TANDREL_ALLOC_COUNTS");
    if (path == nullptr)
        return;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (::ftruncate(fd, sizeof(Counters)) == 0) {
        void* at = ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at != MAP_FAILED)
            counters = static_cast<Counters*>(at);
    }
    ::close(fd);
    if (const char* trace = std::getenv("TANDREL_ALLOC_TRACE"))
        trace_fd = ::open(trace, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

void count(std::size_t size)
{
    if (counters == nullptr || in_trace)
        return;
    if (is_first_thread < 0)
        is_first_thread = ::syscall(SYS_gettid) == ::getpid() ? 1 : 0;
    if (is_first_thread == 0) {
        counters->other_threads.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    counters->first_thread.fetch_add(1, std::memory_order_relaxed);
    if (trace_fd < 0 || counters->trace_first_thread.load(std::memory_order_relaxed) == 0)
        return;
    in_trace = true;
    char text[24] = "size ";
    std::size_t at = sizeof text - 1;
    text[at] = '\n';
    do
        text[--at] = static_cast<char>('0' + size % 10);
    while ((size /= 10) != 0 && at > 5);
    (void)!::write(trace_fd, "size ", 5);
    (void)!::write(trace_fd, text + at, sizeof text - at);
    void* frames[24];
    const int n = ::backtrace(frames, 24);
    ::backtrace_symbols_fd(frames, n, trace_fd);
    (void)!::write(trace_fd, "--\n", 3);
    in_trace = false;
}

} // namespace

extern "C" {

void* malloc(std::size_t size)
{
    count(size);
    return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size)
{
    count(n * size);
    return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size)
{
    count(size);
    return __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size)
{
    count(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    count(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    count(size);
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(std::size_t size)
{
    count(size);
    return __libc_valloc(size);
}

void* pvalloc(std::size_t size)
{
    count(size);
    return __libc_pvalloc(size);
}

} // extern "C"
