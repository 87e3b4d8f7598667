#pragma once
// What a thread holds while it serves one REST request: its current REST
// session and its current DataSnap web module. Scopes set and clear them.

namespace ostrel::web {
class TWebModule;
}

namespace ostrel::rest {

class TDSRESTSession;

// Null outside a REST request.
TDSRESTSession *CurrentRESTSession() noexcept;
web::TWebModule *CurrentDSWebModule() noexcept;

class TDSThreadSessionScope {
public:
    explicit TDSThreadSessionScope(TDSRESTSession &session) noexcept;
    ~TDSThreadSessionScope();
    TDSThreadSessionScope(const TDSThreadSessionScope &) = delete;
    TDSThreadSessionScope &operator=(const TDSThreadSessionScope &) = delete;
};

class TDSWebModuleScope {
public:
    explicit TDSWebModuleScope(web::TWebModule &module) noexcept;
    ~TDSWebModuleScope();
    TDSWebModuleScope(const TDSWebModuleScope &) = delete;
    TDSWebModuleScope &operator=(const TDSWebModuleScope &) = delete;
};

// COM initialised in the mode of CoInitFlags (unset means multithreaded) for
// the scope's lifetime.
class TDSComScope {
public:
    TDSComScope() noexcept;
    ~TDSComScope();
    TDSComScope(const TDSComScope &) = delete;
    TDSComScope &operator=(const TDSComScope &) = delete;

private:
    bool initialised_;
};

} // namespace ostrel::rest
