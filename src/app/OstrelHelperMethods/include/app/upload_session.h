#pragma once
// The pieces of an upload that work on text alone: where its session folder
// lies, which session ids name a folder, which name the file gets, and the
// reply for a session that is not there.

#include <string>
#include <string_view>

namespace ostrel::app {

// `dllPath` without any "\\?\", with every "OstrelHelper.dll" (letter case
// ignored) replaced by "MobileLog", the separator and `sessionId`.
std::u16string SessionPathOf(std::u16string_view dllPath, std::u16string_view sessionId);

// Not empty, not "." or "..", and without "\", "/", ":" or a zero character.
bool IsPlainFolderName(std::u16string_view sessionId);

// Whether the session's folder is there: its id is a plain folder name and a
// folder is at `sessionPath` (SessionPathOf the id).
bool SessionFolderPresent(std::u16string_view sessionId, std::u16string_view sessionPath);

// The text after the last "\", "/" or ":"; the whole name when it has none.
std::u16string LastNameComponent(std::u16string_view fileName);

// Where an image under `fileName` goes: directly in the session folder,
// under the name's last component.
std::u16string ImagePathIn(std::u16string_view sessionPath, std::u16string_view fileName);

// {"error":"Invalid sessionid.<session path>"} with the path escaped as JSON
// string content.
std::u16string InvalidSessionReply(std::u16string_view sessionPath);

inline constexpr char16_t kPathSeparator = u'/';
inline constexpr std::u16string_view kSuccessReply = u"{\"result\":\"success\"}";

} // namespace ostrel::app
