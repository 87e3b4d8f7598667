#pragma once
// The registration of one server class with a server. The server asks it for
// its class through OnGetClass each time it starts.

#include <rest/server/ds_server_object.h>

#include <functional>
#include <string>

namespace ostrel::rest {

class TDSServer;

class TDSServerClass {
public:
    using TDSGetClassEvent = std::function<void(TDSServerClass &sender, TDSPersistentClass &persistentClass)>;

    explicit TDSServerClass(std::u16string name = u"") : Name(std::move(name)) {}
    TDSServerClass(const TDSServerClass &) = delete;
    TDSServerClass &operator=(const TDSServerClass &) = delete;
    ~TDSServerClass();

    std::u16string Name;
    // "Session": one instance per connection to the server.
    std::u16string LifeCycle = u"Session";
    TDSGetClassEvent OnGetClass;

    // Registers with `server` (or none); the server does not own this.
    void SetServer(TDSServer *server);
    TDSServer *Server() const noexcept { return server_; }

    // Asks OnGetClass for the class; raises when it gives none.
    TDSPersistentClass GetClass();

private:
    TDSServer *server_ = nullptr;
};

} // namespace ostrel::rest
