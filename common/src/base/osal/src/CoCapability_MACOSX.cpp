// macOS has no process capabilities: lists stay empty and guards change nothing.
#include "CoCapability.h"

#include "zkAssert.h"

namespace Vantle {

CoCapability& CoCapability::addTapeDevice() {
    return *this;
}

CoCapability& CoCapability::addRealTimeThread() {
    return *this;
}

CoCapability& CoCapability::addSetGroupId() {
    return *this;
}

CoCapability& CoCapability::addRawSocket() {
    return *this;
}

const std::vector<int>& CoCapability::getCapabilities() const {
    static const std::vector<int>& none = *new std::vector<int>;  // never destroyed
    ZK_TSY_ASSERT(!"Unexpected call to CoCapability::getCapabilities");
    return none;
}

CoCapabilityGuard::~CoCapabilityGuard() = default;

bool CoCapabilityGuard::setCapability(const CoCapability&) {
    return true;
}

}  // namespace Vantle
