// A list of Linux capability numbers, and a guard that raises such a list in the
// calling thread's effective set for a scope. Values: one thread at a time per object.
// macOS has no capabilities: there the adders change nothing, the list is always empty
// (asking for it is not expected) and the guard's setCapability does nothing and gives
// true, as often as it is called.
#pragma once

#include <vector>

namespace Vantle {

class CoCapability {
public:
    // Each adder appends fixed capability numbers and returns *this, so calls chain.
    CoCapability& addTapeDevice();      // CAP_DAC_OVERRIDE, CAP_SYS_RAWIO
    CoCapability& addRealTimeThread();  // CAP_SYS_NICE
    CoCapability& addSetGroupId();      // CAP_SETGID
    CoCapability& addRawSocket();       // CAP_NET_RAW

    // The list in the order added, with neighbouring repeats collapsed (in place).
    const std::vector<int>& getCapabilities() const;

private:
    mutable std::vector<int> _capabilities;
};

// Raises one list once and lowers exactly that list when it ends.
class CoCapabilityGuard {
public:
    CoCapabilityGuard() = default;
    explicit CoCapabilityGuard(const CoCapability& caps) { setCapability(caps); }
    ~CoCapabilityGuard();
    CoCapabilityGuard(const CoCapabilityGuard&) = delete;
    CoCapabilityGuard& operator=(const CoCapabilityGuard&) = delete;

    // Allowed once per guard (an empty list does not count): keeps the list and returns
    // CoProcess::setCaps of it.
    bool setCapability(const CoCapability& caps);

private:
    CoCapability _caps;
};

}  // namespace Vantle
