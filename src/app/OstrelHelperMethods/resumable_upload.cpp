#include "app/resumable_upload.h"

#include "app/image_store.h"
#include "app/upload_session.h"

#include "platform/code_page.h"
#include "platform/errors.h"
#include "platform/file_store.h"

#include <cerrno>

namespace ostrel::app {

TResumableUploadCheck CheckResumableUpload(std::u16string_view dllPath, const std::u16string *sessionId,
                                           const std::u16string *fileName) {
    if (!sessionId)
        return {TResumableUploadOutcome::NoSessionId, {}};
    const std::u16string sessionPath = SessionPathOf(dllPath, *sessionId);
    if (!SessionFolderPresent(*sessionId, sessionPath))
        return {TResumableUploadOutcome::InvalidSession, InvalidSessionReply(sessionPath)};
    if (!fileName)
        return {TResumableUploadOutcome::NoFileName, {}};
    // The store would find a folder under an empty name, "." or "..", and
    // refuses the names of its own temporaries.
    const std::u16string name = LastNameComponent(*fileName);
    const bool folder = !IsPlainFolderName(name);
    if (folder || platform::IsReservedFileName(platform::Utf16ToUtf8(name))) {
        const platform::EFCreateError error =
            platform::CannotCreateFile(platform::Utf16ToUtf8(ImagePathIn(sessionPath, *fileName)),
                                       platform::SystemErrorText(folder ? EISDIR : EINVAL));
        return {TResumableUploadOutcome::CannotCreate, error.Message()};
    }
    return {};
}

TResumableUploadCheck StoreResumableUpload(std::u16string_view dllPath, const std::u16string &sessionId,
                                           const std::u16string &fileName, const std::string &dataPath) {
    TResumableUploadCheck check = CheckResumableUpload(dllPath, &sessionId, &fileName);
    if (check.Outcome != TResumableUploadOutcome::Accepted)
        return check;
    StoreImageMoved(ImagePathIn(SessionPathOf(dllPath, sessionId), fileName), dataPath);
    return check;
}

} // namespace ostrel::app
