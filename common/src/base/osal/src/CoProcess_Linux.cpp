/*
 * Moves a set-user-ID root process to its real user while carrying chosen capabilities over, and
 * later switches those on and off. dropRootAllowCaps comes first: it leaves the list permitted but
 * not effective, and setCaps can raise only what is permitted. Each change works on a libcap state
 * in memory, which takes effect only when cap_set_proc succeeds.
 */
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "CoCapability.h"
#include "CoMsgBuilder.h"
#include "CoProcess.h"
#include "StringUtil.h"
#include "zkAssert.h"

namespace Vantle {

namespace {

// States from libcap are allocated by it and must go back through cap_free, on the error paths
// too.
struct CapFree {
    void operator()(_cap_struct* caps) const { cap_free(caps); }
};
using CapState = std::unique_ptr<_cap_struct, CapFree>;

// Sets `list` in `flag` (effective, permitted) of `state` to `value`.
bool setFlags(cap_t state, cap_flag_t flag, const std::vector<cap_value_t>& list,
              cap_flag_value_t value) {
    // An empty list counts as done, because cap_set_flag rejects a count of zero.
    return list.empty() ||
           cap_set_flag(state, flag, static_cast<int>(list.size()), list.data(), value) == 0;
}

std::vector<cap_value_t> toCapValues(const CoCapability& caps) {
    const std::vector<int>& numbers = caps.getCapabilities();
    return std::vector<cap_value_t>(numbers.begin(), numbers.end());
}

// Steps before the user switch: every listed capability plus CAP_SETUID and CAP_SETPCAP,
// effective and permitted, kept across the switch.
void keepCapabilitiesAcrossSwitch(const std::vector<cap_value_t>& list) {
    CapState state(cap_get_proc());
    if (!state) {
        CO_MSG_ERROR("Cannot get capabilities: %s", StringUtil::errnoText(errno).c_str());
        return;
    }
    std::vector<cap_value_t> wanted = list;
    wanted.push_back(CAP_SETUID);
    wanted.push_back(CAP_SETPCAP);
    // Starts from an empty state, so anything outside the wanted list is given up here. For the
    // list {13} the process keeps 13, CAP_SETUID and CAP_SETPCAP until trimPermittedSet leaves 13
    // alone.
    if (cap_clear(state.get()) != 0 || !setFlags(state.get(), CAP_EFFECTIVE, wanted, CAP_SET) ||
        !setFlags(state.get(), CAP_PERMITTED, wanted, CAP_SET)) {
        CO_MSG_ERROR("Failed configuring capabilities: %s\n", StringUtil::errnoText(errno).c_str());
        return;
    }
    if (cap_set_proc(state.get()) != 0) {
        CO_MSG_ERROR("Failed setting capabilities: %s\n", StringUtil::errnoText(errno).c_str());
        return;
    }
    // Without this flag the kernel empties the permitted set when the last root user ID goes away,
    // and trimPermittedSet would have nothing to keep.
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        CO_MSG_ERROR("Cannot keep capabilities: %s", StringUtil::errnoText(errno).c_str());
}

// After the switch the permitted set is exactly the list and nothing is effective.
void trimPermittedSet(const std::vector<cap_value_t>& list) {
    CapState state(cap_get_proc());
    if (!state) {
        CO_MSG_ERROR("Cannot get capabilities: %s", StringUtil::errnoText(errno).c_str());
        return;
    }
    if (cap_clear(state.get()) != 0 || !setFlags(state.get(), CAP_PERMITTED, list, CAP_SET) ||
        cap_set_proc(state.get()) != 0) {
        CO_MSG_ERROR("Failed enabling capabilities: %s\n", StringUtil::errnoText(errno).c_str());
    }
}

// Raises (CAP_SET) or lowers (CAP_CLEAR) the list in the calling thread's effective set;
// the permitted set stays as it is.
bool changeEffectiveSet(const std::vector<cap_value_t>& list, cap_flag_value_t value) {
    CapState state(cap_get_proc());
    if (!state) {
        CO_MSG_ERROR("Cannot get caps %s", StringUtil::errnoText(errno).c_str());
        return false;
    }
    // The state was read from the thread, so flags outside the list keep their values. Raising a
    // capability that is not permitted fails in cap_set_proc.
    if (setFlags(state.get(), CAP_EFFECTIVE, list, value) && cap_set_proc(state.get()) == 0)
        return true;
    if (value == CAP_SET) {
        CO_MSG_ERROR("Cannot set capabilities: %s", StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Cannot set capabilities");
    } else {
        CO_MSG_ERROR("Cannot clear capabilities: %s", StringUtil::errnoText(errno).c_str());
        ZK_TSY_ASSERT(!"Cannot clear capabilities");
    }
    return false;
}

}  // namespace

void CoProcess::dropRootAllowCaps(const CoCapability& caps) {
    // Both IDs must be 0: a set-user-ID program run by an ordinary user has effective ID 0 but
    // another real ID, and goes on to the switch.
    if (getuid() == 0 && geteuid() == 0) {
        CO_MSG_DEBUG("Started as root user so no need to drop root and allow capabilities");
        return;
    }
    const std::vector<cap_value_t> list = toCapValues(caps);
    // A failure in here is only logged. The switch still follows, so the process may lose its
    // capabilities but does not stay root for their sake.
    if (!list.empty())
        keepCapabilitiesAcrossSwitch(list);

    const uid_t realUser = getuid();
    // Setting the real ID as well makes the saved ID follow, so root cannot be taken back later.
    // If the call fails the process ends rather than run on as root.
    if (setreuid(realUser, realUser) != 0) {
        CO_MSG_ERROR("Cannot drop root privileges: %s", StringUtil::errnoText(errno).c_str());
        std::exit(1);
    }
    if (!list.empty())
        trimPermittedSet(list);
}

bool CoProcess::setCaps(const CoCapability& caps) {
    if (geteuid() == 0) {
        CO_MSG_DEBUG("Running as root so no need to set caps");
        return true;
    }
    const std::vector<cap_value_t> list = toCapValues(caps);
    // An empty list is a success, but it is logged, since a caller that raises nothing probably
    // expected something; clearCaps accepts it silently.
    if (list.empty()) {
        CO_MSG_WARN("No capabilities to set");
        return true;
    }
    return changeEffectiveSet(list, CAP_SET);
}

bool CoProcess::clearCaps(const CoCapability& caps) {
    if (geteuid() == 0) {
        CO_MSG_DEBUG("Running as root so no need to clear caps");
        return true;
    }
    const std::vector<cap_value_t> list = toCapValues(caps);
    return list.empty() || changeEffectiveSet(list, CAP_CLEAR);
}

bool CoProcess::dropAllCaps() {
    // A fresh state has no flag set, so applying it empties the effective, permitted and
    // inheritable sets together.
    CapState none(cap_init());
    if (!none || cap_set_proc(none.get()) != 0) {
        CO_MSG_ERROR("Cannot drop capabilities: %s", StringUtil::errnoText(errno).c_str());
        return false;
    }
    // Reads the sets back and compares them with the empty state, so true rests on what the kernel
    // reports and not just on the call's success.
    CapState held(cap_get_proc());
    if (!held || cap_compare(held.get(), none.get()) != 0) {
        CO_MSG_ERROR("Cannot drop capabilities: %s", "some are still held");
        return false;
    }
    return true;
}

}  // namespace Vantle
