#pragma once
// The DataSnap server of one web module instance: its method table, built
// when it starts from the built-in classes and the registered server classes.

#include <rest/server/ds_server_object.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel::rest {

class TDSServerClass;

// One entry of the method table, under the key "Class.Method".
struct TDSServerMethod {
    std::u16string Key;
    const TDSClassInfo *ClassInfo = nullptr;
    const TDSMethodInfo *MethodInfo = nullptr;
    const TDSPersistentClass *Class = nullptr; // creates the instances
    std::u16string_view LifeCycle;
    std::size_t InputCount = 0;
};

class TDSServer {
public:
    TDSServer() = default;
    TDSServer(const TDSServer &) = delete;
    TDSServer &operator=(const TDSServer &) = delete;
    ~TDSServer();

    bool AutoStart = true;
    // Settings of callback channels, which this server does not use.
    int ChannelQueueSize = 100;
    int ChannelResponseTimeout = 30000;

    // The end of loading the module's form: starts the server when AutoStart is set.
    void Loaded();
    // Builds the method table: DSAdmin, DSMetadata, then each registered class
    // in registration order, each asked through its OnGetClass.
    void Start();
    void Stop();
    bool Started() const noexcept { return started_; }

    // The method under `key`, ASCII letter case ignored; null when none.
    const TDSServerMethod *FindMethod(std::u16string_view key) const;
    // Every published class in the server's order. Raises when not started.
    const std::vector<TDSClassInfo> &ClassInfos() const;
    // The life cycle of a published class by its exact name ("" when unknown).
    std::u16string_view LifeCycleOf(std::u16string_view className) const;

    // Called by TDSServerClass::SetServer.
    void RegisterServerClass(TDSServerClass &serverClass);
    void UnregisterServerClass(TDSServerClass &serverClass);

private:
    struct TPublishedClass {
        TDSPersistentClass Class;
        std::u16string LifeCycle;
    };
    void Publish(TDSPersistentClass persistentClass, std::u16string lifeCycle);

    bool started_ = false;
    std::vector<TDSServerClass *> serverClasses_; // registered, not owned
    std::vector<std::unique_ptr<TPublishedClass>> published_;
    std::vector<TDSClassInfo> classInfos_;
    std::vector<TDSServerMethod> methods_;
    // Keys hashed and compared without regard to ASCII case, so that a
    // lookup needs no lower-case copy of the key.
    struct TKeyHash {
        using is_transparent = void;
        std::size_t operator()(std::u16string_view key) const noexcept;
    };
    struct TKeyEqual {
        using is_transparent = void;
        bool operator()(std::u16string_view a, std::u16string_view b) const noexcept;
    };
    std::unordered_map<std::u16string, std::size_t, TKeyHash, TKeyEqual> index_; // key -> methods_
};

} // namespace ostrel::rest
