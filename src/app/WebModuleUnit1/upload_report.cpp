/*
 * Reduces a reply, a refusal text or an exception to one ReportUpload call with a UTF-8 reason.
 */
#include "app/upload_report.h"

#include <app/upload_session.h>
#include <platform/code_page.h>
#include <platform/json/json_document.h>
#include <web/isapi_request.h>

namespace ostrel::app {
namespace {

// The message of a {"error":"…"} text, else the text itself, as UTF-8.
std::string ReasonOf(std::u16string_view why) {
    // Text that is no JSON, no object or has no "error" falls through whole: {"error":"Full"}
    // gives Full, and Disk full stays as it is.
    std::string text = platform::Utf16ToUtf8(why);
    if (const auto document = platform::TJSONDocument::Parse(text))
        if (const platform::TJSONObject *object = document->Root().AsObject())
            if (const platform::TJSONValue *error = object->GetValue("error"))
                return std::string(error->Utf8Value());
    return text;
}

} // namespace

void ReportUploadReply(web::TISAPIRequest &request, const std::u16string &reply) {
    // Only the exact success text counts as stored; a reply worded differently is reported as a
    // failure.
    if (reply == kSuccessReply)
        request.ReportUpload(true, {});
    else
        ReportUploadFailure(request, reply);
}

void ReportUploadFailure(web::TISAPIRequest &request, std::u16string_view why) {
    request.ReportUpload(false, ReasonOf(why));
}

void ReportUploadFailure(web::TISAPIRequest &request, const std::exception &error) {
    // platform::Exception gives its message as UTF-8 here.
    request.ReportUpload(false, error.what());
}

} // namespace ostrel::app
