// Runs a stored action when its scope is left, also through an exception, unless it was
// dismissed. Used to take a released lock again after a call-out and to release system
// resources. One thread at a time.
//
//   ScopeGuard closeFd([&] { ::close(fd); });
#pragma once

#include <utility>

namespace Vantle {

template <class Action>
class ScopeGuard {
public:
    explicit ScopeGuard(Action action) : _action(std::move(action)) {}
    ScopeGuard(ScopeGuard&& other) noexcept
        : _action(std::move(other._action)), _active(other._active) {
        other._active = false;
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ScopeGuard& operator=(ScopeGuard&&) = delete;

    ~ScopeGuard() {
        if (_active)
            _action();
    }

    // The action will not run.
    void dismiss() { _active = false; }

private:
    Action _action;
    bool _active = true;
};

}  // namespace Vantle
