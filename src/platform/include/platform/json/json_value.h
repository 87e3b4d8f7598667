#pragma once
// Parsed JSON values. Texts are kept as the UTF-8 of the parsed document
// (which they point into) and read as UTF-16 on request.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

class TJSONArray;
class TJSONNumber;
class TJSONObject;
class TJSONString;

enum class TJSONKind { Null, False, True, Number, String, Array, Object };

class TJSONValue {
public:
    TJSONValue(const TJSONValue &) = delete;
    TJSONValue &operator=(const TJSONValue &) = delete;
    virtual ~TJSONValue();

    TJSONKind Kind() const noexcept { return kind_; }
    bool IsNull() const noexcept { return kind_ == TJSONKind::Null; }

    // The value read as text: a string gives its text, a number its JSON
    // text (plain digits for a whole number as written), true, false and
    // null their words, an object or an array the empty text.
    std::u16string Value() const;
    // The same text as UTF-8, without a copy.
    std::string_view Utf8Value() const noexcept;

    // The value as its own kind, or null when it is of another kind.
    const TJSONObject *AsObject() const noexcept;
    const TJSONArray *AsArray() const noexcept;
    const TJSONString *AsString() const noexcept;
    const TJSONNumber *AsNumber() const noexcept;

protected:
    explicit TJSONValue(TJSONKind kind) noexcept : kind_(kind) {}

private:
    TJSONKind kind_;
};

// A value made of text: a string, or a number as it was written.
class TJSONText : public TJSONValue {
public:
    // A view of text that lives in the document, or an own copy.
    TJSONText(TJSONKind kind, std::string_view text, bool copy);
    std::string_view Utf8Text() const noexcept { return copied_ ? std::string_view(owned_) : text_; }

private:
    std::string owned_;
    std::string_view text_;
    bool copied_;
};

class TJSONString : public TJSONText {
public:
    TJSONString(std::string_view text, bool copy) : TJSONText(TJSONKind::String, text, copy) {}
};

class TJSONNumber : public TJSONText {
public:
    TJSONNumber(std::string_view text, bool copy) : TJSONText(TJSONKind::Number, text, copy) {}
    std::string_view JsonText() const noexcept { return Utf8Text(); }
};

class TJSONLiteral : public TJSONValue {
public:
    explicit TJSONLiteral(TJSONKind kind) noexcept : TJSONValue(kind) {}
};

class TJSONArray : public TJSONValue {
public:
    TJSONArray() noexcept : TJSONValue(TJSONKind::Array) {}
    std::size_t Count() const noexcept { return items_.size(); }
    const TJSONValue &Items(std::size_t index) const { return *items_.at(index); }
    void Add(std::unique_ptr<TJSONValue> item) { items_.push_back(std::move(item)); }

private:
    std::vector<std::unique_ptr<TJSONValue>> items_;
};

// One member of an object: its name and its value.
class TJSONPair {
public:
    TJSONPair(std::string_view name, bool copy, std::unique_ptr<TJSONValue> value);
    std::string_view Utf8Name() const noexcept { return copied_ ? std::string_view(owned_) : name_; }
    std::u16string Name() const;
    const TJSONValue &JsonValue() const noexcept { return *value_; }

private:
    // A copied name lives in owned_, which moves with the pair.
    std::string owned_;
    std::string_view name_;
    bool copied_;
    std::unique_ptr<TJSONValue> value_;
};

class TJSONObject : public TJSONValue {
public:
    TJSONObject() noexcept : TJSONValue(TJSONKind::Object) {}
    // Every member in document order, a name given twice included.
    std::size_t Count() const noexcept { return pairs_.size(); }
    const TJSONPair &Pairs(std::size_t index) const { return pairs_.at(index); }
    void Add(std::string_view name, bool copy, std::unique_ptr<TJSONValue> value) {
        pairs_.emplace_back(name, copy, std::move(value));
    }

    // The value of the first member with exactly this name (letter case
    // counts), or null when there is none.
    const TJSONValue *GetValue(std::u16string_view name) const;
    const TJSONValue *GetValue(std::string_view utf8Name) const noexcept;

private:
    std::vector<TJSONPair> pairs_;
};

} // namespace ostrel::platform
