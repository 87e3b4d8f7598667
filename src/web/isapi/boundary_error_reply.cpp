#include "boundary_error_reply.h"

#include "web/inert_reply.h"
#include "web/web_module.h"

#include <platform/code_page.h>
#include <platform/errors.h>

namespace ostrel::web {

TErrorDescription DescribeError(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const platform::Exception &e) {
        return {std::u16string(e.ClassName()), e.Message()};
    } catch (const std::exception &e) {
        return {u"Exception", platform::Utf8ToUtf16(e.what())};
    } catch (...) {
        return {u"Exception", u""};
    }
}

namespace {

// A line break in the status text would end it early and put the rest of the
// message among the headers.
std::u16string OneLine(std::u16string_view text) {
    std::u16string line(text);
    for (char16_t &c : line)
        if (c == u'\r' || c == u'\n')
            c = u' ';
    return line;
}

void WriteAll(EXTENSION_CONTROL_BLOCK &ecb, std::string &bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        DWORD size = static_cast<DWORD>(bytes.size() - written);
        if (!ecb.WriteClient(ecb.ConnID, bytes.data() + written, &size, 0) || size == 0)
            return;
        written += size;
    }
}

} // namespace

void SendBoundaryErrorReply(EXTENSION_CONTROL_BLOCK &ecb, const TErrorDescription &error) {
    std::string status = platform::Utf16ToAnsi(u"500 " + OneLine(error.message));
    // The page shows error text; escaped so that it stays text.
    std::string body = platform::Utf16ToAnsi(u"<html><title>Internal Server Error 500</title>\r\n"
                                             u"<h1>Internal Server Error 500</h1><hr>\r\n"
                                             u"Exception: " +
                                             HtmlEscape(error.className) +
                                             u"<br>\r\n"
                                             u"Message: " +
                                             HtmlEscape(error.message) + u"<br></html>\r\n");
    std::string headers = "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    headers += kInertHeaderLines;
    headers += "\r\n";

    ecb.dwHttpStatusCode = 500;
    DWORD statusSize = static_cast<DWORD>(status.size() + 1);
    ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status.data(), &statusSize,
                              reinterpret_cast<DWORD *>(headers.data()));
    WriteAll(ecb, body);
}

} // namespace ostrel::web
