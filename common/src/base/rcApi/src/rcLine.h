// The bound on one request or reply line of the remote-call protocol, shared by the
// request parser (servers) and the reply parser (clients). A peer must not be able to
// grow a parser without end by never sending a line feed; the largest frame-less
// messages (frame and path lists of long clips, metadata) stay far below it.
#pragma once

#include <cstddef>

namespace Vantle {

// Longest line a parser accepts, in wire bytes before its line feed.
constexpr std::size_t rcMaxLineLength = 64u * 1024u * 1024u;

// Counts the wire bytes of the line being parsed. Once the line passes rcMaxLineLength
// every further byte, the line feed included, raises CoException until reset: the rest
// of that line must never be taken for a line of its own. One thread at a time.
class rcLineLimit {
public:
    // Counts one received byte; true when it is the line feed that ends the line.
    bool endsLine(char c) {
        if (c == '\n') {
            if (_length > rcMaxLineLength)
                fail();
            return true;
        }
        if (_length >= rcMaxLineLength)
            fail();
        ++_length;
        return false;
    }
    void reset() { _length = 0; }

private:
    [[noreturn]] void fail() const;

    // Reaches rcMaxLineLength + 1 only after a failure, which it then remembers.
    mutable std::size_t _length = 0;
};

}  // namespace Vantle
