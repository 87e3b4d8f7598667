#pragma once
// An image that arrives in pieces (a resumable upload) is held to
// UploadImage's rules: its session id names a folder below MobileLog beside
// the library, its file name is cut after its last "\", "/" or ":", and
// once whole it is stored as UploadImage stores an image. The session id and
// the file name come with the upload, before any of its bytes.

#include <string>
#include <string_view>

namespace ostrel::app {

enum class TResumableUploadOutcome {
    Accepted,
    NoSessionId,
    NoFileName,
    InvalidSession, // Reply: the invalid-session reply of UploadImage
    CannotCreate,   // Reply: "Cannot create file "%s". %s", as UploadImage would fail
};

struct TResumableUploadCheck {
    TResumableUploadOutcome Outcome = TResumableUploadOutcome::Accepted;
    std::u16string Reply;
};

// Before the first byte: whether the upload could be stored. A null id or
// name is one the upload does not carry.
TResumableUploadCheck CheckResumableUpload(std::u16string_view dllPath, const std::u16string *sessionId,
                                           const std::u16string *fileName);

// Once all its bytes are in `dataPath`: checks again (the session folder may
// have gone meanwhile) and stores them, the file itself taking the image's
// name where it can. Raises as UploadImage's store does, and EFOpenError when
// `dataPath` cannot be opened.
TResumableUploadCheck StoreResumableUpload(std::u16string_view dllPath, const std::u16string &sessionId,
                                           const std::u16string &fileName, const std::string &dataPath);

} // namespace ostrel::app
