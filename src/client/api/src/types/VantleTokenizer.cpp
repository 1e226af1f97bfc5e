/*
 * Walks the text by index, keeping at most one separator overwritten between calls and restoring
 * it on the next.
 */
#include "types/VantleTokenizer.h"

#include "zkAssert.h"

VantleTokenizer::VantleTokenizer(char* input, char separator)
    : input_(input), _separator(separator) {
    ZK_ASSERT(input_);
}

const char* VantleTokenizer::getNext() {
    if (_done)
        return nullptr;
    // After a leading separator `_scan` is 0 and only `_next`, 1, shows that a NUL must be undone.
    if (_scan != 0 || _next != 0) {
        input_[_scan] = _separator;
        ++_scan;
    }
    std::size_t pos = _scan;
    while (input_[pos] != '\0' && input_[pos] != _separator)
        ++pos;
    const std::size_t start = _next;
    if (input_[pos] == '\0') {
        _done = true;
        return pos == 0 && start == 0 ? nullptr : input_ + start;
    }
    input_[pos] = '\0';
    _scan = pos;
    _next = pos + 1;
    return input_ + start;
}
