/*
 * Checks the steps that lead from a request's verb and path segments to the name of a published
 * method. The verb is recognised first, then joined with the class and method segments into a key,
 * where it may add a prefix to the method name. The last table reads such keys as names joined by
 * periods, which is where quotes and stray characters are dealt with.
 */
#include <rest/protocol/rest_method_key.h>

#include <gtest/gtest.h>

namespace ostrel::rest {
namespace {

TEST(RESTVerbs, RecognisedInUpperCaseOnly) {
    EXPECT_EQ(RESTVerbOf("GET"), TDSRESTVerb::Get);
    EXPECT_EQ(RESTVerbOf("POST"), TDSRESTVerb::Post);
    EXPECT_EQ(RESTVerbOf("PUT"), TDSRESTVerb::Put);
    EXPECT_EQ(RESTVerbOf("DELETE"), TDSRESTVerb::Delete);
    EXPECT_EQ(RESTVerbOf("PATCH"), TDSRESTVerb::Patch);
    // The whole word must match in upper case; everything else here, the empty string included,
    // gives Other and no error.
    for (const char *other : {"get", "Delete", "HEAD", "OPTIONS", "", "GETX"})
        EXPECT_EQ(RESTVerbOf(other), TDSRESTVerb::Other) << other;
    EXPECT_TRUE(RESTVerbReadsBody(TDSRESTVerb::Post));
    EXPECT_TRUE(RESTVerbReadsBody(TDSRESTVerb::Put));
    EXPECT_FALSE(RESTVerbReadsBody(TDSRESTVerb::Get));
    EXPECT_FALSE(RESTVerbReadsBody(TDSRESTVerb::Delete));
}

struct KeyCase {
    std::u16string classSegment;
    TDSRESTVerb verb;
    std::u16string methodSegment;
    std::u16string key;
};

class MethodKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(MethodKey, PutsThePrefixInFront) {
    EXPECT_EQ(FormMethodKey(GetParam().classSegment, GetParam().verb, GetParam().methodSegment), GetParam().key);
}

// POST adds "update", PUT "accept", DELETE "cancel" and GET nothing, so POST with UploadImage
// gives updateUploadImage. A method segment that starts with a single or double quote gets no
// prefix and keeps its quotes in the key. The class segment is copied in the letter case it came
// in.
INSTANTIATE_TEST_SUITE_P(
    Cases, MethodKey,
    ::testing::Values(KeyCase{u"TOstrelHelper", TDSRESTVerb::Get, u"EchoString", u"TOstrelHelper.EchoString"},
                      KeyCase{u"TOstrelHelper", TDSRESTVerb::Post, u"UploadImage", u"TOstrelHelper.updateUploadImage"},
                      KeyCase{u"TOstrelHelper", TDSRESTVerb::Put, u"UploadImage", u"TOstrelHelper.acceptUploadImage"},
                      KeyCase{u"TOstrelHelper", TDSRESTVerb::Delete, u"UploadImage",
                              u"TOstrelHelper.cancelUploadImage"},
                      KeyCase{u"tostrelhelper", TDSRESTVerb::Post, u"ECHO", u"tostrelhelper.updateECHO"},
                      KeyCase{u"TOstrelHelper", TDSRESTVerb::Post, u"\"EchoString\"", u"TOstrelHelper.\"EchoString\""},
                      KeyCase{u"TOstrelHelper", TDSRESTVerb::Post, u"'EchoString'", u"TOstrelHelper.'EchoString'"},
                      KeyCase{u"DSAdmin", TDSRESTVerb::Post, u"GetServerClasses", u"DSAdmin.GetServerClasses"},
                      KeyCase{u"DSMetadata", TDSRESTVerb::Delete, u"X", u"DSMetadata.X"},
                      // the built-in names count in their own letter case only
                      KeyCase{u"dsadmin", TDSRESTVerb::Post, u"X", u"dsadmin.updateX"}));

struct ChainCase {
    std::u16string key;
    std::u16string chain;
};

class NameChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(NameChain, ReadsNamesJoinedByPeriods) {
    EXPECT_EQ(ReadKeyAsNameChain(GetParam().key), GetParam().chain);
}

// Reading stops at the first thing that is not a name or a joining period, and keeps the names
// before it: "A.B-C" gives "A.B" and "A..B" gives "A". Double quotes are dropped but a period
// inside them is kept, so a quoted "A.B" followed by .C reads like three plain names. A single
// quote starts no name, and an unclosed double quote loses the name it opens.
INSTANTIATE_TEST_SUITE_P(Cases, NameChain,
                         ::testing::Values(ChainCase{u"A.B", u"A.B"},
                                           ChainCase{u"TOstrelHelper.\"EchoString\"", u"TOstrelHelper.EchoString"},
                                           ChainCase{u"\"A\" . \"B\"", u"A.B"}, ChainCase{u" A . B ", u"A.B"},
                                           ChainCase{u"\"A.B\".C", u"A.B.C"},
                                           ChainCase{u"TOstrelHelper.'EchoString'", u"TOstrelHelper"},
                                           ChainCase{u"A.B-C", u"A.B"}, ChainCase{u"A.\"B", u"A"}, ChainCase{u"", u""},
                                           ChainCase{u"-A", u""}, ChainCase{u"A..B", u"A"}));

} // namespace
} // namespace ostrel::rest
