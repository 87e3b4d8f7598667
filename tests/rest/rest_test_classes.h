/*
 * Supplies a TDSPersistentClass whose factory makes sample objects, so tests can call methods and
 * then see which instances were made, which still live and what kinds of argument arrived. The
 * class description and Invoke go together: a method needs both an entry in the list and a branch
 * that compares its name. All instances share one TInstanceRecord, owned by the test.
 */
#pragma once
// A published class for the REST layer's tests: text methods shaped like the
// application's, and a record of every instance created and destroyed.

#include <rest/protocol/rest_errors.h>
#include <rest/server/ds_server_object.h>

#include <platform/json/json_value.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace ostrel::rest::testing {

// Must outlive the class made from it and every instance, as both keep a reference to it.
// Instances take Lock for each change, so a test that reads while instances may still be in use on
// other threads has to take it too.
struct TInstanceRecord {
    std::mutex Lock;
    int Serial = 0;
    std::vector<int> Created; // serials in order of creation
    std::set<int> Alive;
    std::vector<std::vector<TDSArgument::Kind>> ArgumentKinds; // per call
};

namespace detail {

// An argument of another kind reads as empty text, not as an error.
inline std::u16string TextOf(const TDSArgument &argument) {
    return argument.ArgumentKind == TDSArgument::Kind::Text ? argument.Text : u"";
}

class TSampleObject final : public TDSServerObject {
public:
    explicit TSampleObject(TInstanceRecord &record) : record_(record) {
        std::lock_guard lock(record_.Lock);
        // Serials start at 1 and are not reused; Created keeps them after destruction, while Alive
        // drops them.
        serial_ = ++record_.Serial;
        record_.Created.push_back(serial_);
        record_.Alive.insert(serial_);
    }
    ~TSampleObject() override {
        std::lock_guard lock(record_.Lock);
        record_.Alive.erase(serial_);
    }

    TDSMethodResult Invoke(const TDSMethodInfo &method, const std::vector<TDSArgument> &arguments) override {
        {
            // The lock covers only the record and is released before the method's own work. The
            // kinds are noted first, so a call that throws is recorded as well.
            std::lock_guard lock(record_.Lock);
            std::vector<TDSArgument::Kind> kinds;
            for (const TDSArgument &a : arguments)
                kinds.push_back(a.ArgumentKind);
            record_.ArgumentKinds.push_back(std::move(kinds));
        }
        const std::u16string &name = method.Name;
        // Names are compared in their exact letter case. With too few arguments, at() throws
        // std::out_of_range.
        if (name == u"EchoString")
            return TextOf(arguments.at(0));
        if (name == u"ReverseString") {
            std::u16string text = TextOf(arguments.at(0));
            std::reverse(text.begin(), text.end());
            return text;
        }
        if (name == u"Concat")
            return TextOf(arguments.at(0)) + u"|" + TextOf(arguments.at(1));
        if (name == u"Fail")
            throw EDSRESTException(TextOf(arguments.at(0)));
        if (name == u"NoArgs")
            return std::u16string(u"none");
        if (name == u"updateUploadImage") {
            const TDSArgument &json = arguments.at(0);
            // The kind is tested before Json is dereferenced. A JSON value that is not an object,
            // such as an array, is refused too.
            if (json.ArgumentKind != TDSArgument::Kind::Json || !json.Json->AsObject())
                throw EDSRESTException(u"No JSON object");
            // The result is JSON text held in a string, not a JSON object.
            return std::u16string(u"{\"result\":\"success\"}");
        }
        throw EDSRESTException(u"unexpected method " + name);
    }

private:
    TInstanceRecord &record_;
    int serial_ = 0;
};

// Lists the inputs in order and then ReturnValue, so Concat has three parameters and NoArgs has
// one. All inputs share one type name.
inline TDSMethodInfo TextMethod(std::u16string name, std::vector<std::u16string> inputs,
                                std::u16string inputType = u"string") {
    TDSMethodInfo method{std::move(name), {}};
    for (auto &input : inputs)
        method.Parameters.push_back({std::move(input), TDSParameterDirection::Input, inputType});
    method.Parameters.push_back({u"ReturnValue", TDSParameterDirection::ReturnValue, u"string"});
    return method;
}

} // namespace detail

// Methods: EchoString(Value), ReverseString(Value), updateUploadImage(jsonObj),
// Concat(A, B), Fail(Value) which raises Value as its message, and NoArgs().
inline TDSPersistentClass SampleClass(TInstanceRecord &record, std::u16string name = u"TOstrelHelper") {
    using detail::TextMethod;
    TDSPersistentClass c;
    c.ClassInfo.Name = std::move(name);
    c.ClassInfo.Methods = {TextMethod(u"EchoString", {u"Value"}),
                           TextMethod(u"ReverseString", {u"Value"}),
                           TextMethod(u"updateUploadImage", {u"jsonObj"}, u"TJSONObject"),
                           TextMethod(u"Concat", {u"A", u"B"}),
                           TextMethod(u"Fail", {u"Value"}),
                           TextMethod(u"NoArgs", {})};
    // The record is captured by reference, and each call makes a new object.
    c.CreateInstance = [&record] { return std::make_unique<detail::TSampleObject>(record); };
    return c;
}

} // namespace ostrel::rest::testing
