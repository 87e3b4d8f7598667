// The settings table: every option reads the value it documents, refuses a
// bad one, and its documented default is what the settings start with.

#include "config/command_line.h"
#include "config/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::host {
namespace {

// Runs over the whole table, so a new option is covered as soon as it has an example and a refused
// value. SCOPED_TRACE names the option in a failure, which the shared assertions could not show
// otherwise.
TEST(Options, EachReadsItsExampleIntoItsOwnFieldAndRefusesABadValue) {
    for (const Option &option : Options()) {
        SCOPED_TRACE(std::string(option.name));
        // Options of other commands take no value: they must have neither a value name nor a
        // reader.
        if (option.command != Command::Serve) {
            EXPECT_TRUE(option.valueName.empty());
            EXPECT_FALSE(option.value.read);
            continue;
        }
        // Both functions are called below, so a missing one ends the test here rather than in a
        // call to an empty function.
        ASSERT_TRUE(option.value.read && option.value.show);
        EXPECT_FALSE(option.valueName.empty());
        EXPECT_FALSE(option.help.empty());

        Settings settings;
        GivenFields given;
        // read() returns an empty string on success and a message on refusal.
        EXPECT_EQ(option.value.read(settings, option.value.example, given), "");
        // Shown back from the settings: the option sets the field it shows.
        EXPECT_EQ(option.value.show(settings), option.value.example);

        Settings refused;
        GivenFields none;
        EXPECT_NE(option.value.read(refused, option.value.refused, none), "") << option.value.refused;
        // A refused value must leave the field as it was, so it still shows what fresh settings
        // show.
        EXPECT_EQ(option.value.show(refused), option.value.show(Settings{}));
    }
}

TEST(Options, EachDocumentedDefaultIsTheStartingValue) {
    const Settings defaults;
    for (const Option &option : Options()) {
        SCOPED_TRACE(std::string(option.name));
        // A computed default is not compared, since the starting settings need not show it.
        if (option.command != Command::Serve || !option.computedDefault.empty())
            continue;
        const std::string stated = DefaultOf(option);
        EXPECT_EQ(stated, option.value.show(defaults));
        // An empty default has already been compared with the starting value; there is no text to
        // read back in.
        if (stated.empty())
            continue;
        // Given as the default reads, the option leaves the settings as they were.
        Settings settings;
        GivenFields given;
        EXPECT_EQ(option.value.read(settings, stated, given), "");
        EXPECT_EQ(option.value.show(settings), stated);
    }
}

TEST(Options, TheCommandLineTakesEachByNameInBothFormsAndHelpListsIt) {
    const std::string usage = UsageText("ostrel-host");
    for (const Option &option : Options()) {
        SCOPED_TRACE(std::string(option.name));
        // The line break and two-space indent tie the match to the start of an option's entry, so
        // a mention of the name within another option's text does not count.
        std::string head = "\n  " + std::string(option.name);
        if (!option.valueName.empty())
            head += " " + std::string(option.valueName);
        EXPECT_NE(usage.find(head), std::string::npos);
        if (const std::string stated = DefaultOf(option); !stated.empty()) {
            // The paragraph's words as --help wraps them.
            const auto at = usage.find(head);
            // Searching from at + 1 skips this option's own head. For the last option next is
            // npos, and substr() then takes the rest of the text.
            const auto next = usage.find("\n  --", at + 1);
            std::string paragraph = usage.substr(at, next - at);
            // Each break and the indent after it become one space, so "(default:\n      5)" reads
            // "(default: 5)" and a default split by wrapping is still found.
            for (auto space = paragraph.find("\n "); space != std::string::npos; space = paragraph.find("\n "))
                paragraph.replace(space, paragraph.find_first_not_of(' ', space + 1) - space, " ");
            EXPECT_NE(paragraph.find("(default: " + stated + ")"), std::string::npos) << paragraph;
        }
        // The rest gives each option a value, which options of other commands do not take.
        if (option.command != Command::Serve)
            continue;

        // Beside a TLS listener with its pair, so that every option is allowed.
        const std::string equals = std::string(option.name) + "=" + option.value.example;
        // The two forms are name and value as separate arguments, and a single name=value
        // argument.
        for (const std::vector<std::string> &form :
             {std::vector<std::string>{std::string(option.name), option.value.example}, {equals}}) {
            std::vector<const char *> args{"ostrel-host", "--tls-listen", "[::1]:0", "--tls-cert",
                                           "c.pem",       "--tls-key",    "k.pem"};
            for (const std::string &arg : form)
                args.push_back(arg.c_str());
            EXPECT_TRUE(std::holds_alternative<Settings>(ParseCommandLine(static_cast<int>(args.size()), args.data())))
                << form.front();
        }
        // The name is passed on as a C string, so the table's names must be null-terminated.
        const char *bad[] = {"ostrel-host", option.name.data(), option.value.refused.c_str()};
        const auto refused = ParseCommandLine(3, bad);
        ASSERT_TRUE(std::holds_alternative<CommandLineError>(refused));
        const auto &problems = std::get<CommandLineError>(refused).problems;
        // Exactly one problem: the bad value must not bring further complaints with it.
        ASSERT_EQ(problems.size(), 1u);
        // rfind() from position 0 can match only at the start, so the message must begin with the
        // option's name.
        EXPECT_EQ(problems.front().rfind(std::string(option.name), 0), 0u) << problems.front();
    }
}

} // namespace
} // namespace ostrel::host
