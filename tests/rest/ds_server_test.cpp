/*
 * Checks the server's method table over its life: built from the registered classes at the start,
 * emptied by Stop and looked up by key in between. The fixture registers one class whose handler
 * supplies a sample class reference and counts the requests, which tells a rebuilt table from a
 * kept one. A lookup that should succeed needs Loaded or Start first. Later tests read the same
 * table as JSON text, directly and once through a DSAdmin instance made from a looked-up method's
 * class reference.
 */
#include "rest_test_classes.h"

#include <platform/ascii_case.h>
#include <rest/protocol/rest_errors.h>
#include <rest/server/ds_admin.h>
#include <rest/server/ds_server.h>
#include <rest/server/ds_server_class.h>

#include <gtest/gtest.h>

namespace ostrel::rest {
namespace {

class ServerTest : public ::testing::Test {
protected:
    ServerTest() {
        serverClass.SetServer(&server);
        serverClass.OnGetClass = [this](TDSServerClass &sender, TDSPersistentClass &persistentClass) {
            // The handler must be called with the registration it belongs to, so one handler could
            // serve several server classes and tell them apart by the sender.
            EXPECT_EQ(&sender, &serverClass);
            ++getClassCalls;
            persistentClass = testing::SampleClass(record);
        };
    }

    testing::TInstanceRecord record;
    TDSServer server;
    // Declared after the server so that it is destroyed first and can still unregister from a
    // living server.
    TDSServerClass serverClass{u"DSServerClass1"};
    int getClassCalls = 0;
};

TEST_F(ServerTest, LoadedStartsTheServerAndAsksForTheClassOnce) {
    EXPECT_FALSE(server.Started());
    server.Loaded();
    EXPECT_TRUE(server.Started());
    EXPECT_EQ(getClassCalls, 1);
    // A second Start must return without asking the handler again; the count would otherwise rise
    // to 2.
    server.Start(); // already started: the table stays as it is
    EXPECT_EQ(getClassCalls, 1);

    std::vector<std::u16string> names;
    for (const TDSClassInfo &c : server.ClassInfos())
        names.push_back(c.Name);
    // The two built-in classes come before the registered one. DSMetadata is listed here although
    // it has no methods, because this list holds classes and not methods.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"DSAdmin", u"DSMetadata", u"TOstrelHelper"}));
    EXPECT_EQ(server.LifeCycleOf(u"TOstrelHelper"), u"Session");
}

TEST_F(ServerTest, AutoStartOffLeavesTheServerStopped) {
    server.AutoStart = false;
    server.Loaded();
    EXPECT_FALSE(server.Started());
    EXPECT_EQ(getClassCalls, 0);
    // The two lookups differ on a stopped server: FindMethod answers with null, while ClassInfos
    // throws.
    EXPECT_EQ(server.FindMethod(u"TOstrelHelper.EchoString"), nullptr);
    EXPECT_THROW(server.ClassInfos(), EDSRESTException);
}

TEST_F(ServerTest, KeysIgnoreAsciiLetterCase) {
    server.Start();
    for (const char16_t *key : {u"TOstrelHelper.EchoString", u"tostrelhelper.echostring", u"TOSTRELHELPER.ECHOSTRING",
                                u"DSAdmin.GetServerClasses", u"dsadmin.getserverclasses"}) {
        const TDSServerMethod *method = server.FindMethod(key);
        ASSERT_NE(method, nullptr);
        // The stored key keeps the declared spelling, so it is compared without regard to case.
        // The lines below pin that spelling for a key looked up in lower case.
        EXPECT_TRUE(platform::AsciiSameText(method->Key, key));
    }
    const TDSServerMethod *echo = server.FindMethod(u"tostrelhelper.echostring");
    EXPECT_EQ(echo->Key, u"TOstrelHelper.EchoString");
    EXPECT_EQ(echo->InputCount, 1u);
    EXPECT_EQ(echo->ClassInfo->Name, u"TOstrelHelper");
    // Only letter case is forgiven. A prefixed name that the class does not publish, an empty
    // method part, a missing class part, a trailing space and quotes around the method must each
    // give null.
    for (const char16_t *missing : {u"TOstrelHelper.updateEchoString", u"TOstrelHelper.", u"EchoString",
                                    u"TOstrelHelper.EchoStrinG ", u"TOstrelHelper.\"EchoString\""})
        EXPECT_EQ(server.FindMethod(missing), nullptr)
            << std::string(missing, missing + std::char_traits<char16_t>::length(missing));
}

TEST_F(ServerTest, StopEmptiesTheTableAndStartBuildsItAgain) {
    server.Start();
    server.Stop();
    EXPECT_EQ(server.FindMethod(u"TOstrelHelper.EchoString"), nullptr);
    server.Start();
    EXPECT_NE(server.FindMethod(u"TOstrelHelper.EchoString"), nullptr);
    // Each start asks for the class anew: one request for the first Start and one for the second.
    // Nothing is kept from the table that Stop emptied.
    EXPECT_EQ(getClassCalls, 2);
}

TEST_F(ServerTest, AClassRegistrationWithoutClassFailsTheStart) {
    serverClass.OnGetClass = nullptr;
    EXPECT_THROW(server.Start(), EDSRESTException);
    EXPECT_FALSE(server.Started());
    // Even the built-in DSAdmin is not found, so a failed start must not leave a half-built table
    // behind.
    EXPECT_EQ(server.FindMethod(u"DSAdmin.GetServerClasses"), nullptr);
}

TEST_F(ServerTest, AServerClassLeavesTheServerWhenDestroyed) {
    {
        // The inner scope ends before the start, so the registration is gone by the time the
        // server collects its classes. If it stayed listed, the server would hold a pointer to a
        // destroyed object.
        TDSServerClass second{u"Second"};
        second.OnGetClass = [this](TDSServerClass &, TDSPersistentClass &c) {
            c = testing::SampleClass(record, u"TSecond");
        };
        second.SetServer(&server);
    }
    server.Start();
    EXPECT_EQ(server.FindMethod(u"TSecond.EchoString"), nullptr);
    EXPECT_NE(server.FindMethod(u"TOstrelHelper.EchoString"), nullptr);
}

TEST_F(ServerTest, DSAdminDescribesClassesMethodsAndParameters) {
    server.Start();
    EXPECT_EQ(ServerClassesJson(server),
              "[{\"ClassName\":\"DSAdmin\",\"LifeCycle\":\"Session\"},{\"ClassName\":\"DSMetadata\",\"LifeCycle\":"
              "\"Session\"},{\"ClassName\":\"TOstrelHelper\",\"LifeCycle\":\"Session\"}]");
    // Searched for single entries rather than compared whole, so methods added to the sample class
    // do not break the test.
    const std::string methods = ServerMethodsJson(server);
    EXPECT_NE(methods.find("{\"ClassName\":\"DSAdmin\",\"MethodName\":\"GetServerMethodParameters\",\"MethodAlias\":"
                           "\"DSAdmin.GetServerMethodParameters\"}"),
              std::string::npos);
    EXPECT_NE(methods.find("{\"ClassName\":\"TOstrelHelper\",\"MethodName\":\"updateUploadImage\",\"MethodAlias\":"
                           "\"TOstrelHelper.updateUploadImage\"}"),
              std::string::npos);
    const std::string parameters = ServerMethodParametersJson(server);
    // Both entries stand in one search string, which also fixes their order: the input first, the
    // return value directly after it.
    EXPECT_NE(
        parameters.find("{\"MethodAlias\":\"TOstrelHelper.updateUploadImage\",\"Name\":\"jsonObj\",\"Direction\":"
                        "\"in\",\"TypeName\":\"TJSONObject\"},{\"MethodAlias\":\"TOstrelHelper.updateUploadImage\","
                        "\"Name\":\"ReturnValue\",\"Direction\":\"return\",\"TypeName\":\"string\"}"),
        std::string::npos);
    EXPECT_NE(parameters.find("{\"MethodAlias\":\"DSAdmin.GetServerClasses\",\"Name\":\"ReturnValue\",\"Direction\":"
                              "\"return\",\"TypeName\":\"TJSONArray\"}"),
              std::string::npos);
}

TEST_F(ServerTest, DSAdminRunsThroughItsClassReference) {
    server.Start();
    const TDSServerMethod *method = server.FindMethod(u"DSAdmin.GetServerClasses");
    ASSERT_NE(method, nullptr);
    // The return value is not counted as an input: GetServerClasses has a ReturnValue entry in the
    // parameter list, yet its InputCount is 0.
    EXPECT_EQ(method->InputCount, 0u);
    auto instance = method->Class->CreateInstance();
    const TDSMethodResult result = instance->Invoke(*method->MethodInfo, {});
    ASSERT_TRUE(std::holds_alternative<TDSJsonText>(result));
    // Equal text shows that the instance made by the class reference describes this same server.
    EXPECT_EQ(std::get<TDSJsonText>(result).Json, ServerClassesJson(server));
}

TEST(DSMetadata, PublishesNoMethod) {
    EXPECT_TRUE(DSMetadataClass().ClassInfo.Methods.empty());
}

} // namespace
} // namespace ostrel::rest
