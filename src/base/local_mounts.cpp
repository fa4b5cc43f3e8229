#include "base/local_mounts.hpp"

#include "base/fd.hpp"
#include "base/kernel_features.hpp"
#include "base/openat2.hpp"
#include "base/runtime.hpp"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <functional>
#include <linux/openat2.h>
#include <mutex>
#include <optional>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <boost/asio/post.hpp>

namespace {

enum class Kind : std::uint8_t { learning, local, other };

struct Verdict {
    MountKey key;
    Kind kind;
};

// The mounts with a verdict. A server seldom serves from more than a few; once this many have
// been met, each new one takes the place of the one met longest ago, which statfs decides
// again should it come back.
constexpr std::size_t MOUNT_VERDICTS_CAPACITY = 32;

std::mutex VERDICTS_MUTEX;
std::array<Verdict, MOUNT_VERDICTS_CAPACITY> VERDICTS;
std::size_t VERDICT_COUNT = 0;
std::size_t NEXT_REPLACED = 0;

// The last decided verdict this thread met: a thread nearly always meets the same mount again,
// and a decided verdict never changes, so the lock is taken only for another mount.
thread_local std::optional<Verdict> LAST_VERDICT;

// VERDICTS_MUTEX held.
Verdict* find_verdict(const MountKey& key)
{
    auto end = VERDICTS.begin() + static_cast<std::ptrdiff_t>(VERDICT_COUNT);
    auto it =
        std::find_if(VERDICTS.begin(), end, [&key](const Verdict& v) { return v.key == key; });
    return it == end ? nullptr : &*it;
}

// VERDICTS_MUTEX held.
void keep_verdict(const MountKey& key, Kind kind)
{
    if (Verdict* known = find_verdict(key)) {
        known->kind = kind;
    } else if (VERDICT_COUNT < VERDICTS.size()) {
        VERDICTS[VERDICT_COUNT++] = {key, kind};
    } else {
        VERDICTS[NEXT_REPLACED] = {key, kind};
        NEXT_REPLACED = (NEXT_REPLACED + 1) % VERDICTS.size();
    }
}

// Decides with statfs(2) of `fd`, a descriptor of a file on the mount `key`, and keeps the
// verdict. May wait on the file system's server.
void learn_mount_kind(MountKey key, int fd)
{
    struct statfs fs {};
    bool is_local =
        ::fstatfs(fd, &fs) == 0 && is_local_file_system(static_cast<unsigned long>(fs.f_type));
    std::lock_guard lock(VERDICTS_MUTEX);
    keep_verdict(key, is_local ? Kind::local : Kind::other);
}

// The mount of `fd` without a word to the file system, when the kernel names mounts.
std::optional<MountKey> read_mount(int fd)
{
    const std::uint32_t mask = kernel_features().mount_id_mask;
    struct statx stx {};
    if (mask == 0 || ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, mask, &stx) != 0 ||
        !(stx.stx_mask & mask))
        return std::nullopt;
    return mount_of(stx);
}

// The lane of work on the mount `key`, where `fd` is a file: its file system's, so that the bind
// mounts of one hung file system hold one lane's share between them, not a share each. Counted
// as local once the mount is known to be.
Lane mount_lane(const MountKey& key, int fd)
{
    return {key.device, is_known_local(key, fd)};
}

// The lane of work named `id` where the mount cannot be named. Where the kernel looks up what it
// holds in memory and names its mount, this is the lane of a look that failed (out of
// descriptors, say), whose work may be bound for a hung server, so it counts with the others.
// Where it does not, every look-up's lane is one of these and none is known to be local: held to
// the others' share together, they would leave half of the pool to nobody, and two hung
// top-level names would hold all of it.
Lane fallback_lane(std::uint64_t id)
{
    return {id, !kernel_features().has_cached_lookups};
}

} // namespace

MountKey mount_of(const struct statx& stx)
{
    return {stx.stx_mnt_id, makedev(stx.stx_dev_major, stx.stx_dev_minor)};
}

bool is_known_local(MountKey key, int fd)
{
    if (LAST_VERDICT && LAST_VERDICT->key == key)
        return LAST_VERDICT->kind == Kind::local;
    UniqueFd learner;
    {
        std::lock_guard lock(VERDICTS_MUTEX);
        if (const Verdict* known = find_verdict(key)) {
            if (known->kind == Kind::learning)
                return false;
            LAST_VERDICT = *known;
            return known->kind == Kind::local;
        }
        learner.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!learner)
            return false; // out of descriptors: the next look tries again
        keep_verdict(key, Kind::learning);
    }
    // A mount whose server hangs holds the thread that asks it in its file system's lane, with
    // the others' (it is not known to be local yet). Refused, the mount stays undecided, and its
    // files are served as a network file system's.
    blocking_pool().post(Lane{key.device, false}, [key, fd = std::move(learner)](bool started) {
        if (started)
            learn_mount_kind(key, fd.get());
    });
    return false;
}

bool is_on_known_local_mount(int fd)
{
    auto key = read_mount(fd);
    return key && is_known_local(*key, fd);
}

void learn_mount(const char* path)
{
    UniqueFd fd(::open(path, O_PATH | O_CLOEXEC));
    if (!fd)
        return;
    if (auto key = read_mount(fd.get()))
        learn_mount_kind(*key, fd.get());
}

Lane lane_of(std::string_view path)
{
    std::string known(path.empty() ? "." : path);
    for (;;) {
        UniqueFd fd = open_resolved(AT_FDCWD, known.c_str(), O_PATH, RESOLVE_CACHED);
        if (auto key = fd ? read_mount(fd.get()) : std::nullopt)
            return mount_lane(*key, fd.get());
        if (fd || known == ".")
            break;
        auto slash = known.rfind('/');
        known = slash == std::string::npos ? std::string(".") : known.substr(0, slash);
    }
    return fallback_lane(std::hash<std::string_view>{}(path.substr(0, path.find('/'))));
}

Lane lane_of_file(int fd)
{
    auto key = read_mount(fd);
    return key ? mount_lane(*key, fd) : fallback_lane(0);
}
