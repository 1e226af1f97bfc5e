// The bound on one request or reply line of the remote-call protocol, shared by the
// request parser (servers) and the reply parser (clients). A peer must not be able to
// grow a parser without end by never sending a line feed; the largest frame-less
// messages (frame and path lists of long clips, metadata) stay far below it.
#pragma once

#include <algorithm>

#include <cstddef>

namespace Vantle {

// Longest line a parser accepts, in wire bytes before its line feed.
constexpr std::size_t rcMaxLineLength = 64u * 1024u * 1024u;
// Longest line a server accepts from a connection that has not logged in: the only line
// it may send then is its login record, a few hundred bytes. Without this bound every
// connection, logged in or not, could make the server hold a line of rcMaxLineLength.
constexpr std::size_t rcMaxLoginLineLength = 64u * 1024u;
// Longest type, object ID or method name of a request, and longest code of a reply.
// These are short words by nature; a longer one is a protocol error, so that a peer
// cannot make a connection keep field buffers as large as a whole line.
constexpr std::size_t rcMaxFieldLength = 4096;

// Counts the wire bytes of the line being parsed. Once the line passes its maximum
// (rcMaxLineLength unless set otherwise) every further byte, the line feed included,
// raises CoException until reset: the rest of that line must never be taken for a line
// of its own. One thread at a time.
class rcLineLimit {
public:
    // Counts one received byte; true when it is the line feed that ends the line.
    bool endsLine(char c) {
        if (c == '\n') {
            if (_length > _max)
                fail();
            return true;
        }
        if (_length >= _max)
            fail();
        ++_length;
        return false;
    }
    // Counts `n` received bytes none of which is a line feed: endsLine of each at once.
    void count(std::size_t n) {
        if (n > _max - std::min(_length, _max))
            fail();
        _length += n;
    }
    // Refuses the line because one of its fields passed rcMaxFieldLength: this byte and
    // the rest of the line raise CoException as after an overlong line.
    [[noreturn]] void failField() const;
    void reset() { _length = 0; }
    // Changed between lines, after reset.
    void setMax(std::size_t max) { _max = max; }
    std::size_t max() const { return _max; }

private:
    [[noreturn]] void fail() const;

    std::size_t _max = rcMaxLineLength;
    // Reaches _max + 1 only after a failure, which it then remembers.
    mutable std::size_t _length = 0;
};

}  // namespace Vantle
