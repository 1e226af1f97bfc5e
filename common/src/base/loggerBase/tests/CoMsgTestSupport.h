// A router that keeps what it is given, for the tests of the messages and of the
// last-error logger; it replaces the installed router while it lives.
#pragma once

#include <mutex>
#include <vector>

#include "CoMsg.h"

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

}  // namespace Vantle::test
