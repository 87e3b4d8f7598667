#include "app/ostrel_helper_methods.h"
#include "app/upload_session.h"
#include "directory_exists.h"

#include "platform/code_page.h"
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

std::u16string UpdateUploadImage(const platform::TJSONObject *jsonObj, std::u16string_view dllPath) {
    if (!jsonObj)
        throw EMethodArgumentError(u"updateUploadImage needs a JSON object.");
    const std::u16string SessionID = Member(*jsonObj, u"sessionid").Value();
    const std::u16string SessionPath = SessionPathOf(dllPath, SessionID);
    if (!IsPlainFolderName(SessionID) || !DirectoryExists(platform::Utf16ToUtf8(SessionPath)))
        return InvalidSessionReply(SessionPath);

    // The image stays in the document's UTF-8 and is decoded from there.
    const platform::TJSONValue &sText = Member(*jsonObj, u"image");
    const std::u16string FileName = LastNameComponent(Member(*jsonObj, u"filename").Value());
    platform::TMemoryStream MemStream;
    platform::TIdDecoderMIME IdDecoderMIME1;
    IdDecoderMIME1.DecodeStream(sText.Utf8Value(), MemStream);

    std::u16string filePath = SessionPath;
    filePath += kPathSeparator;
    filePath += FileName;
    MemStream.SaveToFile(platform::Utf16ToUtf8(filePath));
    return std::u16string(kSuccessReply);
}

} // namespace ostrel::app
