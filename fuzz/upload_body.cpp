// A REST body as JSON: parsed, its "_parameters" array read as call
// arguments, and the upload's member look-ups with the image decoded from
// Base64 as updateUploadImage does, without the files.

#include "fuzz_input.h"

#include <app/upload_session.h>
#include <platform/errors.h>
#include <platform/json/json_value.h>
#include <platform/mime/id_decoder_mime.h>
#include <platform/streams/memory_stream.h>
#include <rest/protocol/rest_body_json.h>

namespace {

std::u16string MemberText(const ostrel::platform::TJSONObject &object, std::u16string_view name) {
    const ostrel::platform::TJSONValue *value = object.GetValue(name);
    return value ? value->Value() : std::u16string();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace ostrel;
    try {
        const rest::TDSRequestBody body{platform::TTextBuffer(fuzz::Bytes(data, size))};
        rest::JsonArgumentText(body.Value());
        if (const auto parameters = body.ParametersArray())
            for (const platform::TJSONValue *parameter : *parameters)
                rest::JsonArgumentText(*parameter);
        const platform::TJSONObject *upload = body.Value().AsObject();
        if (!upload)
            return 0;
        const std::u16string sessionId = MemberText(*upload, u"sessionid");
        app::InvalidSessionReply(app::SessionPathOf(u"/site/OstrelHelper.dll", sessionId));
        app::IsPlainFolderName(sessionId);
        app::LastNameComponent(MemberText(*upload, u"filename"));
        if (const platform::TJSONValue *image = upload->GetValue(u"image")) {
            platform::TMemoryStream decoded;
            platform::TIdDecoderMIME().DecodeStream(image->Utf8Value(), decoded);
        }
    } catch (const platform::Exception &) {
        // Not JSON, or not an upload: the usual error reply.
    }
    return 0;
}
