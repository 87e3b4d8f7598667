#include "platform/mime/base64_groups.h"
#include "platform/mime/id_decoder_mime.h"

#include "platform/code_page.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ostrel::platform::base64 {
void PrintTo(TKernel kernel, std::ostream *os) {
    *os << static_cast<int>(kernel);
}
} // namespace ostrel::platform::base64

namespace ostrel::platform {
namespace {

// The decoding rules read literally, one character at a time.
std::string ReferenceDecode(std::u16string_view text) {
    constexpr std::u16string_view alphabet = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto bits = [&](char16_t c) -> std::uint32_t {
        const auto at = alphabet.find(c);
        return at == std::u16string_view::npos ? 0 : static_cast<std::uint32_t>(at);
    };
    std::string out;
    const std::size_t groups = text.size() / 4;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::u16string_view group = text.substr(g * 4, 4);
        const std::uint32_t value = bits(group[0]) << 18 | bits(group[1]) << 12 | bits(group[2]) << 6 | bits(group[3]);
        out += static_cast<char>(value >> 16);
        out += static_cast<char>(value >> 8);
        out += static_cast<char>(value);
    }
    if (groups > 0) {
        const char16_t last = text[groups * 4 - 1];
        const char16_t beforeLast = text[groups * 4 - 2];
        if (last == u'=')
            out.pop_back();
        if (last == u'=' && beforeLast == u'=')
            out.pop_back();
    }
    return out;
}

std::string Decode(std::u16string_view text) {
    TMemoryStream stream;
    TIdDecoderMIME().DecodeStream(text, stream);
    return std::string(reinterpret_cast<const char *>(stream.Memory()), stream.Size());
}

std::string DecodeUtf8(std::string_view text) {
    TMemoryStream stream;
    TIdDecoderMIME().DecodeStream(text, stream);
    return std::string(reinterpret_cast<const char *>(stream.Memory()), stream.Size());
}

struct DecodeCase {
    const char *name;
    std::u16string text;
    std::string bytes;
};
void PrintTo(const DecodeCase &c, std::ostream *os) {
    *os << c.name;
}

// The bytes that odd characters give follow from this decoder's choice that a
// character outside the alphabet adds zero bits.
const DecodeCase kCases[] = {
    {"RFC 4648 empty", u"", ""},
    {"RFC 4648 f", u"Zg==", "f"},
    {"RFC 4648 fo", u"Zm8=", "fo"},
    {"RFC 4648 foo", u"Zm9v", "foo"},
    {"RFC 4648 foob", u"Zm9vYg==", "foob"},
    {"RFC 4648 fooba", u"Zm9vYmE=", "fooba"},
    {"RFC 4648 foobar", u"Zm9vYmFy", "foobar"},
    {"all bits set", u"////", "\xFF\xFF\xFF"},
    {"plus and slash", u"+/+/", "\xFB\xFF\xBF"},
    {"six characters without fill lose the last two", u"Zm9vYg", "foo"},
    {"seven characters without fill lose the last three", u"Zm9vYmE", "foo"},
    {"fewer than four characters give nothing", u"Zm9", ""},
    {"a lone fill gives nothing", u"=", ""},
    {"three fills and one letter drop two bytes", u"Z===", "d"},
    {"fill before a letter is not fill", u"Zg=A", std::string("f\0\0", 3)},
    {"fill in the third place alone drops nothing", u"Zm=v", std::string("f\x60/", 3)},
    {"fill at the end of the middle group is kept", u"Zg==Zm8=", std::string("f\0\0fo", 5)},
    {"four fills leave one zero byte", u"====", std::string("\0", 1)},
    {"line break takes its place in the group", u"Zm9v\r\nYmFy", std::string("foo\x00\x06\x26", 6)},
    {"blank takes its place in the group", u"Zm 9v", std::string("f\x60=", 3)},
    {"URL-safe characters add zero bits", u"-_-_", std::string("\0\0\0", 3)},
    {"data URL prefix is decoded too", u"data:,Zg==", std::string("u\xAB\x5A\x00\x06\x60", 6)},
    {"character above ASCII adds zero bits", u"Zm9\u00E9", std::string("f\x6F\x40", 3)},
    {"surrogate pair counts as two characters", u"Zm\U0001F600", std::string("f\x60\x00", 3)},
    {"fill after a surrogate pair", u"Z\U0001F600=", std::string("\x64\x00", 2)},
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, GivesTheBytesOfTheRulesFromUtf16AndUtf8) {
    const DecodeCase &c = GetParam();
    EXPECT_EQ(Decode(c.text), c.bytes);
    EXPECT_EQ(ReferenceDecode(c.text), c.bytes);
    EXPECT_EQ(DecodeUtf8(Utf16ToUtf8(c.text)), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTable, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

TEST(MimeDecoder, LineBreaksGiveOtherBytesThanTheTextWithout) {
    const std::u16string plain = u"Zm9vYmFyYmF6cXV4";
    const std::u16string wrapped = u"Zm9vYmFy\r\nYmF6cXV4";
    EXPECT_EQ(Decode(plain), "foobarbazqux");
    EXPECT_NE(Decode(wrapped), Decode(plain));
    EXPECT_EQ(Decode(wrapped).size(), 12u); // 18 characters: four groups
}

TEST(MimeDecoder, WritesAtThePositionAndMovesPast) {
    TMemoryStream stream;
    stream.Write("0123456789", 10);
    stream.SetPosition(2);
    TIdDecoderMIME().DecodeStream(std::string_view("Zm9v"), stream);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(stream.Memory()), stream.Size()), "01foo56789");
    EXPECT_EQ(stream.Position(), 5u);
    TIdDecoderMIME().DecodeStream(u"Zm9vYmFyYmF6", stream); // runs past the end: the stream grows
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(stream.Memory()), stream.Size()), "01foofoobarbaz");
    EXPECT_EQ(stream.Position(), 14u);
}

struct OverwriteCase {
    const char *name;
    std::string before; // the stream's bytes; decoding starts at position 2
    std::u16string text;
    std::string after;
    std::size_t position;
};
void PrintTo(const OverwriteCase &c, std::ostream *os) {
    *os << c.name;
}

// The bytes that the fill takes away are never output, so the stream's own
// bytes there stay as they were.
const OverwriteCase kOverwrites[] = {
    {"one fill inside the stream", "0123456789", u"Zm8=", "01fo456789", 4},
    {"two fills inside the stream", "0123456789", u"Zg==", "01f3456789", 3},
    {"two fills across the end", "0123", u"Zg==", "01f3", 3},
    {"one fill across the end", "0123", u"Zm8=", "01fo", 4},
    {"fill after a character above ASCII", "0123456789", u"Zé==", "01d3456789", 3},
};

class DecodeOverStream : public ::testing::TestWithParam<OverwriteCase> {};

TEST_P(DecodeOverStream, KeepsTheStreamsBytesBehindTheOutput) {
    const OverwriteCase &c = GetParam();
    for (const bool fromUtf8 : {false, true}) {
        TMemoryStream stream;
        stream.Write(c.before.data(), c.before.size());
        stream.SetPosition(2);
        if (fromUtf8)
            TIdDecoderMIME().DecodeStream(std::string_view(Utf16ToUtf8(c.text)), stream);
        else
            TIdDecoderMIME().DecodeStream(c.text, stream);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(stream.Memory()), stream.Size()), c.after)
            << (fromUtf8 ? "from UTF-8" : "from UTF-16");
        EXPECT_EQ(stream.Position(), c.position);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeOverStream, ::testing::ValuesIn(kOverwrites), [](const auto &info) {
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

TEST(Base64Groups, SymbolValuesFollowTheStandardAlphabet) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int symbol = 0; symbol < 256; ++symbol) {
        const auto at = alphabet.find(static_cast<char>(symbol));
        const int expected = at == std::string::npos ? 0 : static_cast<int>(at);
        EXPECT_EQ(base64::SymbolValue(static_cast<std::uint8_t>(symbol)), expected) << "symbol " << symbol;
    }
}

class Base64Kernel : public ::testing::TestWithParam<base64::TKernel> {
protected:
    void SetUp() override {
        if (!base64::Supported(GetParam()))
            GTEST_SKIP() << "this processor lacks the instruction set";
    }
    static std::vector<std::uint8_t> Run(base64::TKernel kernel, const std::vector<std::uint8_t> &symbols,
                                         bool *ascii = nullptr) {
        std::vector<std::uint8_t> out(symbols.size() / 4 * 3);
        const bool wasAscii = base64::DecodeGroups(kernel, symbols.data(), symbols.size() / 4, out.data());
        if (ascii)
            *ascii = wasAscii;
        return out;
    }
};

TEST_P(Base64Kernel, EveryByteValueInEveryPlaceDecodesAsTheScalarFormAndIsToldApartFromAscii) {
    // 96 symbols cover whole vector steps and the tail after them.
    for (int value = 0; value < 256; ++value) {
        for (std::size_t place = 0; place < 96; ++place) {
            std::vector<std::uint8_t> symbols(96, 'Q');
            symbols[place] = static_cast<std::uint8_t>(value);
            bool ascii = false;
            ASSERT_EQ(Run(GetParam(), symbols, &ascii), Run(base64::TKernel::Scalar, symbols))
                << "byte " << value << " at " << place;
            ASSERT_EQ(ascii, value < 0x80) << "byte " << value << " at " << place;
        }
    }
}

TEST_P(Base64Kernel, RandomTextOfEveryLengthDecodesAsTheScalarForm) {
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> anyByte(0, 255);
    for (std::size_t length = 0; length <= 400; length += 4) {
        std::vector<std::uint8_t> symbols(length);
        for (auto &s : symbols)
            s = static_cast<std::uint8_t>(anyByte(random));
        ASSERT_EQ(Run(GetParam(), symbols), Run(base64::TKernel::Scalar, symbols)) << "length " << length;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Base64Kernel,
                         ::testing::Values(base64::TKernel::Scalar, base64::TKernel::Ssse3, base64::TKernel::Avx2),
                         [](const auto &info) {
                             switch (info.param) {
                             case base64::TKernel::Ssse3:
                                 return std::string("Ssse3");
                             case base64::TKernel::Avx2:
                                 return std::string("Avx2");
                             default:
                                 return std::string("Scalar");
                             }
                         });

// Random texts mixing the alphabet with fill, line breaks, blanks and
// characters beyond ASCII, some outside the Basic Multilingual Plane.
std::u16string RandomText(std::mt19937 &random, std::size_t length) {
    static const std::u16string pool =
        u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/====\r\n -_:,\u00E9\u20AC";
    std::uniform_int_distribution<std::size_t> pick(0, pool.size());
    std::u16string text;
    while (text.size() < length) {
        const std::size_t i = pick(random);
        if (i == pool.size())
            text += u"\U0001F600";
        else
            text += pool[i];
    }
    return text;
}

TEST(MimeDecoder, RandomTextsDecodeAsTheRulesSay) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> length(0, 300);
    for (int round = 0; round < 2000; ++round) {
        const std::u16string text = RandomText(random, length(random));
        const std::string expected = ReferenceDecode(text);
        ASSERT_EQ(Decode(text), expected) << Utf16ToUtf8(text);
        ASSERT_EQ(DecodeUtf8(Utf16ToUtf8(text)), expected) << Utf16ToUtf8(text);
    }
}

TEST(MimeDecoder, LongAsciiTextDecodesAsTheRulesSay) {
    // Long enough for many vector steps and several blocks of the general form.
    std::mt19937 random(11);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (std::size_t length : {100003u, 100002u, 65536u}) {
        std::string text(length, 'A');
        for (auto &c : text)
            c = alphabet[pick(random)];
        text[text.size() - 1] = '=';
        const std::u16string wide(text.begin(), text.end());
        const std::string expected = ReferenceDecode(wide);
        EXPECT_EQ(DecodeUtf8(text), expected);
        EXPECT_EQ(Decode(wide), expected);
    }
}

TEST(MimeDecoder, TextBeyondAsciiAfterALongAsciiStretchDecodesAsTheRulesSay) {
    // ASCII is decoded in pieces straight from the bytes; the first character
    // beyond ASCII hands the rest to the general form, which must go on in
    // step and, when no whole group follows, leave the fill to the ASCII part.
    const std::u16string stretch = [] {
        std::u16string text;
        for (std::size_t i = 0; text.size() < 40000; ++i)
            text += u"Zm9vYmFy"[i % 8];
        return text;
    }();
    const std::u16string tails[] = {u"éZm9v", u"Zg==é", u"Zgé", u"😀Zg", u"==€=Zm8=", u"é"};
    for (std::size_t cut : {16384u, 16386u, 32768u, 40000u}) {
        for (const std::u16string &tail : tails) {
            std::u16string text = stretch.substr(0, cut);
            if (cut >= 2)
                text[cut - 1] = text[cut - 2] = u'='; // a fill that only the last group may use
            text += tail;
            const std::string expected = ReferenceDecode(text);
            ASSERT_EQ(DecodeUtf8(Utf16ToUtf8(text)), expected) << "cut " << cut << " tail " << Utf16ToUtf8(tail);
            ASSERT_EQ(Decode(text), expected);
        }
    }
}

} // namespace
} // namespace ostrel::platform
