// Path translation through a server handle, its rule tables and their value classes.
#include <string>
#include <vector>

#include "Vantle/VantleServerHandle.h"
#include "handles/VantleServerImp.h"

using namespace Vantle;

// The rule as the server gave it.
struct VantleServerHandle::TranslationGroup::Imp {
    VantlePathTranslationGroup rule;
};
struct VantleServerHandle::HostTranslation::Imp {
    VantleHostTranslation rule;
};
struct VantleServerHandle::OsTypeTranslation::Imp {
    VantleOsTypeTranslation rule;
};

// Copies the rule into the value object, replacing what it held. Pointers that its getters
// returned earlier point into the old strings, so they must not be used after a refill.
void VantleHandleAccess::assign(VantleServerHandle::TranslationGroup& target,
                                const VantlePathTranslationGroup& rule) {
    target._imp->rule = rule;
}

void VantleHandleAccess::assign(VantleServerHandle::HostTranslation& target,
                                const VantleHostTranslation& rule) {
    target._imp->rule = rule;
}

void VantleHandleAccess::assign(VantleServerHandle::OsTypeTranslation& target,
                                const VantleOsTypeTranslation& rule) {
    target._imp->rule = rule;
}

// A new object already owns an Imp with an empty rule, so its getters work before the first fill:
// the texts are empty and getNumHosts() gives 0.
VantleServerHandle::TranslationGroup::TranslationGroup() : _imp(std::make_unique<Imp>()) {}
// Defaulted here, after Imp is defined, because destroying the owned Imp needs the complete type.
VantleServerHandle::TranslationGroup::~TranslationGroup() = default;

// The text belongs to this object: copy it if it must outlive the object or its next fill.
const char* VantleServerHandle::TranslationGroup::getGroupName() const {
    return _imp->rule.name.c_str();
}

// The rule holds the type as a plain number and the cast does not check it. A group that arrived
// without a type field still has 0.
const char* VantleServerHandle::TranslationGroup::getOSType() const {
    return VantleOS::OsTypeStr(static_cast<VantleOS::OsType>(_imp->rule.osType));
}

int VantleServerHandle::TranslationGroup::getNumHosts() const {
    return static_cast<int>(_imp->rule.hosts.size());
}

// Never returns null: an index outside the list gives the empty text. With three hosts, 0 to 2 are
// valid, while -1 and 3 both give "".
const char* VantleServerHandle::TranslationGroup::getHost(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= _imp->rule.hosts.size())
        return "";
    return _imp->rule.hosts[static_cast<size_t>(i)].c_str();
}

VantleServerHandle::HostTranslation::HostTranslation() : _imp(std::make_unique<Imp>()) {}
VantleServerHandle::HostTranslation::~HostTranslation() = default;

const char* VantleServerHandle::HostTranslation::getSourceHost() const {
    return _imp->rule.srcHost.c_str();
}
const char* VantleServerHandle::HostTranslation::getSourcePath() const {
    return _imp->rule.srcPath.c_str();
}
const char* VantleServerHandle::HostTranslation::getDestinationHost() const {
    return _imp->rule.dstHost.c_str();
}
const char* VantleServerHandle::HostTranslation::getDestinationPath() const {
    return _imp->rule.dstPath.c_str();
}

VantleServerHandle::OsTypeTranslation::OsTypeTranslation() : _imp(std::make_unique<Imp>()) {}
VantleServerHandle::OsTypeTranslation::~OsTypeTranslation() = default;

const char* VantleServerHandle::OsTypeTranslation::getSourceType() const {
    return _imp->rule.srcType.c_str();
}
const char* VantleServerHandle::OsTypeTranslation::getSourcePath() const {
    return _imp->rule.srcPath.c_str();
}
const char* VantleServerHandle::OsTypeTranslation::getDestinationType() const {
    return _imp->rule.dstType.c_str();
}
const char* VantleServerHandle::OsTypeTranslation::getDestinationPath() const {
    return _imp->rule.dstPath.c_str();
}

// Holds the server mutex from connecting to the end of the remote call, so another user of this
// handle that needs the mutex waits that long. A null host is filled in from the server's
// description; an empty one is passed on as given.
bool VantleServerHandle::translatePaths(const VantleStrList& in, VantleStrList& out,
                                        const char* sourceHost, const char* destinationHost,
                                        VantleOS::OsType sourceType,
                                        VantleOS::OsType destinationType) const {
    VantleServerImp& server = imp();
    CoMutexGuard guard(server.mutex());
    VantleServerImp::Call operation(server);
    if (!operation.connect())
        return false;
    VantleDaemonInfo info;
    bool described = false;
    // The description is requested only when a host is missing. Failing to get it ends the call
    // only if the source is the missing one; with a source given and no destination, the code goes
    // on.
    if (sourceHost == nullptr || destinationHost == nullptr) {
        described = server.getDaemonInfo(info);
        if (sourceHost == nullptr && !described)
            return false;
    }
    // The two defaults differ: the source falls back to the display name, the destination to the
    // host name. Both are copied into strings, which keeps the text passed below alive during the
    // call.
    const std::string source = sourceHost != nullptr ? sourceHost : info.getDisplayName();
    const std::string destination = destinationHost != nullptr ? destinationHost
                                    : described                ? info.getHostName()
                                                               : "";
    // Without a description the destination host stays unnamed, as the caller left it.
    const char* destinationText =
        destinationHost != nullptr || described ? destination.c_str() : nullptr;
    return server.withBase([&](VantleBaseClientAPI& base) {
        return base.translatePaths(in, out, source.c_str(), destinationText, sourceType,
                                   destinationType);
    });
}

// Wraps the single path in a list and leaves the locking to translatePaths, so it must not take
// the mutex itself.
bool VantleServerHandle::translatePath(const VantleStr& in, VantleStr& out, const char* sourceHost,
                                       const char* destinationHost, VantleOS::OsType sourceType,
                                       VantleOS::OsType destinationType) const {
    VantleStrList paths;
    paths.push_back(in.c_str());
    VantleStrList translated;
    if (!translatePaths(paths, translated, sourceHost, destinationHost, sourceType,
                        destinationType))
        return false;
    // A reply with no paths still counts as success and gives an empty text; entries after the
    // first are ignored. On failure `out` keeps its old value.
    out = translated.size() > 0 ? VantleStr(translated[0]) : VantleStr();
    return true;
}

namespace {

// Tests `fetched` before touching the table, because the callers start with a null pointer and a
// failed fetch may leave it so. `count` is written on success only.
template <class Table>
bool countOf(bool fetched, const Table* table, int& count) {
    if (!fetched)
        return false;
    count = static_cast<int>(table->size());
    return true;
}

// Fails in two ways. A failed fetch returns with the last error left alone, while a bad index
// stores `outOfRange`: with two rules, index 2 or -1 does so. In both cases `value` keeps its
// former rule.
template <class Table, class Value>
bool itemOf(VantleServerImp& server, bool fetched, const Table* table, int i, Value& value,
            const char* outOfRange) {
    if (!fetched)
        return false;
    if (i < 0 || static_cast<size_t>(i) >= table->size()) {
        server.setLastError(outOfRange);
        return false;
    }
    // The rule is copied while the caller still holds the mutex, so the value object stays usable
    // whatever later happens to the table. The type of `value` selects the assign overload.
    VantleHandleAccess::assign(value, (*table)[static_cast<size_t>(i)]);
    return true;
}

}  // namespace

// The guard covers both the fetch and the reading of the size, since `table` points at rules this
// function does not own.
bool VantleServerHandle::getNumTranslationGroups(int& count) {
    const std::vector<VantlePathTranslationGroup>* table = nullptr;
    CoMutexGuard guard(imp().mutex());
    const bool fetched = imp().translationGroups(table);
    return countOf(fetched, table, count);
}

// Count and item are separate locked calls, and nothing ties this index to an earlier count. The
// range is therefore checked again against the table obtained here.
bool VantleServerHandle::getTranslationGroup(int i, TranslationGroup& group) {
    const std::vector<VantlePathTranslationGroup>* table = nullptr;
    CoMutexGuard guard(imp().mutex());
    const bool fetched = imp().translationGroups(table);
    return itemOf(imp(), fetched, table, i, group, "Translation group index out of range");
}

bool VantleServerHandle::getNumHostTranslations(int& count) {
    const std::vector<VantleHostTranslation>* table = nullptr;
    CoMutexGuard guard(imp().mutex());
    const bool fetched = imp().hostTranslations(table);
    return countOf(fetched, table, count);
}

// The guard must last until itemOf has copied the rule; releasing it after the fetch would leave
// the table unprotected during the copy.
bool VantleServerHandle::getHostTranslation(int i, HostTranslation& translation) {
    const std::vector<VantleHostTranslation>* table = nullptr;
    CoMutexGuard guard(imp().mutex());
    const bool fetched = imp().hostTranslations(table);
    return itemOf(imp(), fetched, table, i, translation, "Host Translation index out of range");
}

bool VantleServerHandle::getNumOsTypeTranslations(int& count) {
    const std::vector<VantleOsTypeTranslation>* table = nullptr;
    CoMutexGuard guard(imp().mutex());
    const bool fetched = imp().osTypeTranslations(table);
    return countOf(fetched, table, count);
}

// A caller can reuse one object in a loop: success replaces its whole rule, and failure leaves the
// previous one in place, so the result must be checked.
bool VantleServerHandle::getOsTypeTranslation(int i, OsTypeTranslation& translation) {
    const std::vector<VantleOsTypeTranslation>* table = nullptr;
    CoMutexGuard guard(imp().mutex());
    const bool fetched = imp().osTypeTranslations(table);
    return itemOf(imp(), fetched, table, i, translation, "OS Type Translation index out of range");
}
