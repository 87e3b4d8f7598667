#include "app/image_store.h"
#include "app/ostrel_helper_methods.h"
#include "app/upload_session.h"

#include "platform/json/json_value.h"
#include "platform/mime/id_decoder_mime.h"
#include "platform/streams/memory_stream.h"

namespace ostrel::app {
namespace {

const platform::TJSONValue &Member(const platform::TJSONObject &object, std::u16string_view name) {
    const platform::TJSONValue *value = object.GetValue(name);
    if (!value)
        throw EMethodArgumentError(u"The JSON object has no member \"" + std::u16string(name) + u"\".");
    return *value;
}

} // namespace

std::u16string UpdateUploadImage(const platform::TJSONObject *object, std::u16string_view dllPath) {
    if (!object)
        throw EMethodArgumentError(u"updateUploadImage needs a JSON object.");
    const std::u16string sessionId = Member(*object, u"sessionid").Value();
    const std::u16string sessionPath = SessionPathOf(dllPath, sessionId);
    if (!SessionFolderPresent(sessionId, sessionPath))
        return InvalidSessionReply(sessionPath);

    // The image stays in the document's UTF-8 and is decoded from there.
    const platform::TJSONValue &image = Member(*object, u"image");
    const std::u16string imagePath = ImagePathIn(sessionPath, Member(*object, u"filename").Value());
    platform::TMemoryStream decoded;
    platform::TIdDecoderMIME decoder;
    decoder.DecodeStream(image.Utf8Value(), decoded);
    StoreImage(imagePath, decoded);
    return std::u16string(kSuccessReply);
}

} // namespace ostrel::app
