#include "local_response/conditional.hpp"

#include "local_response/field_value.hpp"
#include "local_response/http_date.hpp"

namespace {

std::string_view skip_ows_and_commas(std::string_view text)
{
    while (!text.empty() && (is_ows(text.front()) || text.front() == ','))
        text.remove_prefix(1);
    return text;
}

} // namespace

bool if_none_match_names(std::string_view if_none_match, std::string_view etag)
{
    std::string_view rest = trim_ows(if_none_match);
    if (rest == "*")
        return true;
    // A tag's own characters may be commas: the list is read tag by tag, from quote to quote,
    // with empty elements between them counting for nothing.
    for (rest = skip_ows_and_commas(rest); !rest.empty(); rest = skip_ows_and_commas(rest)) {
        if (rest.starts_with("W/"))
            rest.remove_prefix(2);
        if (!rest.starts_with('"'))
            return false;
        const auto close = rest.find('"', 1);
        if (close == std::string_view::npos)
            return false;
        if (rest.substr(0, close + 1) == etag)
            return true;
        rest.remove_prefix(close + 1);
        if (!rest.empty() && !is_ows(rest.front()) && rest.front() != ',')
            return false;
    }
    return false;
}

bool is_not_modified(const ConditionalRequest& ask, std::string_view etag,
                     std::optional<std::time_t> modified, std::time_t now)
{
    // The tag decides alone when it is asked about: a file replaced by an older copy is not
    // newer than the date a client holds, yet it is not that client's copy.
    if (ask.if_none_match)
        return if_none_match_names(*ask.if_none_match, etag);
    if (!ask.if_modified_since || !modified)
        return false;
    const auto since = parse_http_date(trim_ows(*ask.if_modified_since), now);
    return since && *modified <= *since;
}
