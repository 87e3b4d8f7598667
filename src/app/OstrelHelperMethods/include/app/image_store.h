#pragma once
// Where an uploaded image's bytes are written: the one store of every kind
// of upload, so that all replace a file in the same way, flushed as the host
// says (platform::UploadDurability).

#include "platform/streams/memory_stream.h"

#include <string>

namespace ostrel::app {

// Replaces the file at `imagePath` with the image, whole (see
// platform::StoreFile). Raises EFCreateError "Cannot create file "%s". %s"
// or EWriteError "Stream write error"; an earlier file stays.
void StoreImage(const std::u16string &imagePath, const platform::TMemoryStream &image);
// The same with the image's bytes in the file at `sourcePath`, which takes
// the name itself where it can (platform::StoreFileMoved).
void StoreImageMoved(const std::u16string &imagePath, const std::string &sourcePath);

} // namespace ostrel::app
