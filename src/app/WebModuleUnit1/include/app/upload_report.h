#pragma once
// What the application tells the server of each upload, through the request
// that carried it (HSE_REQ_OSTREL_UPLOAD): stored, or why not. The upload
// methods themselves know no request; their callers in the web module do.

#include <exception>
#include <string>
#include <string_view>

namespace ostrel::web {
class TISAPIRequest;
}

namespace ostrel::app {

// Stored when `reply` is the upload method's success reply; else not, for
// the reason the reply gives.
void ReportUploadReply(web::TISAPIRequest &request, const std::u16string &reply);
// Nothing stored, for the reason `why` gives: a refusal's text, which may be
// a {"error":"…"} object (its message is the reason), or an error's message.
void ReportUploadFailure(web::TISAPIRequest &request, std::u16string_view why);
void ReportUploadFailure(web::TISAPIRequest &request, const std::exception &error);

} // namespace ostrel::app
