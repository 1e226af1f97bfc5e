#include "rcValue.h"

namespace Vantle {

namespace {
constexpr std::size_t kInitialCapacity = 256;
// A value once grown beyond this (a long line) gives its buffer back when it is emptied:
// a connection that sent one huge value does not keep it for the rest of its life.
constexpr std::size_t kKeptCapacity = 64 * 1024;
}  // namespace

rcValue::rcValue() : _text(kInitialCapacity), _escapePending(false) {}

void rcValue::clear() {
    if (_text.capacity() > kKeptCapacity)
        _text.clearAndShrink(kInitialCapacity);
    else
        _text.clear();
    _escapePending = false;
}

std::string rcValue::escapedValue() const {
    std::string out;
    appendEscapedTo(out);
    return out;
}

void rcValue::appendEscaped(const char* raw, std::size_t n, std::string& out) {
    out.reserve(out.size() + n + n / 10 + 1);
    // Runs without anything to escape are copied whole.
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = raw[i];
        if (c != '\n' && c != '\t' && c != '\\')
            continue;
        out.append(raw + start, i - start);
        out += '\\';
        out += c == '\n' ? 'n' : c == '\t' ? 't' : '\\';
        start = i + 1;
    }
    out.append(raw + start, n - start);
}

}  // namespace Vantle
