/*
 * Collects capability numbers by plain appending and lets a guard pass its own copy of a list to
 * CoProcess, first to raise it and at destruction to lower it.
 */
#include "CoCapability.h"

#include <algorithm>

#include "CoMsgBuilder.h"
#include "CoProcess.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

// The Linux capability numbers (linux/capability.h).
constexpr int kDacOverride = 1;
constexpr int kSetGid = 6;
constexpr int kNetRaw = 13;
constexpr int kSysRawIo = 17;
constexpr int kSysNice = 23;

}  // namespace

CoCapability& CoCapability::addTapeDevice() {
    _capabilities.push_back(kDacOverride);
    _capabilities.push_back(kSysRawIo);
    return *this;
}

CoCapability& CoCapability::addRealTimeThread() {
    _capabilities.push_back(kSysNice);
    return *this;
}

CoCapability& CoCapability::addSetGroupId() {
    _capabilities.push_back(kSetGid);
    return *this;
}

CoCapability& CoCapability::addRawSocket() {
    _capabilities.push_back(kNetRaw);
    return *this;
}

// Collapses on reading, hence the mutable member: 13, 13 becomes 13, but 1, 17, 1, 17 stays, as
// its repeats are not neighbours.
const std::vector<int>& CoCapability::getCapabilities() const {
    _capabilities.erase(std::unique(_capabilities.begin(), _capabilities.end()),
                        _capabilities.end());
    return _capabilities;
}

CoCapabilityGuard::~CoCapabilityGuard() {
    if (!_caps.getCapabilities().empty())
        CoProcess::clearCaps(_caps);
}

bool CoCapabilityGuard::setCapability(const CoCapability& caps) {
    // A non-empty kept list marks the guard as used.
    if (!_caps.getCapabilities().empty()) {
        CO_MSG_ERROR("Setting capabilities is only allowed once per capability guard");
        ZK_TSY_ASSERT(!"Setting capabilities is only allowed once per capability guard");
        return false;
    }
    // Stored before the call, so the destructor lowers the list even when raising it failed.
    _caps = caps;
    return CoProcess::setCaps(_caps);
}

}  // namespace Vantle
