/*
 * Makes the raw openat2 system call and hands the result to a UniqueFd.
 */
#include "base/openat2.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

UniqueFd open_resolved(int at, const char* name, std::uint64_t flags, std::uint64_t resolve)
{
    // Zeroed because openat2 refuses a nonzero mode without O_CREAT or O_TMPFILE.
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = resolve;
    return UniqueFd(static_cast<int>(::syscall(SYS_openat2, at, name, &how, sizeof how)));
}
