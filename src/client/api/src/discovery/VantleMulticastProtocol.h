// The two texts through which clients and servers tell each other which servers exist:
// the discovery datagram (an attribute stream of "Version", "Type" and "Data") and the
// daemon list returned by "GetDaemonList" (an attribute stream of "Count" and one
// "Node<i>" description each). No I/O and no state: safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/VantleDaemonInfo.h"
#include "rcAttrStream.h"

class VantleMulticastProtocol {
public:
    VantleMulticastProtocol() = delete;

    enum RequestType : int {
        INVALID = 0,
        START_OF_SERVICES = 70,
        DISCOVER_SERVERS = 71,
        DISCOVER_SERVERS_REPLY = 72,
        REMOVE_SERVER = 73,
        FIND_SERVERS = 74,
        END_OF_SERVICES = 75,
    };

    // The longest datagram read: a longer one arrives cut and is dropped whole.
    static constexpr std::size_t kMaxDatagramSize = 1023;

    // The datagram text, without a terminating NUL.
    static std::string create(RequestType type, const Vantle::rcAttrStream& data);
    // Checks and splits a received datagram text. On false the reason is posted as an
    // error; type may already have been set when only the data is missing.
    static bool parse(const char* text, RequestType& type, Vantle::rcAttrStream& data);
    // The same for `length` received bytes; more than kMaxDatagramSize is refused.
    static bool parse(const char* datagram, std::size_t length, RequestType& type,
                      Vantle::rcAttrStream& data);
    // The same without posting anything: on false `reason` says why, naming the
    // datagram's bytes only escaped. Received datagrams go through this form: they come
    // from anyone on the network, and their reader decides what to log and how often.
    static bool parseQuietly(const char* datagram, std::size_t length, RequestType& type,
                             Vantle::rcAttrStream& data, std::string& reason);
    // Whether the text is an attribute stream of whole records: a name without blank,
    // one blank, a decimal length, one blank and exactly that many value bytes, up to
    // the end of the text. The attribute-stream reader posts an error for a malformed
    // record; checking first keeps outside text from making it post.
    static bool isWellFormedStream(const char* text, std::size_t length);

    // The daemon list text of `list`, replacing the content of out.
    static void encode(const std::vector<VantleDaemonInfo>& list, std::string& out);
    // Appends the descriptions of a daemon list text, only those of `database` when it is
    // neither null nor empty. A node port of 0 becomes 7549. The loop is bounded by the
    // records present, whatever the count claims, and stops once `max` descriptions were
    // appended (the rest are neither read nor built).
    static void decode(const std::string& text, std::vector<VantleDaemonInfo>& list,
                       const char* database, std::size_t max = SIZE_MAX);

    // The enumerator's name, "UNKNOWN" for any other value.
    static const char* getRequestTypeStr(RequestType type);

private:
    // parse, posting its refusals, or keeping them in `reason` when it is not null.
    static bool read(const char* datagram, std::size_t length, RequestType& type,
                     Vantle::rcAttrStream& data, std::string* reason);
};
