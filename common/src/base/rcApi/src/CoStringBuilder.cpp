/*
 * Holds text in one malloc'd buffer with an explicit length, so bytes may include NUL. Setters go
 * through reserveForSet, which may discard the old text, while appends go through grow, which
 * keeps it. Both leave the length at least one below the capacity, and c_str relies on that spare
 * byte to terminate the text. A failed allocation throws before any member changes, except in
 * clearAndShrink, which keeps the larger buffer.
 */
#include "CoStringBuilder.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "CoException.h"
#include "zkAssert.h"
#include "StringUtil.h"

namespace Vantle {

namespace {

// a × b, or SIZE_MAX when the product does not fit: no allocation can satisfy it.
std::size_t saturatedProduct(std::size_t a, std::size_t b) {
    std::size_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return SIZE_MAX;
    return product;
}

// Clamps to what the %ld in the messages can print; SIZE_MAX would otherwise show as -1.
long forDetails(std::size_t n) {
    return n > LONG_MAX ? LONG_MAX : static_cast<long>(n);
}

}  // namespace

CoStringBuilder::CoStringBuilder(std::size_t capacity) : _size(capacity), _buff(nullptr), _len(0) {
    ZK_HARD_ASSERT(_size > 0);
    _buff = static_cast<char*>(std::malloc(_size));
    if (_buff == nullptr)
        CO_THROW(StringUtil::errnoText(ENOMEM).c_str(), "Unable to allocate %ld bytes.", forDetails(_size));
}

CoStringBuilder::CoStringBuilder(const CoStringBuilder& other)
    : _size(other._size), _buff(nullptr), _len(other._len) {
    _buff = static_cast<char*>(std::malloc(_size));
    if (_buff == nullptr)
        CO_THROW(StringUtil::errnoText(ENOMEM).c_str(), "Unable to allocate %ld bytes.", forDetails(_size));
    std::memcpy(_buff, other._buff, _len);
}

CoStringBuilder& CoStringBuilder::operator=(const CoStringBuilder& other) {
    if (this != &other) {
        // The capacity of the other builder is not taken over: this one grows from its own, and
        // only if the text does not fit.
        reserveForSet(other._len);
        std::memcpy(_buff, other._buff, other._len);
        _len = other._len;
    }
    return *this;
}

CoStringBuilder::~CoStringBuilder() {
    std::free(_buff);
}

// Makes room for n bytes plus the NUL, dropping the contents when a new buffer is needed.
// The new buffer is obtained before the old one is released, so that a failure leaves
// the builder as it was instead of without a buffer.
void CoStringBuilder::reserveForSet(std::size_t n) {
    if (_size - 1 >= n)
        return;
    // The factor is (n + 1) / _size + 1, split up so that n + 1 cannot wrap. With _size 16, n = 15
    // has already returned above, n = 16 gives factor 2 and 32 bytes, n = 31 gives 3 and 48.
    const std::size_t size = saturatedProduct(_size, n / _size + (n % _size + 1) / _size + 1);
    char* buff = size == SIZE_MAX ? nullptr : static_cast<char*>(std::malloc(size));
    if (buff == nullptr)
        CO_THROW(StringUtil::errnoText(ENOMEM).c_str(), "Unable to allocate buffer of %ld bytes.",
                 forDetails(size));
    std::free(_buff);
    _buff = buff;
    _size = size;
    _len = 0;
}

void CoStringBuilder::setValue(const char* text) {
    const std::size_t n = text == nullptr ? 0 : std::strlen(text);
    reserveForSet(n);
    if (n > 0)
        std::memcpy(_buff, text, n);
    _len = n;
}

void CoStringBuilder::setValue(const std::string& text) {
    reserveForSet(text.size());
    // Copies by size, so NULs inside the text survive, unlike in the overload above.
    std::memcpy(_buff, text.data(), text.size());
    _len = text.size();
}

CoStringBuilder& CoStringBuilder::operator+=(char c) {
    if (_size - 1 < _len + 1)
        grow(2);
    _buff[_len++] = c;
    return *this;
}

void CoStringBuilder::append(const char* text, std::size_t n) {
    if (n == 0)
        return;
    std::size_t total = 0;
    // A wrapped sum would be small and pass the capacity test below.
    if (__builtin_add_overflow(_len, n, &total))
        CO_THROW(StringUtil::errnoText(ENOMEM).c_str(), "Unable to grow string buffer to %ld bytes.", LONG_MAX);
    if (_size - 1 < total) {
        // The text may be a part of this builder, which growing moves.
        const bool inside = text >= _buff && text < _buff + _size;
        const std::size_t offset = inside ? static_cast<std::size_t>(text - _buff) : 0;
        // Counts a whole extra _size for the bytes already held, so the factor is at least 2. With
        // _size 16, _len 10 and n = 20 it is 1 + 1 + 1 = 3: 48 bytes for the 31 needed.
        grow(n / _size + (n % _size + _size + 1) / _size + 1);
        if (inside)
            text = _buff + offset;
    }
    std::memcpy(_buff + _len, text, n);
    _len = total;
}

void CoStringBuilder::grow(std::size_t factor) {
    if (factor < 2)
        return;
    const std::size_t size = saturatedProduct(_size, factor);
    // A failed realloc leaves the old block valid, so _buff is replaced only after the check.
    char* buff = size == SIZE_MAX ? nullptr : static_cast<char*>(std::realloc(_buff, size));
    if (buff == nullptr)
        CO_THROW(StringUtil::errnoText(ENOMEM).c_str(), "Unable to grow string buffer to %ld bytes.",
                 forDetails(size));
    _buff = buff;
    _size = size;
}

void CoStringBuilder::clearAndShrink(std::size_t capacity) {
    ZK_HARD_ASSERT(capacity > 0);
    _len = 0;
    if (_size <= capacity)
        return;
    // A fresh block rather than realloc, since there are no contents left to move.
    char* buff = static_cast<char*>(std::malloc(capacity));
    if (buff == nullptr)
        return;
    std::free(_buff);
    _buff = buff;
    _size = capacity;
}

const char* CoStringBuilder::c_str() const {
    ZK_HARD_ASSERT(_len < _size);
    // Writes to the buffer despite const; the pointer returned lasts until the buffer is next
    // replaced.
    _buff[_len] = '\0';
    return _buff;
}

}  // namespace Vantle
