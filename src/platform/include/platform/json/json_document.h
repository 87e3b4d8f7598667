#pragma once
// A JSON text parsed in place: the document owns the text and the values,
// whose strings point into it.

#include "platform/json/json_value.h"
#include "platform/streams/text_buffer.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::platform {

// Why a text is not accepted, and where (a byte offset).
struct TJSONParseError {
    std::size_t Offset = 0;
    std::string Reason;
};

class TJSONDocument {
public:
    // Objects and arrays nest at most this deep.
    static constexpr std::size_t kMaxDepth = 512;
    static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

    // Parses `text` as one JSON value in UTF-8. Gives nothing when it is not
    // JSON text: a syntax error, anything after the value, nesting deeper than
    // kMaxDepth, or a string that is not well-formed UTF-8 once its escapes are
    // read (an escaped lone surrogate included); nor when its values would take
    // more than `maxValueBytes` of memory besides the text (each value is an
    // object of its own, many times the size of a short value's text). Numbers
    // keep their JSON text, so integers of any size survive.
    static std::optional<TJSONDocument> Parse(std::string text, TJSONParseError *error = nullptr,
                                              std::size_t maxValueBytes = kUnbounded);
    static std::optional<TJSONDocument> Parse(TTextBuffer text, TJSONParseError *error = nullptr,
                                              std::size_t maxValueBytes = kUnbounded);

    TJSONDocument(TJSONDocument &&) noexcept;
    TJSONDocument &operator=(TJSONDocument &&) noexcept;
    ~TJSONDocument();

    const TJSONValue &Root() const noexcept;

private:
    struct TData;
    explicit TJSONDocument(std::unique_ptr<TData> data) noexcept;
    // Parses the text that `data` owns, `size` bytes at `text` with a zero after them.
    static std::optional<TJSONDocument> ParseOwned(std::unique_ptr<TData> data, char *text, std::size_t size,
                                                   bool stringsAscii, std::size_t maxValueBytes,
                                                   TJSONParseError *error);
    std::unique_ptr<TData> data_;
};

} // namespace ostrel::platform
