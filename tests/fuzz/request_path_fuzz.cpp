// The request target, from raw bytes to the path the server opens below its serving directory.
// Whatever the target, a path that gets past the checks the dispatcher makes is relative, holds
// no NUL byte (which would cut the name short at the system call) and has no ".." component,
// also after the ZIP branch has cut its "*/" off.

#include "fuzz_check.hpp"
#include "html/escape.hpp"
#include "main/request_path.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool lies_within(std::string_view part, std::string_view whole)
{
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void require_confined(std::string_view served)
{
    require(!served.empty(), "a served path names something", served);
    require(!served.starts_with('/'), "a served path is relative", served);
    require(served.find('\0') == std::string_view::npos, "a served path holds no NUL", served);
    for (std::string_view rest = served;;) {
        auto slash = rest.find('/');
        require(rest.substr(0, slash) != "..", "a served path has no \"..\" component", served);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    auto normal = std::filesystem::path(served).lexically_normal();
    require(normal.empty() || *normal.begin() != "..", "a served path stays below its root",
            served);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view target(reinterpret_cast<const char*>(data), size);

    const std::string_view path = request_path(target);
    require(path.empty() || path == "/" || lies_within(path, target),
            "the path is a part of the target", target);
    if (auto query = request_query(target)) {
        require(lies_within(*query, target), "the query is a part of the target", target);
        (void)wants_html(query, false);
        (void)wants_html(query, true);
    }

    const std::string decoded = percent_decode(path);
    // Every link the listing page writes for a name must lead back to that very name.
    if (!decoded.empty())
        require(percent_decode(percent_encode_path(decoded)) == decoded,
                "a percent-encoded path decodes to itself", decoded);

    // The dispatcher's own order of checks: a path that decodes to nothing or holds a NUL is
    // answered with 404 before it is looked at.
    if (decoded.empty() || decoded.find('\0') != std::string::npos)
        return 0;
    const std::string_view local = local_path(decoded);
    require(lies_within(local, decoded) || local == ".", "the local path is a part of the path",
            decoded);
    if (local.starts_with('*')) {
        auto dir = zip_directory(local);
        if (dir && stays_inside(*dir))
            require_confined(*dir);
    } else if (stays_inside(local)) {
        require_confined(local);
    }
    return 0;
}
