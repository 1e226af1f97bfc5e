// Stand-in of the macOS SystemConfiguration framework (see CoreFoundation/CoreFoundation.h
// for what the stand-in is): the preferences with the current network set, its services
// and their interfaces, and the dynamic store with its change notifications. A build on a
// Mac uses the real framework instead.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

extern "C" {

typedef const struct SCStandInPreferences* SCPreferencesRef;
typedef const struct SCStandInNetworkSet* SCNetworkSetRef;
typedef const struct SCStandInNetworkService* SCNetworkServiceRef;
typedef const struct SCStandInNetworkInterface* SCNetworkInterfaceRef;
typedef const struct SCStandInDynamicStore* SCDynamicStoreRef;

// The error of the last failed call of the calling thread, and its text.
int SCError(void);
const char* SCErrorString(int status);

SCPreferencesRef SCPreferencesCreate(CFAllocatorRef allocator, CFStringRef name,
                                     CFStringRef prefsID);
SCNetworkSetRef SCNetworkSetCopyCurrent(SCPreferencesRef prefs);
CFArrayRef SCNetworkSetGetServiceOrder(SCNetworkSetRef set);
SCNetworkServiceRef SCNetworkServiceCopy(SCPreferencesRef prefs, CFStringRef serviceID);
Boolean SCNetworkServiceGetEnabled(SCNetworkServiceRef service);
SCNetworkInterfaceRef SCNetworkServiceGetInterface(SCNetworkServiceRef service);
CFStringRef SCNetworkInterfaceGetBSDName(SCNetworkInterfaceRef interface);
CFStringRef SCNetworkInterfaceGetLocalizedDisplayName(SCNetworkInterfaceRef interface);
CFStringRef SCNetworkInterfaceGetInterfaceType(SCNetworkInterfaceRef interface);
Boolean SCNetworkInterfaceCopyMediaOptions(SCNetworkInterfaceRef interface,
                                           CFDictionaryRef* current, CFDictionaryRef* active,
                                           CFArrayRef* available, Boolean filter);

typedef struct {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
} SCDynamicStoreContext;
typedef void (*SCDynamicStoreCallBack)(SCDynamicStoreRef store, CFArrayRef changedKeys, void* info);

extern const CFStringRef kSCDynamicStoreDomainState;
extern const CFStringRef kSCCompAnyRegex;
extern const CFStringRef kSCEntNetIPv4;
extern const CFStringRef kSCEntNetIPv6;
extern const CFStringRef kSCEntNetDNS;

SCDynamicStoreRef SCDynamicStoreCreate(CFAllocatorRef allocator, CFStringRef name,
                                       SCDynamicStoreCallBack callout,
                                       SCDynamicStoreContext* context);
CFStringRef SCDynamicStoreKeyCreateComputerName(CFAllocatorRef allocator);
CFStringRef SCDynamicStoreKeyCreateHostNames(CFAllocatorRef allocator);
CFStringRef SCDynamicStoreKeyCreateNetworkGlobalEntity(CFAllocatorRef allocator, CFStringRef domain,
                                                       CFStringRef entity);
CFStringRef SCDynamicStoreKeyCreateNetworkInterfaceEntity(CFAllocatorRef allocator,
                                                          CFStringRef domain,
                                                          CFStringRef interfaceName,
                                                          CFStringRef entity);
// Keys are matched whole, patterns as POSIX extended regular expressions of a whole key.
Boolean SCDynamicStoreSetNotificationKeys(SCDynamicStoreRef store, CFArrayRef keys,
                                          CFArrayRef patterns);
CFRunLoopSourceRef SCDynamicStoreCreateRunLoopSource(CFAllocatorRef allocator,
                                                     SCDynamicStoreRef store, CFIndex order);

}  // extern "C"
