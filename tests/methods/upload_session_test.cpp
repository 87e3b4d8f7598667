#include "app/upload_session.h"

#include <gtest/gtest.h>

namespace ostrel::app {
namespace {

struct SessionPathCase {
    std::u16string dllPath;
    std::u16string sessionId;
    std::u16string sessionPath;
};

const SessionPathCase kSessionPaths[] = {
    {u"/srv/web/OstrelHelper.dll", u"42", u"/srv/web/MobileLog/42"},
    {u"\\\\?\\/srv/web/OstrelHelper.dll", u"42", u"/srv/web/MobileLog/42"},
    {u"/srv/web/ostrelhelper.DLL", u"42", u"/srv/web/MobileLog/42"},
    // Every occurrence, left to right; the inserted text is not searched again.
    {u"/a/OstrelHelper.dll/OstrelHelper.dll", u"7", u"/a/MobileLog/7/MobileLog/7"},
    {u"/a/x.dll", u"OstrelHelper.dll", u"/a/x.dll"},
    {u"/a/OstrelHelper.dll", u"OstrelHelper.dll", u"/a/MobileLog/OstrelHelper.dll"},
    {u"/a/\\\\?\\b\\\\?\\OstrelHelper.dll", u"1", u"/a/bMobileLog/1"},
    {u"/srv/web/libother.so", u"42", u"/srv/web/libother.so"},
    {u"/srv/web/OstrelHelper.dll", u"", u"/srv/web/MobileLog/"},
};

TEST(SessionPath, ReplacesTheLibraryNameByTheSessionFolder) {
    for (const SessionPathCase &c : kSessionPaths)
        EXPECT_EQ(SessionPathOf(c.dllPath, c.sessionId), c.sessionPath);
}

TEST(SessionPath, PlainFolderNames) {
    for (std::u16string_view id : {u"42", u"a b", u"...", u".hidden", u"\u00e9", u"a\tb"})
        EXPECT_TRUE(IsPlainFolderName(id)) << std::string(id.begin(), id.end());
    for (std::u16string_view id : {u"", u".", u"..", u"a/b", u"a\\b", u"c:", u"/", u"\\"})
        EXPECT_FALSE(IsPlainFolderName(id)) << std::string(id.begin(), id.end());
    EXPECT_FALSE(IsPlainFolderName(std::u16string_view(u"..\0", 3)));
}

TEST(SessionPath, FileNamesKeepTheirLastComponent) {
    const std::pair<std::u16string_view, std::u16string_view> cases[] = {
        {u"picture.png", u"picture.png"},
        {u"sub\\picture.png", u"picture.png"},
        {u"../picture.png", u"picture.png"},
        {u"C:picture.png", u"picture.png"},
        {u"C:\\a/b\\c.png", u"c.png"},
        {u"dir/", u""},
        {u"", u""},
        {u"..", u".."},
    };
    for (const auto &[name, last] : cases)
        EXPECT_EQ(LastNameComponent(name), last);
}

TEST(SessionPath, TheInvalidSessionReplyEscapesThePath) {
    const std::pair<std::u16string_view, std::u16string_view> cases[] = {
        {u"C:\\web\\MobileLog\\42", u"{\"error\":\"Invalid sessionid.C:\\\\web\\\\MobileLog\\\\42\"}"},
        {u"/srv/MobileLog/42", u"{\"error\":\"Invalid sessionid./srv/MobileLog/42\"}"},
        {u"/a\"b", u"{\"error\":\"Invalid sessionid./a\\\"b\"}"},
        {u"\b\f\n\r\t\x01\x1f", u"{\"error\":\"Invalid sessionid.\\b\\f\\n\\r\\t\\u0001\\u001F\"}"},
        {std::u16string_view(u"\0", 1), u"{\"error\":\"Invalid sessionid.\\u0000\"}"},
        {u"\u00e9\x7f", u"{\"error\":\"Invalid sessionid.\u00e9\x7f\"}"},
    };
    for (const auto &[path, reply] : cases)
        EXPECT_EQ(InvalidSessionReply(path), reply);
}

} // namespace
} // namespace ostrel::app
