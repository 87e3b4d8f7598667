#include <rest/protocol/rest_query.h>

#include <gtest/gtest.h>

namespace ostrel::rest {
namespace {

TEST(QueryFields, SplitAndDecoded) {
    // Order is kept and an empty piece between two "&" gives no field. "flag" and "e=" both end up
    // with an empty value, "=v" has an empty name, and the broken escape "%zz" stays as written.
    const TDSQueryFields fields = ParseQueryFields("sid=1.2.3&a+b=c%20d&flag&&x=%zz&=v&e=");
    const TDSQueryFields expected = {{"sid", "1.2.3"}, {"a b", "c d"}, {"flag", ""},
                                     {"x", "%zz"},     {"", "v"},      {"e", ""}};
    EXPECT_EQ(fields, expected);
    EXPECT_TRUE(ParseQueryFields("").empty());
}

TEST(QueryFields, SessionIdNames) {
    for (const char *name : {"sid", "SID", "Sid", "sessionid", "SessionId", "SESSIONID"})
        EXPECT_TRUE(IsSessionIdField(name)) << name;
    for (const char *name : {"", "s", "sids", "session", "dssession", "session_id"})
        EXPECT_FALSE(IsSessionIdField(name)) << name;
}

// An entry without a value gives an empty string, a missing one nullopt. The name must match whole
// and in lower case, so dssessionexpires is passed over.
TEST(PragmaHeader, GivesTheDssessionEntry) {
    EXPECT_EQ(SessionIdFromPragma("dssession=1.2.3"), "1.2.3");
    EXPECT_EQ(SessionIdFromPragma("dssession=1.2.3,dssessionexpires=1200000"), "1.2.3");
    EXPECT_EQ(SessionIdFromPragma("no-cache, dssession=4.5.6"), "4.5.6");
    EXPECT_EQ(SessionIdFromPragma("dssessionexpires=5 dssession=7.8.9"), "7.8.9");
    EXPECT_EQ(SessionIdFromPragma("dssession="), "");
    EXPECT_EQ(SessionIdFromPragma("no-cache"), std::nullopt);
    EXPECT_EQ(SessionIdFromPragma(""), std::nullopt);
    EXPECT_EQ(SessionIdFromPragma("DSSESSION=1.2.3"), std::nullopt);
}

// True means the value is refused. An empty value is accepted, but "1" is not a boolean here.
TEST(ResultFilters, JsonFilterTakesBooleansAndIgnoresOtherNames) {
    EXPECT_FALSE(ResultFilterRejects("json", "true"));
    EXPECT_FALSE(ResultFilterRejects("JSON", "False"));
    EXPECT_FALSE(ResultFilterRejects("json", ""));
    EXPECT_TRUE(ResultFilterRejects("json", "yes"));
    EXPECT_TRUE(ResultFilterRejects("Json", "1"));
    EXPECT_FALSE(ResultFilterRejects("unknown", "anything"));
    EXPECT_FALSE(ResultFilterRejects("t", "x"));
}

} // namespace
} // namespace ostrel::rest
