#include "local_response/accept_encoding.hpp"

#include "local_response/field_value.hpp"

#include <algorithm>
#include <optional>

#include <boost/beast/core/string.hpp>

namespace {

// Weights in thousandths, as precise as a q-value may be written.
constexpr int FULL_WEIGHT = 1000;
// The weight of identity when the fields give it none: still acceptable, but no more than the
// least weight a coding may be given, and gzip wins a tie.
constexpr int UNNAMED_IDENTITY_WEIGHT = 1;

// A qvalue: "0" or "1", then optionally "." and up to three digits, none above "1.000".
std::optional<int> parse_qvalue(std::string_view text)
{
    if (text.empty() || (text[0] != '0' && text[0] != '1'))
        return std::nullopt;
    int whole = text[0] - '0';
    text.remove_prefix(1);
    int thousandths = 0;
    if (!text.empty()) {
        if (text[0] != '.' || text.size() > 4)
            return std::nullopt;
        text.remove_prefix(1);
        int scale = 100;
        for (char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            thousandths += (c - '0') * scale;
            scale /= 10;
        }
    }
    if (whole == 1 && thousandths != 0)
        return std::nullopt;
    return whole * FULL_WEIGHT + thousandths;
}

struct Element {
    std::string_view coding;
    int weight = FULL_WEIGHT;
};

// One list element: a coding and at most one parameter, the weight.
std::optional<Element> parse_element(std::string_view text)
{
    Element element;
    auto semicolon = text.find(';');
    element.coding = trim_ows(text.substr(0, semicolon));
    if (element.coding.empty())
        return std::nullopt;
    if (semicolon == std::string_view::npos)
        return element;
    std::string_view param = trim_ows(text.substr(semicolon + 1));
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=')
        return std::nullopt;
    auto weight = parse_qvalue(param.substr(2));
    if (!weight)
        return std::nullopt;
    element.weight = *weight;
    return element;
}

} // namespace

bool accepts_gzip(std::span<const std::string_view> fields)
{
    if (fields.empty())
        return false;
    std::optional<int> gzip;
    std::optional<int> identity;
    std::optional<int> any;
    // Of several elements naming one coding, the highest weight counts.
    auto raise = [](std::optional<int>& to, int weight) { to = std::max(to.value_or(0), weight); };
    for (std::string_view field : fields) {
        while (!field.empty()) {
            auto comma = field.find(',');
            auto element = parse_element(field.substr(0, comma));
            field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
            if (!element)
                continue;
            if (boost::beast::iequals(element->coding, "gzip") ||
                boost::beast::iequals(element->coding, "x-gzip"))
                raise(gzip, element->weight);
            else if (boost::beast::iequals(element->coding, "identity"))
                raise(identity, element->weight);
            else if (element->coding == "*")
                raise(any, element->weight);
        }
    }
    const int gzip_weight = gzip.value_or(any.value_or(0));
    const int identity_weight = identity.value_or(any.value_or(UNNAMED_IDENTITY_WEIGHT));
    return gzip_weight > 0 && gzip_weight >= identity_weight;
}
