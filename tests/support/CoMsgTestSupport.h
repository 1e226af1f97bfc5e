// A router that keeps what it is given, for the tests of what a class posts; it replaces
// the installed router while it lives. Also guards of the filter level and its setting.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CoMsg.h"
#include "envVar.h"

namespace Vantle::test {

class CollectingRouter : public CoMsg::Router {
public:
    CollectingRouter() { CoMsg::setRouter(this); }
    ~CollectingRouter() override { CoMsg::setRouter(nullptr); }

    void post(const CoMsg::Msg& msg) const override {
        std::lock_guard<std::mutex> lock(_mutex);
        _msgs.push_back(msg);
    }

    std::vector<CoMsg::Msg> msgs() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _msgs;
    }

private:
    mutable std::mutex _mutex;
    mutable std::vector<CoMsg::Msg> _msgs;
};

// A router that, told a message, first makes `call` (as a program's log callback that calls
// the library again does), then keeps the text; what the call itself posts is passed over.
// With `when`, only a message whose text holds it makes the call. It does not install
// itself: the test sets it, and keeps it for as long as the threads that may post live.
class CallingRouter : public CoMsg::Router {
public:
    explicit CallingRouter(std::function<void()> call, std::string when = std::string())
        : _call(std::move(call)), _when(std::move(when)) {}

    void post(const CoMsg::Msg& msg) const override {
        thread_local bool inside = false;
        if (inside)
            return;
        inside = true;
        if (msg.text().find(_when) != std::string::npos)
            _call();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _told.push_back(msg.text());
        }
        inside = false;
    }

    std::vector<std::string> told() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _told;
    }

private:
    std::function<void()> _call;
    const std::string _when;
    mutable std::mutex _mutex;
    mutable std::vector<std::string> _told;
};

// Restores the filter level when it goes.
class FilterLevelGuard {
public:
    FilterLevelGuard() : _saved(CoMsg::filterLevel()) {}
    explicit FilterLevelGuard(CoMsg::Level level) : FilterLevelGuard() {
        CoMsg::setFilterLevel(level);
    }
    ~FilterLevelGuard() { CoMsg::setFilterLevel(_saved); }

private:
    CoMsg::Level _saved;
};

// The registered ZK_MSG_LEVEL, changed as the registry changes it; its value and the
// filter level are restored when the object goes.
class MsgLevelSetting {
public:
    MsgLevelSetting() {
        EnvVarRegistryImp* registry = EnvVarRegistryImp::getInstance();
        std::vector<int> found =
            registry->search("ZK_MSG_LEVEL", EnvVarRegistryImp::NAME_FIELD, true);
        if (found.size() == 1)
            _setting = registry->getEnvVar(found[0]);
        if (_setting != nullptr)
            _setting->getValueStr(_original, sizeof _original);
    }
    ~MsgLevelSetting() {
        if (_setting != nullptr)
            _setting->dynSetValue(_original);
    }
    MsgLevelSetting(const MsgLevelSetting&) = delete;
    MsgLevelSetting& operator=(const MsgLevelSetting&) = delete;

    // False when the setting is not registered exactly once.
    bool found() const { return _setting != nullptr; }
    void set(const char* value) { _setting->dynSetValue(value); }

private:
    FilterLevelGuard _restoreLevel;
    BaseRegEnvVar* _setting = nullptr;
    char _original[EnvVarRegistryImp::kFieldBufferSize] = "";
};

}  // namespace Vantle::test
