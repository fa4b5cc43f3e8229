/*
 * Checks when accepts_gzip agrees to gzip, given a request's Accept-Encoding fields. The tests go
 * through takes_gzip, whose vector parameter lets a case be a braced list of fields. One test
 * feeds single fields, the next several at once and the last none.
 */
#include "local_response/accept_encoding.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool takes_gzip(std::vector<std::string_view> fields)
{
    return accepts_gzip(fields);
}

} // namespace

TEST(AcceptsGzip, ReadsOneFieldAsTheRfcDoes)
{
    struct Case {
        std::string_view field;
        bool gzip;
    };
    // Gzip needs a weight above zero and no lower than that of a listed identity: 0.5 against 0.5
    // passes, 0.5 against a bare identity, which weighs 1, does not. A star speaks for gzip only
    // where gzip is not named, and a malformed weight such as 1.001 or 0.0001 counts as no offer.
    const Case cases[] = {
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"deflate, gzip;q=1.0, *;q=0.5", true},
        {"GZIP", true},
        {"x-gzip", true},
        {"X-Gzip;Q=0.5", true},
        {"  gzip  ;  q=0.5  ", true},
        {"\tgzip\t", true},
        {"br,,  ,gzip", true},
        {"*", true},
        {"*;q=0.001", true},
        {"gzip;q=0.001", true},
        {"gzip;q=1", true},
        {"gzip;q=1.000", true},
        {"identity;q=0, gzip", true},
        {"gzip;q=0.5, identity;q=0.5", true},
        {"identity;q=0.5, *", true},
        {"gzip;q=0, x-gzip", true},
        {"", false},
        {"   ", false},
        {"identity", false},
        {"deflate, br", false},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"gzip;q=0.", false},
        {"gzip;Q=0", false},
        {"x-gzip;q=0", false},
        {"*;q=0", false},
        {"gzip;q=0, *", false},
        {"identity;q=0", false},
        {"gzip;q=0.5, identity", false},
        {"gzip;q=0.5, identity;q=0.8", false},
        {"*;q=0.5, identity", false},
        {"gzipx", false},
        {"gzi", false},
        {"gzip;q=1.001", false},
        {"gzip;q=2", false},
        {"gzip;q=0.0001", false},
        {"gzip;q=abc", false},
        {"gzip;q=-1", false},
        {"gzip;q=", false},
        {"gzip;q = 0.5", false},
        {"gzip;level=1", false},
        {"gzip;q=0.5;level=1", false},
        {"\"gzip\"", false},
        {";q=1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(takes_gzip({c.field}), c.gzip) << "Accept-Encoding: " << c.field;
}

TEST(AcceptsGzip, JoinsSeveralFieldsIntoOneList)
{
    EXPECT_TRUE(takes_gzip({"deflate", "gzip"}));
    // The star's 0.2 beats identity's 0.1 across the fields, and the empty one between them
    // changes nothing.
    EXPECT_TRUE(takes_gzip({"identity;q=0.1", "", "*;q=0.2"}));
    // The first field alone would pass; identity in the second outweighs it.
    EXPECT_FALSE(takes_gzip({"gzip;q=0.5", "identity"}));
    EXPECT_TRUE(takes_gzip({"gzip;q=0", "x-gzip;q=0.3"}));
    EXPECT_FALSE(takes_gzip({"br", "deflate"}));
}

TEST(AcceptsGzip, WithoutTheFieldSendsThePageAsItIs)
{
    EXPECT_FALSE(takes_gzip({}));
}
