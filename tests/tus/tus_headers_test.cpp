/*
 * Feeds literal header values to the Tus header parsers, with no request or file involved. The
 * parsers return an optional, so malformed input shows as nullopt, while input that is merely
 * empty may still hold a value.
 */
#include <tus/tus_headers.h>

#include "upload_bytes.h"

#include <gtest/gtest.h>

namespace ostrel::tus {
namespace {

TEST(TusHeaders, NumbersAreDigitsOnlyWithinSixtyFourBits) {
    EXPECT_EQ(ParseUploadNumber("0"), 0u);
    EXPECT_EQ(ParseUploadNumber("00042"), 42u);
    EXPECT_EQ(ParseUploadNumber("18446744073709551615"), UINT64_MAX);
    // 18446744073709551616 is one past the largest 64-bit value, and the last entry is a
    // full-width digit, not an ASCII one.
    for (const char *bad : {"", " 1", "1 ", "+1", "-1", "1.0", "0x10", "18446744073709551616", "1e3", "１"})
        EXPECT_EQ(ParseUploadNumber(bad), std::nullopt) << bad;
}

TEST(TusHeaders, StrictBase64) {
    EXPECT_EQ(DecodeStrictBase64(""), "");
    EXPECT_EQ(DecodeStrictBase64("YQ=="), "a");
    EXPECT_EQ(DecodeStrictBase64("YWI="), "ab");
    EXPECT_EQ(DecodeStrictBase64("YWJj"), "abc");
    // 300 bytes divide by three, so this text has no padding; the short cases above cover both
    // padded endings.
    const std::string bytes = testing::RandomBytes(300, 7);
    EXPECT_EQ(DecodeStrictBase64(testing::Base64(bytes)), bytes);
    for (const char *bad : {"YQ", "YQ=", "Y===", "====", "YQ==YQ==", "Y Q==", "YQ-_", "YQ==\n", "*QID"})
        EXPECT_EQ(DecodeStrictBase64(bad), std::nullopt) << bad;
}

TEST(TusHeaders, MetadataPairs) {
    // "empty" has no space after it and "blank " has one; both mean a key with an empty value.
    const auto metadata = TTusMetadata::Parse("sessionid NDI=,filename cGljdHVyZS5wbmc=, empty,blank ");
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->Value("sessionid"), "42");
    EXPECT_EQ(metadata->Value("filename"), "picture.png");
    EXPECT_EQ(metadata->Value("empty"), "");
    EXPECT_EQ(metadata->Value("blank"), "");
    EXPECT_EQ(metadata->Value("SessionId"), std::nullopt); // keys keep their case
    EXPECT_EQ(metadata->Pairs().size(), 4u);
    EXPECT_TRUE(TTusMetadata::Parse("")->Pairs().empty());
    EXPECT_TRUE(TTusMetadata::Parse("  ")->Pairs().empty());
}

TEST(TusHeaders, MalformedMetadataIsRefusedWhole) {
    // A repeated key, a missing value, a doubled space or a stray comma spoils the whole header,
    // even when other pairs are well formed.
    for (const char *bad : {"a NDI=,a NDI=", "a NDI", ",", "a NDI=,", "a  NDI=", "a NDI= b", "k\x01 NDI=", "a NDI=,,b",
                            "ä NDI=", "a\tNDI="})
        EXPECT_EQ(TTusMetadata::Parse(bad), std::nullopt) << bad;
}

TEST(TusHeaders, Checksums) {
    const auto sha1 = ParseUploadChecksum("sha1 Kq5sNclPz7QV2+lfQIuc6R7oRu0=");
    ASSERT_TRUE(sha1);
    EXPECT_EQ(sha1->Algorithm, "sha1");
    // 28 Base64 characters with one "=" hold 20 bytes, the length of a SHA-1 digest.
    EXPECT_EQ(sha1->Digest.size(), 20u);
    EXPECT_EQ(ParseUploadChecksum("SHA1 Kq5sNclPz7QV2+lfQIuc6R7oRu0=")->Algorithm, "sha1");
    for (const char *bad : {"", "sha1", "sha1 ", " Kq5sNclPz7QV2+lfQIuc6R7oRu0=", "sha1 Kq5s!", "sha1  Kq5s",
                            "sha,1 Kq5sNclPz7QV2+lfQIuc6R7oRu0="})
        EXPECT_EQ(ParseUploadChecksum(bad), std::nullopt) << bad;
}

} // namespace
} // namespace ostrel::tus
