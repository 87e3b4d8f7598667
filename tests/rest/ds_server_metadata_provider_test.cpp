// The metadata provider reads a running server's classes through DSAdmin.

#include "rest_test_classes.h"

#include <rest/protocol/rest_errors.h>
#include <rest/proxy/ds_server_metadata_provider.h>
#include <rest/server/ds_server.h>
#include <rest/server/ds_server_class.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace ostrel::rest {
namespace {

// The four-iterator form of std::equal takes both lengths into account, so lists of different
// length compare unequal instead of being read past the shorter end. Order matters too: the same
// parameters in another order do not match.
bool SameParameters(const std::vector<TDSParameterInfo> &a, const std::vector<TDSParameterInfo> &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto &x, const auto &y) {
        return x.Name == y.Name && x.Direction == y.Direction && x.TypeName == y.TypeName;
    });
}

class MetaDataProviderTest : public ::testing::Test {
protected:
    MetaDataProviderTest() {
        serverClass.SetServer(&server);
        serverClass.OnGetClass = [this](TDSServerClass &, TDSPersistentClass &c) { c = testing::SampleClass(record); };
        provider.Server = &server;
    }

    // Members are destroyed in reverse order. The record outlives the handler that captures it,
    // and the server outlives serverClass, which takes itself off the server when it is destroyed.
    testing::TInstanceRecord record;
    TDSServer server;
    TDSServerClass serverClass{u"DSServerClass1"};
    TDSServerMetaDataProvider provider;
};

TEST_F(MetaDataProviderTest, DescribesEveryClassWithMethodsInTheServersOrder) {
    server.Loaded();
    const auto classes = provider.ReadClasses();

    // DSMetadata publishes no method, so DSAdmin's method list does not name it.
    std::vector<std::u16string> names;
    for (const auto &c : classes)
        names.push_back(c.Name);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"DSAdmin", u"TOstrelHelper"}));

    // The expected methods come from a second SampleClass call, not from the server, so a method
    // lost or reordered on the way through DSAdmin shows up as a difference.
    const auto &expected = testing::SampleClass(record).ClassInfo;
    ASSERT_EQ(classes[1].Methods.size(), expected.Methods.size());
    for (std::size_t i = 0; i < expected.Methods.size(); ++i) {
        EXPECT_EQ(classes[1].Methods[i].Name, expected.Methods[i].Name);
        EXPECT_TRUE(SameParameters(classes[1].Methods[i].Parameters, expected.Methods[i].Parameters));
    }
    const auto &admin = classes[0].Methods;
    ASSERT_FALSE(admin.empty());
    // DSAdmin's functions list their result as a parameter after the inputs, so the last entry
    // carries the ReturnValue direction.
    EXPECT_EQ(admin[0].Parameters.back().Direction, TDSParameterDirection::ReturnValue);
}

TEST_F(MetaDataProviderTest, EachReadingUsesItsOwnAdminInstanceOnly) {
    server.Loaded();
    provider.ReadClasses();
    EXPECT_TRUE(record.Created.empty()); // no instance of the application's class
}

TEST_F(MetaDataProviderTest, WithoutAStartedServerTheReadingFails) {
    // The two failures differ in type: a server that is set but stopped gives a
    // platform::Exception, a null Server an EDSRESTException.
    EXPECT_THROW(provider.ReadClasses(), platform::Exception); // not started
    provider.Server = nullptr;
    EXPECT_THROW(provider.ReadClasses(), EDSRESTException);
}

} // namespace
} // namespace ostrel::rest
