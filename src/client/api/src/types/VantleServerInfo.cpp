/*
 * Keeps a server's description behind an owning pointer and forwards the public calls to it.
 * Moving leaves that pointer null, so the code reaches the description through the two info()
 * overloads: the const one falls back on a shared default description, the other allocates a fresh
 * one to write into. Getters and comparisons take the first way, setters and copy assignment into
 * an object the second. VantleServerInfoAccess goes through the same overloads to copy
 * descriptions in and hand them out.
 */
#include "Vantle/VantleServerInfo.h"

#include "discovery/VantleDaemonInfo.h"
#include "types/VantleServerInfoAccess.h"

// Deriving from the description lets an Imp reference pass as a VantleDaemonInfo, which is how
// VantleServerInfoAccess reads and fills it.
struct VantleServerInfo::Imp : VantleDaemonInfo {
    Imp() = default;
    explicit Imp(const VantleDaemonInfo& info) : VantleDaemonInfo(info) {}
};

VantleServerInfo::VantleServerInfo() : _imp(std::make_unique<Imp>()) {}

// Copies through other.info(), so copying a moved-from info gives a default description rather
// than a null pointer.
VantleServerInfo::VantleServerInfo(const VantleServerInfo& other)
    : _imp(std::make_unique<Imp>(other.info())) {}

VantleServerInfo::VantleServerInfo(VantleServerInfo&& other) noexcept = default;

VantleServerInfo& VantleServerInfo::operator=(const VantleServerInfo& other) {
    if (this != &other)
        info() = other.info();
    return *this;
}

VantleServerInfo& VantleServerInfo::operator=(VantleServerInfo&& other) noexcept = default;

// Defaulted here, where Imp is complete, because destroying the unique_ptr needs the whole type.
VantleServerInfo::~VantleServerInfo() = default;

const VantleServerInfo::Imp& VantleServerInfo::info() const {
    // What a moved-from info reads as; never destroyed, as any thread may read one up to exit.
    static const Imp& movedFrom = *new Imp;
    return _imp != nullptr ? *_imp : movedFrom;
}

// A moved-from object gets its own description before a write, which keeps writes off the default
// one that readers share.
VantleServerInfo::Imp& VantleServerInfo::info() {
    if (_imp == nullptr)
        _imp = std::make_unique<Imp>();
    return *_imp;
}

VantleServerInfo VantleServerInfoAccess::make(const VantleDaemonInfo& info) {
    VantleServerInfo made;
    assign(made, info);
    return made;
}

void VantleServerInfoAccess::assign(VantleServerInfo& target, const VantleDaemonInfo& info) {
    VantleDaemonInfo& held = target.info();
    // `info` may be the very reference daemonInfo() gave for this target; then there is nothing to
    // copy.
    if (&held != &info)
        held = info;
}

// The reference points into the info's own description and dies with it; after a move it belongs
// to the new owner. A moved-from info yields the shared default.
const VantleDaemonInfo& VantleServerInfoAccess::daemonInfo(const VantleServerInfo& info) {
    return info.info();
}

const char* VantleServerInfo::getHostname() const {
    return info().getHostName();
}
const char* VantleServerInfo::getHostUUID() const {
    return info().getHostUUID();
}
const char* VantleServerInfo::getDisplayName() const {
    return info().getDisplayName();
}
const char* VantleServerInfo::getProduct() const {
    return info().getProduct();
}
const char* VantleServerInfo::getVendor() const {
    return info().getVendor();
}
const char* VantleServerInfo::getProductVersionStr() const {
    return info().getProductVersionString();
}
const char* VantleServerInfo::getStorageId() const {
    return info().getStorageId();
}
const char* VantleServerInfo::getDatabase() const {
    return info().getDatabase();
}

int VantleServerInfo::getVersionMajor() const {
    return info().versionMajor;
}
int VantleServerInfo::getVersionMinor() const {
    return info().versionMinor;
}
int VantleServerInfo::getVersionMaint() const {
    return info().versionMaint;
}

int VantleServerInfo::getProductVersionMajor() const {
    return info().getProductVersionMajorNumber();
}
int VantleServerInfo::getProductVersionMinor() const {
    return info().getProductVersionMinorNumber();
}
int VantleServerInfo::getProductVersionMaint() const {
    return info().getProductVersionMaintNumber();
}
int VantleServerInfo::getProductBuild() const {
    return info().getProductBuildNumber();
}

VantleOS::OsType VantleServerInfo::getOsType() const {
    return info().getOsType();
}
int VantleServerInfo::getNodePort() const {
    return info().getNodePort();
}
int VantleServerInfo::getFramePort() const {
    return info().getFramePort();
}
// The index is passed on unchecked; what an out-of-range one gives is up to the description.
const char* VantleServerInfo::getMetadataIP(unsigned i) const {
    return info().getMetadataIP(i);
}
const char* VantleServerInfo::getDataIP(unsigned i) const {
    return info().getDataIP(i);
}

VantleServerId VantleServerInfo::getId() const {
    return info().getServerId();
}

// On a moved-from info the first setter starts from a default description, so fields set before
// the move are gone.
void VantleServerInfo::setProduct(const char* product) {
    info().setProduct(product);
}
void VantleServerInfo::setVendor(const char* vendor) {
    info().setVendor(vendor);
}
void VantleServerInfo::setProductVersionStr(const char* version) {
    info().setProductVersionString(version);
}
void VantleServerInfo::setStorageId(const char* storageId) {
    info().setStorageId(storageId);
}
void VantleServerInfo::setDatabase(const char* database) {
    info().setDatabase(database);
}
void VantleServerInfo::setProductVersionMajor(int number) {
    info().setProductVersionMajorNumber(number);
}
void VantleServerInfo::setProductVersionMinor(int number) {
    info().setProductVersionMinorNumber(number);
}
void VantleServerInfo::setProductVersionMaint(int number) {
    info().setProductVersionMaintNumber(number);
}
void VantleServerInfo::setProductBuild(int number) {
    info().setProductBuildNumber(number);
}
void VantleServerInfo::setFlags(unsigned flags) {
    info().setFlags(flags);
}

bool VantleServerInfo::isLocal() const {
    return info().isLocal();
}
bool VantleServerInfo::hasSessions() const {
    return info().hasSessions();
}
bool VantleServerInfo::isSameServer(const VantleServerId& id) const {
    return info().isSameServer(id);
}
bool VantleServerInfo::isSameServer(const VantleServerInfo& other) const {
    return info().isSameServer(other.info());
}
// Compares the descriptions, not the pointers, so a moved-from info takes part as a default one.
bool VantleServerInfo::operator==(const VantleServerInfo& other) const {
    return info() == other.info();
}
