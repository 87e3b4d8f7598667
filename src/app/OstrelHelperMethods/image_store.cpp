#include "app/image_store.h"

#include "platform/code_page.h"
#include "platform/file_store.h"

namespace ostrel::app {

void StoreImage(const std::u16string &imagePath, const platform::TMemoryStream &image) {
    image.SaveToFile(platform::Utf16ToUtf8(imagePath), platform::UploadDurability());
}

void StoreImageMoved(const std::u16string &imagePath, const std::string &sourcePath) {
    platform::StoreFileMoved(platform::Utf16ToUtf8(imagePath), sourcePath, platform::UploadDurability());
}

} // namespace ostrel::app
