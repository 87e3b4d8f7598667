#pragma once
// The error classes raised by the platform stand-ins. Every error carries a
// UTF-16 message and reports its class name, which error pages show.

#include <exception>
#include <string>
#include <string_view>

namespace ostrel::platform {

class Exception : public std::exception {
public:
    explicit Exception(std::u16string message);
    const std::u16string &Message() const noexcept { return message_; }
    virtual std::u16string_view ClassName() const noexcept { return u"Exception"; }
    const char *what() const noexcept override { return utf8_.c_str(); } // the message as UTF-8

private:
    std::u16string message_;
    std::string utf8_;
};

// Name and Base are class names, which parentheses would not leave as such.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define OSTREL_DECLARE_ERROR(Name, Base)                                                                               \
    class Name : public Base {                                                                                         \
        using Inherited = Base; /* lets Base be a qualified name */                                                    \
                                                                                                                       \
    public:                                                                                                            \
        using Inherited::Inherited;                                                                                    \
        std::u16string_view ClassName() const noexcept override { return u## #Name; }                                  \
    }
// NOLINTEND(bugprone-macro-parentheses)

OSTREL_DECLARE_ERROR(EConvertError, Exception);
OSTREL_DECLARE_ERROR(EOSError, Exception);
OSTREL_DECLARE_ERROR(EStreamError, Exception);
OSTREL_DECLARE_ERROR(EFOpenError, EStreamError);   // "Cannot open file "%s". %s"
OSTREL_DECLARE_ERROR(EFCreateError, EStreamError); // "Cannot create file "%s". %s"
OSTREL_DECLARE_ERROR(EWriteError, EStreamError);   // "Stream write error"

// The system's text for an errno value, as strerror words it, but safe on
// any thread.
std::string SystemErrorText(int error);

// "Cannot open file "%s". %s" and "Cannot create file "%s". %s" with the
// path and the system's text put in whole, whatever they hold.
EFOpenError CannotOpenFile(std::string_view path, std::string_view reason);
EFCreateError CannotCreateFile(std::string_view path, std::string_view reason);

} // namespace ostrel::platform
