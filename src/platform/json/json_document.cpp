#include "platform/json/json_document.h"

#include "platform/json/utf8_scan.h"
#include "rapidjson_private.h"

#include <cstring>
#include <limits>
#include <new>

namespace ostrel::platform {
namespace rj = ostrel_rapidjson;

namespace {

// The parser's working stack, through the program's own allocator.
class TReaderAllocator {
public:
    [[maybe_unused]] static const bool kNeedFree = true;
    void *Malloc(std::size_t size) { return size ? ::operator new(size) : nullptr; }
    void *Realloc(void *original, std::size_t originalSize, std::size_t newSize) {
        if (newSize == 0) {
            ::operator delete(original);
            return nullptr;
        }
        void *grown = ::operator new(newSize);
        if (original) {
            std::memcpy(grown, original, originalSize < newSize ? originalSize : newSize);
            ::operator delete(original);
        }
        return grown;
    }
    static void Free(void *p) { ::operator delete(p); }
};

// Builds the values from the parser's events, keeping nesting bounded and
// every string well-formed.
class TTreeBuilder {
public:
    using Ch = char;

    // A text of ASCII without escapes holds only well-formed strings.
    TTreeBuilder(bool stringsAscii, std::size_t maxValueBytes)
        : stringsAscii_(stringsAscii), maxValueBytes_(maxValueBytes) {}

    bool Null() { return Charge<TJSONLiteral>() && Put(std::make_unique<TJSONLiteral>(TJSONKind::Null)); }
    bool Bool(bool value) {
        return Charge<TJSONLiteral>() &&
               Put(std::make_unique<TJSONLiteral>(value ? TJSONKind::True : TJSONKind::False));
    }
    // Numbers arrive as their text only (numbers-as-strings parsing).
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const Ch *text, rj::SizeType length, bool copy) {
        return Charge<TJSONNumber>(copy ? length : 0) &&
               Put(std::make_unique<TJSONNumber>(std::string_view(text, length), copy));
    }
    bool String(const Ch *text, rj::SizeType length, bool copy) {
        const std::string_view view(text, length);
        if (!WellFormed(view) || !Charge<TJSONString>(copy ? length : 0))
            return false;
        return Put(std::make_unique<TJSONString>(view, copy));
    }
    bool Key(const Ch *text, rj::SizeType length, bool copy) {
        const std::string_view view(text, length);
        if (!WellFormed(view))
            return false;
        key_ = view;
        keyCopied_ = copy;
        if (copy) {
            ownedKey_.assign(view);
            key_ = ownedKey_;
        }
        return true;
    }
    bool StartObject() { return Charge<TJSONObject>() && Open(std::make_unique<TJSONObject>()); }
    bool EndObject(rj::SizeType) { return Close(); }
    bool StartArray() { return Charge<TJSONArray>() && Open(std::make_unique<TJSONArray>()); }
    bool EndArray(rj::SizeType) { return Close(); }

    std::unique_ptr<TJSONValue> TakeRoot() { return std::move(root_); }
    const char *Refusal() const { return refusal_; }

private:
    // Counts what a value of type T takes: the object, the allocator's own
    // share of its block, its place in the container (whose storage may be
    // twice what it holds, and while it grows the old storage too) and a
    // copied text. False beyond the bound.
    template <class T>
    bool Charge(std::size_t copied = 0) {
        constexpr std::size_t kBlock = 16;
        std::size_t place = 0;
        if (!open_.empty())
            place = 3 * (open_.back()->Kind() == TJSONKind::Array ? sizeof(std::unique_ptr<TJSONValue>)
                                                                  : sizeof(TJSONPair));
        valueBytes_ += sizeof(T) + kBlock + place + copied;
        if (valueBytes_ <= maxValueBytes_)
            return true;
        refusal_ = "The values need too much memory.";
        return false;
    }

    bool WellFormed(std::string_view text) {
        if (stringsAscii_ || IsAscii(text) || IsValidUtf8(text))
            return true;
        refusal_ = "String is not well-formed UTF-8.";
        return false;
    }

    bool Open(std::unique_ptr<TJSONValue> container) {
        if (open_.size() == TJSONDocument::kMaxDepth) {
            refusal_ = "Objects and arrays nest too deeply.";
            return false;
        }
        TJSONValue *raw = container.get();
        if (!Put(std::move(container)))
            return false;
        open_.push_back(raw);
        return true;
    }
    bool Close() {
        open_.pop_back();
        return true;
    }
    bool Put(std::unique_ptr<TJSONValue> value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return true;
        }
        TJSONValue *parent = open_.back();
        if (parent->Kind() == TJSONKind::Array) {
            static_cast<TJSONArray *>(parent)->Add(std::move(value));
        } else {
            // A name copied by the parser is copied again by the pair.
            static_cast<TJSONObject *>(parent)->Add(key_, keyCopied_, std::move(value));
        }
        return true;
    }

    std::unique_ptr<TJSONValue> root_;
    std::vector<TJSONValue *> open_; // the containers being filled, not owned
    std::string_view key_;
    std::string ownedKey_;
    bool keyCopied_ = false;
    const char *refusal_ = nullptr;
    const bool stringsAscii_;
    const std::size_t maxValueBytes_;
    std::size_t valueBytes_ = 0;
};

// In-place parsing writes the unescaped strings over the text; numbers stay
// text; the iterative parser keeps deep nesting off the call stack.
constexpr unsigned kParseFlags = rj::kParseInsituFlag | rj::kParseNumbersAsStringsFlag | rj::kParseIterativeFlag;

bool Fail(TJSONParseError *error, std::size_t offset, std::string reason) {
    if (error)
        *error = {offset, std::move(reason)};
    return false;
}

} // namespace

struct TJSONDocument::TData {
    // The parsed text, which the strings point into: the one it came in.
    std::string stringText;
    TTextBuffer bufferText;
    std::unique_ptr<TJSONValue> root;
};

std::optional<TJSONDocument> TJSONDocument::Parse(std::string text, TJSONParseError *error, std::size_t maxValueBytes) {
    auto data = std::make_unique<TData>();
    data->stringText = std::move(text);
    // The parser's aligned reads may pass the zero byte within its 16-byte block.
    data->stringText.reserve(data->stringText.size() + TTextBuffer::kReadPadding);
    char *at = data->stringText.data();
    const std::size_t size = data->stringText.size();
    return ParseOwned(std::move(data), at, size, false, maxValueBytes, error);
}

std::optional<TJSONDocument> TJSONDocument::Parse(TTextBuffer text, TJSONParseError *error, std::size_t maxValueBytes) {
    auto data = std::make_unique<TData>();
    data->bufferText = std::move(text);
    char *at = data->bufferText.Data();
    const std::size_t size = data->bufferText.Size();
    const TTextTraits traits = data->bufferText.Traits();
    return ParseOwned(std::move(data), at, size, traits.ascii && !traits.backslash, maxValueBytes, error);
}

std::optional<TJSONDocument> TJSONDocument::ParseOwned(std::unique_ptr<TData> data, char *text, std::size_t size,
                                                       bool stringsAscii, std::size_t maxValueBytes,
                                                       TJSONParseError *error) {
    // String lengths are 32-bit inside the parser.
    if (size >= std::numeric_limits<rj::SizeType>::max()) {
        Fail(error, 0, "Text is too large.");
        return std::nullopt;
    }
    // The parser stops at a zero byte; the one after the text is one.
    rj::InsituStringStream stream(text);
    rj::GenericReader<rj::UTF8<>, rj::UTF8<>, TReaderAllocator> reader;
    TTreeBuilder builder(stringsAscii, maxValueBytes);
    const rj::ParseResult result = reader.Parse<kParseFlags>(stream, builder);
    if (result.IsError()) {
        const char *reason = builder.Refusal() ? builder.Refusal() : rj::GetParseError_En(result.Code());
        Fail(error, result.Offset(), reason);
        return std::nullopt;
    }
    // A zero byte inside the text ended the parse early.
    if (stream.Tell() != size) {
        Fail(error, stream.Tell(), "The document root must not be followed by other values.");
        return std::nullopt;
    }
    data->root = builder.TakeRoot();
    return TJSONDocument(std::move(data));
}

TJSONDocument::TJSONDocument(std::unique_ptr<TData> data) noexcept : data_(std::move(data)) {}
TJSONDocument::TJSONDocument(TJSONDocument &&) noexcept = default;
TJSONDocument &TJSONDocument::operator=(TJSONDocument &&) noexcept = default;
TJSONDocument::~TJSONDocument() = default;

const TJSONValue &TJSONDocument::Root() const noexcept {
    return *data_->root;
}

} // namespace ostrel::platform
