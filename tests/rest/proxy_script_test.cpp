// Runs the generated proxy in Node with a recording executor and checks what
// its members do: arguments, verbs, request names, returns and the class list.

#include "proxy_generator_fixture.h"
#include "temp_folder.h"

#include <rest/proxy/ds_proxy_generator.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace ostrel::testing {
namespace {

// Loads the proxy beside a stub ServerFunctionExecutor and prints, as JSON,
// every member of every class in JSProxyClassList and what calling it did.
constexpr char kProbe[] = R"JS(
const fs = require("fs");
const vm = require("vm");
const calls = [];
let reply = null;
function ServerFunctionExecutor(className, connectionInfo) {
  this.className = className;
  this.connectionInfo = connectionInfo;
}
ServerFunctionExecutor.prototype.executeMethod = function (name, verb, params, callback, hasResult, filters, accept) {
  calls.push({ className: this.className, name, verb, params, callback: typeof callback, hasResult,
               filters: filters === undefined ? null : filters, accept: accept === undefined ? null : accept });
  return reply;
};
ServerFunctionExecutor.prototype.getMethodURL = function (name, verb, params, filters) {
  calls.push({ className: this.className, url: true, name, verb, params,
               filters: filters === undefined ? null : filters });
  return ["URL " + name, "second"];
};
const context = { ServerFunctionExecutor, isArray: Array.isArray };
vm.createContext(context);
const source = fs.readFileSync(process.argv[2], "utf8");
vm.runInContext(source + "\n;this.JSProxyClassList = JSProxyClassList;", context);
const out = { classList: context.JSProxyClassList, classes: {} };
const info = { urlPath: "/probe" };
for (const className of Object.keys(context.JSProxyClassList)) {
  const proxy = new context[className](info);
  const members = {};
  for (const key of Object.keys(proxy)) {
    if (key === "executor") continue;
    const fn = proxy[key];
    const args = /\(([^)]*)\)/.exec(fn.toString())[1].split(",").map(s => s.trim()).filter(Boolean);
    const values = args.map(a => "v" + a);
    const entry = { args };
    calls.length = 0;
    if (key.endsWith("_URL")) {
      entry.returned = fn.apply(proxy, values.concat(["filters"]));
      entry.calls = calls.slice();
    } else {
      reply = { result: ["R0", "R1", "R2"] };
      entry.sync = fn.apply(proxy, values) ?? null;
      reply = { error: "boom" };
      entry.syncError = fn.apply(proxy, values) ?? null;
      reply = { result: ["R0"] };
      entry.withCallback = fn.apply(proxy, values.concat([function () {}, "filters", "accept"])) ?? null;
      entry.calls = calls.slice();
    }
    members[key] = entry;
  }
  out.classes[className] = { executorClass: proxy.executor.className,
                             sharesInfo: proxy.executor.connectionInfo === info, members };
}
process.stdout.write(JSON.stringify(out));
)JS";

// The probe receives the proxy path as process.argv[2]. Standard error is merged into the output,
// so a script error becomes text that fails to parse as JSON and is shown by SetUp. A pipe that
// cannot be opened gives an empty string, which fails the same way.
std::string RunNode(const std::filesystem::path &script, const std::filesystem::path &proxy) {
    const std::string command = "node '" + script.string() + "' '" + proxy.string() + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(command.c_str(), "r"), &::pclose);
    if (!pipe)
        return {};
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
        output.append(buffer, n);
    return output;
}

// Each test generates the proxy and runs Node anew in its own folder, then reads the probe's
// report from doc. The report maps a class to its executor details and members, and a member to
// its argument names, return values and recorded calls.
class ProxyScriptTest : public ::testing::Test {
protected:
    // The proxy must be on disk before Node starts. The fatal assertion on parsing keeps the test
    // body from running against a document that holds no report.
    void SetUp() override {
        rest::TDSProxyGenerator generator;
        generator.ExcludeClasses = u"DSMetadata";
        generator.MetaDataProvider = &provider;
        generator.TargetDirectory = folder.Path().string();
        generator.TargetUnitName = "serverfunctions.js";
        generator.Write();
        const auto script = folder.Path() / "probe.js";
        // The temporary stream closes at the end of this statement, so Node finds the complete
        // script.
        std::ofstream(script) << kProbe;
        output = RunNode(script, folder.Path() / "serverfunctions.js");
        ASSERT_FALSE(doc.Parse(output.c_str()).HasParseError()) << output;
    }

    // The reference points into doc and stays valid while the fixture keeps that document. A wrong
    // name is reported with its class before the lookup.
    const rapidjson::Value &Member(const char *cls, const char *member) {
        const auto &members = doc["classes"][cls]["members"];
        EXPECT_TRUE(members.HasMember(member)) << cls << "." << member;
        return members[member];
    }

    // Expects an array of strings. The result keeps its order, so comparisons check argument and
    // method order too.
    static std::vector<std::string> Strings(const rapidjson::Value &array) {
        std::vector<std::string> out;
        for (const auto &v : array.GetArray())
            out.emplace_back(v.GetString());
        return out;
    }

    StaticMetaDataProvider provider{SampleServerClasses()};
    TempFolder folder;
    std::string output;
    rapidjson::Document doc;
};

TEST_F(ProxyScriptTest, ClassListNamesWrittenClassesAndMethods) {
    const auto &list = doc["classList"];
    std::vector<std::string> classes;
    // Class order is checked as well: the probe's JSON keeps the proxy's key order and RapidJSON
    // iterates members in that order. DSMetadata is excluded by SetUp, and TOnlyStreams is absent
    // because its one method returns a stream.
    for (const auto &m : list.GetObject())
        classes.emplace_back(m.name.GetString());
    EXPECT_EQ(classes, (std::vector<std::string>{"DSAdmin", "TOstrelHelper", "TSample"}));
    EXPECT_EQ(Strings(list["TOstrelHelper"]),
              (std::vector<std::string>{"EchoString", "ReverseString", "updateUploadImage"}));
    // AS_* and the unsupported stream type are left out.
    EXPECT_EQ(Strings(list["TSample"]), (std::vector<std::string>{"acceptThing", "cancelItem", "Reset"}));
    EXPECT_EQ(Strings(list["DSAdmin"]), (std::vector<std::string>{"GetPlatformName", "updateSetting"}));
}

TEST_F(ProxyScriptTest, ConstructorKeepsAnExecutorForItsClass) {
    for (const char *cls : {"DSAdmin", "TOstrelHelper", "TSample"}) {
        EXPECT_STREQ(doc["classes"][cls]["executorClass"].GetString(), cls);
        // The probe compares with ===, so the constructor must hand on the same connectionInfo
        // object, not a copy.
        EXPECT_TRUE(doc["classes"][cls]["sharesInfo"].GetBool()) << cls;
    }
}

TEST_F(ProxyScriptTest, MembersOfTheServerClassCallTheRestContract) {
    struct Row {
        const char *member, *arg, *requestName, *verb;
        // Whether a _URL twin is expected: the GET members have one, the POST member does not.
        bool url;
    };
    for (const Row &row : {Row{"EchoString", "Value", "EchoString", "GET", true},
                           Row{"ReverseString", "Value", "ReverseString", "GET", true},
                           Row{"updateUploadImage", "jsonObj", "UploadImage", "POST", false}}) {
        SCOPED_TRACE(row.member);
        const auto &m = Member("TOstrelHelper", row.member);
        EXPECT_EQ(Strings(m["args"]), std::vector<std::string>{row.arg});
        // The probe calls a plain member three times: call 0 without a callback, call 1 with an
        // error reply, call 2 with a callback. It passes "v" plus the argument name, so Value
        // arrives as vValue.
        const auto &call = m["calls"][0];
        EXPECT_STREQ(call["name"].GetString(), row.requestName);
        EXPECT_STREQ(call["verb"].GetString(), row.verb);
        EXPECT_EQ(Strings(call["params"]), std::vector<std::string>{std::string("v") + row.arg});
        EXPECT_STREQ(call["callback"].GetString(), "undefined");
        EXPECT_TRUE(call["hasResult"].GetBool());
        // The sync call builds an object of the argument and the result.
        EXPECT_STREQ(m["sync"][row.arg].GetString(), (std::string("v") + row.arg).c_str());
        // The stub replied with R0, R1 and R2, and a method with no out values takes its result
        // from the first.
        EXPECT_STREQ(m["sync"]["result"].GetString(), "R0");
        // Without a result array the reply itself comes back.
        EXPECT_STREQ(m["syncError"]["error"].GetString(), "boom");
        // With a callback the member passes it and the two later arguments on, and returns nothing.
        const auto &withCallback = m["calls"][2];
        EXPECT_STREQ(withCallback["callback"].GetString(), "function");
        EXPECT_STREQ(withCallback["filters"].GetString(), "filters");
        EXPECT_STREQ(withCallback["accept"].GetString(), "accept");
        // The probe turns undefined into null, because JSON.stringify would drop an undefined
        // property and leave this check nothing to read.
        EXPECT_TRUE(m["withCallback"].IsNull());
        EXPECT_EQ(doc["classes"]["TOstrelHelper"]["members"].HasMember((std::string(row.member) + "_URL").c_str()),
                  row.url);
    }
}

TEST_F(ProxyScriptTest, UrlMemberReturnsTheFirstElementOfGetMethodURL) {
    const auto &m = Member("TOstrelHelper", "ReverseString_URL");
    EXPECT_EQ(Strings(m["args"]), std::vector<std::string>{"Value"});
    // The stub returns an array of "URL ReverseString" and "second", so a plain string here proves
    // that the member picked element 0.
    EXPECT_STREQ(m["returned"].GetString(), "URL ReverseString");
    const auto &call = m["calls"][0];
    EXPECT_TRUE(call["url"].GetBool());
    EXPECT_STREQ(call["verb"].GetString(), "GET");
    EXPECT_EQ(Strings(call["params"]), std::vector<std::string>{"vValue"});
    // The probe appends one extra value after the declared arguments, and the member must pass it
    // on as filters, separate from params.
    EXPECT_STREQ(call["filters"].GetString(), "filters");
}

// A is input, B output and C both, so the script function takes just A and C. The array R0, R1, R2
// then fills B, C and the return value in declaration order: C goes in as vC and comes back as R1,
// while A keeps vA.
TEST_F(ProxyScriptTest, OutAndInOutValuesComeFromTheResultArrayInOrder) {
    const auto &m = Member("TSample", "acceptThing");
    EXPECT_EQ(Strings(m["args"]), (std::vector<std::string>{"A", "C"}));
    EXPECT_STREQ(m["calls"][0]["verb"].GetString(), "PUT");
    EXPECT_STREQ(m["calls"][0]["name"].GetString(), "Thing");
    const auto &sync = m["sync"];
    EXPECT_STREQ(sync["A"].GetString(), "vA");
    EXPECT_STREQ(sync["B"].GetString(), "R0");
    EXPECT_STREQ(sync["C"].GetString(), "R1");
    EXPECT_STREQ(sync["result"].GetString(), "R2");
    EXPECT_FALSE(doc["classes"]["TSample"]["members"].HasMember("acceptThing_URL")); // PUT sends a body
}

TEST_F(ProxyScriptTest, MethodWithoutResultsReturnsNothing) {
    const auto &cancel = Member("TSample", "cancelItem");
    EXPECT_STREQ(cancel["calls"][0]["verb"].GetString(), "DELETE");
    EXPECT_STREQ(cancel["calls"][0]["name"].GetString(), "Item");
    EXPECT_FALSE(cancel["calls"][0]["hasResult"].GetBool());
    // The stub still replies with a result array here, so null shows that the member ignores the
    // reply when the method declares no results.
    EXPECT_TRUE(cancel["sync"].IsNull());
    // A DELETE member has a _URL twin like a GET one, and its URL uses the shortened request name.
    EXPECT_STREQ(Member("TSample", "cancelItem_URL")["returned"].GetString(), "URL Item");

    const auto &reset = Member("TSample", "Reset");
    EXPECT_EQ(reset["args"].Size(), 0u);
    EXPECT_STREQ(reset["calls"][0]["verb"].GetString(), "GET");
    EXPECT_STREQ(reset["calls"][2]["callback"].GetString(), "function"); // next argument is the callback
}

// Contrast with updateUploadImage, which is requested as UploadImage: for DSAdmin the prefix picks
// POST but stays in the name, so the request names updateSetting itself.
TEST_F(ProxyScriptTest, BuiltInClassKeepsItsPrefixInTheRequestName) {
    const auto &m = Member("DSAdmin", "updateSetting");
    EXPECT_STREQ(m["calls"][0]["verb"].GetString(), "POST");
    EXPECT_STREQ(m["calls"][0]["name"].GetString(), "updateSetting");
}

} // namespace
} // namespace ostrel::testing
