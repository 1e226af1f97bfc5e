// The facility network configuration file network.cfg: the host's UUID and display name,
// the interface lists, self-discovery settings, address-range filters and the dynamic
// port range. One instance per process. The file is read on the first query, watched
// through the file monitor from a second later on (a change made meanwhile counts when
// the watch begins) and read again at the first query after it changed; each reload
// tells the observers with a content-changed hint.
//
// Threads: safe to call from several threads; observers are told after the
// configuration's mutex is released. Lock order: file monitor, then the observers' lock,
// then this mutex; the file monitor is called with neither of the last two held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoLastErrLogger.h"
#include "CoMutex.h"
#include "CoWeakSubject.h"

namespace Vantle {

class CoConfigFileReader;

class CoNetworkConfig : public CoLastErrLogger, public CoWeakSubject {
public:
    // An address range, both ends included, in host byte order.
    struct IPRangeFilter {
        uint32_t low = 0;
        uint32_t high = 0;
        // False for a text that is no IPv4 address (an IPv6 address, garbage).
        bool inRange(const char* address) const;
    };

    static constexpr unsigned kDynamicPortLow = 49152;
    static constexpr unsigned kDynamicPortHigh = 65535;

    static CoNetworkConfig& getInstance();
    // ZK_NETWORK_CFG_FILE (ignored in set-user-ID programs), else the default path.
    static const char* getConfigFileName();

    // Writes the file from the built-in template when it is missing, and gives it a UUID
    // when it has none.
    bool createIfMissing();
    // The next query reads the file again; with notify the observers are told now.
    void reset(bool notify);

    // Every query reads the file when needed and returns false only when that failed;
    // the reason is the last error, and the values then come from the last good read
    // (or the defaults). A missing key gives the default; so does a number that is no
    // whole number (or out of its range), with a warning that names the file, the line
    // and the value used (CoSettingWarnings), as do the lines a read ignored.
    bool getToken(const char* section, const char* name, std::string& out,
                  const char* defaultValue);
    bool getToken(const char* section, const char* name, unsigned& out, unsigned defaultValue);
    // Comma-separated, each piece trimmed, empty pieces kept.
    bool getToken(const char* section, const char* name, std::vector<std::string>& out,
                  const char* defaultValue);

    bool getUUID(std::string& out);
    bool getDisplayName(std::string& out);
    bool getMetadataInterfaces(std::vector<std::string>& out);
    bool getDataInterfaces(std::vector<std::string>& out);
    bool getMulticastInterfaces(std::vector<std::string>& out);
    // The value passed in is the default.
    bool getSelfDiscoveryPort(unsigned& inOut);
    bool getSelfDiscoveryTTL(unsigned& inOut);
    bool getSelfDiscoveryScope(std::string& inOut);
    // An invalid range gives 49152 to 65535 and false.
    bool getDynamicPortRange(unsigned& low, unsigned& high);

    // Appends the ranges of [Filtering] Accept and Reject.
    void getIPRangeFilters(std::vector<IPRangeFilter>& accept, std::vector<IPRangeFilter>& reject);
    std::string getIPRangeFiltersInfo();
    // In an accept range (when there are any) and in no reject range.
    bool isIPInValidRange(const char* address);

    // Parses a comma-separated list of ranges ("a.b.c.d", "a.b.c.d/bits",
    // "a.b.c.d/m.m.m.m"); a token that is none of these is skipped with a warning.
    static void parseIPRangeFilters(const std::string& text, std::vector<IPRangeFilter>& out);

    // Copies the last error, under the configuration's mutex, into another logger.
    void copyLastErrorTo(const CoLastErrLogger& target) const;
    // The last error, for a caller that says it: false when it was said already since
    // the file was last read (by the configuration or by such a caller), so that the
    // same reason is not repeated by every query that meets it; true, and counted as said
    // from now on, otherwise.
    bool untoldLastError(std::string& text);

    // The built-in template of the file.
    static const char* getTemplate();

    // Whether the file on disk is no longer the one read last (its identity, size or
    // times differ): for a watch that began after the read.
    bool changedSinceRead() const;

    ~CoNetworkConfig() override;

private:
    CoNetworkConfig();

    // What a query has to say, gathered under the mutex and said once it is released:
    // the message router may be a program's log callback, which may read the
    // configuration again.
    struct Sayings {
        std::vector<std::string> warnings;  // about the file's lines and values
        std::vector<CoMsg::Msg> errors;     // kept as the last error, to be routed
    };
    // An error kept as the last error (keepError): it is to be said unless it was said
    // last.
    void failNoLock(Sayings& sayings, std::optional<CoMsg::Msg> message) const;
    void say(const Sayings& sayings) const;

    // Reads the file when needed; with create writes it from the template when missing
    // and adds a missing UUID. `reloaded` says the file was read anew, `watchPath` is
    // then the path to watch.
    bool parseNoLock(bool create, bool& reloaded, std::string& watchPath, Sayings& sayings);
    // After the mutex is released: moves the watch and tells the observers of a reload.
    void afterParse(bool reloaded, const std::string& watchPath);
    // The frame of every query: parses when needed under the mutex, hands `read` the
    // parser (null before the first read) and the sayings still under it, says them and
    // calls afterParse once it is released. The parse's result.
    template <class Read>
    bool query(bool create, Read read);
    // Dispatches a content-changed hint; a watch move asked for meanwhile follows it.
    void tellObservers();
    // An unsigned value within [low, high]; anything else gives the default and a warning.
    bool getNumber(const char* section, const char* name, unsigned& out, unsigned defaultValue,
                   unsigned low, unsigned high);

    // What stat said of a file: enough to tell that it was written or replaced.
    struct FileState {
        bool exists = false;
        uint64_t device = 0, inode = 0, size = 0, modifiedNs = 0, changedNs = 0;
        bool operator==(const FileState& other) const;
    };
    static FileState stateOf(const std::string& path);

    std::unique_ptr<CoConfigFileReader> _parser;  // the last good read, null before
    bool _stale = true;                           // the next query must read the file
    FileState _read;                              // the file as it was before that read
    std::string _path;                            // the file the parser read
    // The error said last since the file was last read: a reason that every query meets
    // again (a file that cannot be read, a host without a UUID) is said once.
    mutable std::string _said;
    mutable CoMutex _mutex;
};

}  // namespace Vantle
