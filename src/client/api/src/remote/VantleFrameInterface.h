// The vocabulary of the data protocol spoken on a server's frame port or local socket
// file: the methods and their names on the wire, the text with which a server marks a
// failed fast-acknowledge frame read, the bounds of the texts of a reply, and the pure
// readers of those texts (no I/O; VantleFrameClientAPI feeds them).
//
// Stateless: safe to use from several threads.
#pragma once

#include <cstddef>

class VantleFrameInterface {
public:
    enum Method : int {
        READ_FRAME = 0,
        WRITE_FRAME = 1,
        READ_AHEAD = 2,
        NO_OP = 3,
        PULL_FILE = 4,
        PUSH_FILE = 5,
        READ_STREAM = 6,
        READ_FRAME_NO_ACK = 7,
        READ_FRAME_PARAMS = 8,
        READ_AHEAD_PARAMS = 9,
        READ_FRAME_PARAMS_NO_ACK = 10,
        READ_AHEAD_REDIRECT = 11,
        INVALIDATE_CACHE = 12,
        NUM_METHODS = 13,  // what strToMethod gives for a name it does not know
    };

    // The longest return code a reply may hold, and the longest size text.
    static constexpr std::size_t kMaxReturnCodeLength = 1023;
    static constexpr std::size_t kMaxSizeTextLength = 63;
    // Frame reads of this many bytes or fewer are always acknowledged.
    static constexpr std::size_t kMaxAcknowledgedOnlySize = 4095;
    // The longest redirection record a "ReadAheadRedirect" reply may carry: a description
    // of 128 addresses and its names is a few KiB.
    static constexpr std::size_t kMaxRedirectRecordLength = 64u * 1024u;

    // The name on the wire; only the thirteen methods have one (null otherwise).
    static const char* methodToStr(Method method);
    // The method of a name, compared exactly; NUM_METHODS for any other text.
    static Method strToMethod(const char* name);
    static const char* FAST_ACK_ERROR_PREFIX();

    // A size text as a number: decimal digits and nothing else, at least one, with a value
    // of at most the largest signed 64-bit one. False for anything else: a size that
    // cannot be read leaves the stream out of step.
    static bool parseSize(const char* text, std::size_t& value);
    // Whether a frame ID or stream name may go onto the wire: no control character (below
    // 0x20, or 0x7f). IDs come from servers too, and whatever reads the request (a
    // redirected daemon, a line-based service behind the port) must not find a line or
    // a command of a server's choosing in it.
    static bool isSendableName(const char* text);
    // Whether a fast-acknowledge frame buffer is the server's failure mark; then
    // `message` (room for `capacity` bytes) takes the text behind the prefix, up to its
    // first NUL or the end of the buffer, cut to fit.
    static bool getFastAckError(const char* buffer, std::size_t size, char* message,
                                std::size_t capacity);
};
