/*
 * Stores text in a heap buffer with separate length and capacity, and routes its allocations
 * through two replaceable hooks. Assigning and appending go through assignBytes and appendBytes,
 * which have reallocBuff secure the room before they copy the bytes and write the NUL; the
 * operators that build a new string go through concat. All empty strings without a buffer share
 * one static byte, which is recognised by its address and is not freed. New memory is obtained
 * before old memory is given up, so a failed allocation leaves a usable string.
 */
#include "CoString.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CoStringAllocator.h"
#include "seams/StringAllocatorSeam.h"
#include "zkAssert.h"

namespace Vantle {

namespace {
std::atomic<stringAllocatorSeam::AllocateFunction> s_allocate{nullptr};
std::atomic<stringAllocatorSeam::ReallocateFunction> s_reallocate{nullptr};
}  // namespace

// A null function brings back malloc or realloc. Buffers are released with std::free whichever
// function made them, so a replacement must return memory that free accepts.
void stringAllocatorSeam::setAllocate(AllocateFunction allocateFunction,
                                      ReallocateFunction reallocateFunction) {
    s_allocate.store(allocateFunction);
    s_reallocate.store(reallocateFunction);
}

void* detail::stringAllocate(std::size_t size) {
    // Loaded once, so the null test and the call use the same pointer even if setAllocate runs in
    // between.
    stringAllocatorSeam::AllocateFunction replacement = s_allocate.load();
    return replacement != nullptr ? replacement(size) : std::malloc(size);
}

void* detail::stringReallocate(void* block, std::size_t size) {
    stringAllocatorSeam::ReallocateFunction replacement = s_reallocate.load();
    return replacement != nullptr ? replacement(block, size) : std::realloc(block, size);
}

}  // namespace Vantle

namespace {

using Vantle::detail::stringAllocate;
using Vantle::detail::stringReallocate;

// A buffer for n characters and the NUL, empty; null when memory cannot be obtained.
char* allocateChars(unsigned n) {
    // Widened before the 1 for the NUL is added, so the sum is not computed in 32 bits.
    char* p = static_cast<char*>(stringAllocate(static_cast<std::size_t>(n) + 1));
    if (p != nullptr)
        p[0] = '\0';
    return p;
}

// True when p points into the n + 1 bytes at base (pointers into unrelated objects are
// compared as addresses).
bool pointsInto(const char* p, const char* base, unsigned n) {
    auto address = reinterpret_cast<std::uintptr_t>(p);
    auto start = reinterpret_cast<std::uintptr_t>(base);
    // The first test keeps the subtraction from wrapping. The bound is inclusive: with n = 5,
    // offset 5 (the place of the NUL) is still inside.
    return address >= start && address - start <= n;
}

// Lengths of C texts beyond 32 bits cannot be held; such a text is refused whole.
bool textLength(const char* s, unsigned& length) {
    std::size_t n = std::strlen(s);
    if (n >= UINT_MAX)
        return false;
    length = static_cast<unsigned>(n);
    return true;
}

}  // namespace

// ownsBuffer compares against this address, so a string whose buff_ points here has length and
// capacity 0.
char CoString::s_emptyBuff[1] = {'\0'};

CoString::CoString(const char* s) {
    unsigned n = 0;
    if (s != nullptr && textLength(s, n))
        assignBytes(s, n);
}

CoString::CoString(const char* s, unsigned n) {
    // A leading NUL gives the empty string, but later NULs are kept: "\0ab" with n = 3 is empty
    // here, whereas assign with the same arguments stores all 3 bytes.
    if (s != nullptr && n > 0 && s[0] != '\0')
        assignBytes(s, n);
}

CoString::CoString(const CoString& other) {
    // Copies by length, so embedded NULs survive. The capacity becomes the other's length, not its
    // capacity, and an empty source allocates nothing.
    assignBytes(other.buff_, other._length);
}

CoString::CoString(CoString&& other) noexcept
    : buff_(other.buff_), _length(other._length), _capacity(other._capacity) {
    // The source goes back to the shared buffer, so that its destructor does not free the block
    // taken over here.
    other.buff_ = s_emptyBuff;
    other._length = 0;
    other._capacity = 0;
}

CoString::~CoString() {
    freeBuff();
}

CoString& CoString::operator=(const CoString& other) {
    assign(other);
    return *this;
}

CoString& CoString::operator=(CoString&& other) noexcept {
    // Without this test a self-move would free the buffer and then take it over.
    if (this != &other) {
        freeBuff();
        buff_ = other.buff_;
        _length = other._length;
        _capacity = other._capacity;
        other.buff_ = s_emptyBuff;
        other._length = 0;
        other._capacity = 0;
    }
    return *this;
}

CoString& CoString::operator=(const char* s) {
    assign(s);
    return *this;
}

bool CoString::assign(const CoString& other) {
    if (this == &other)
        return true;
    return assignBytes(other.buff_, other._length);
}

bool CoString::assign(const char* s) {
    if (s == nullptr) {
        clear();
        return true;
    }
    unsigned n = 0;
    return textLength(s, n) && assignBytes(s, n);
}

bool CoString::assign(const char* s, unsigned n) {
    if (s == nullptr) {
        clear();
        return true;
    }
    return assignBytes(s, n);
}

void CoString::clear() {
    if (ownsBuffer())
        buff_[0] = '\0';
    _length = 0;
}

void CoString::reset(unsigned n) {
    if (n == 0) {
        freeBuff();
        return;
    }
    // Always a new block of exactly n, even when the old one is larger. It is obtained first, so
    // that on failure the old buffer is still there to be emptied.
    char* fresh = allocateChars(n);
    if (fresh == nullptr) {
        // Still the value asked for, only with less room.
        clear();
        return;
    }
    freeBuff();
    buff_ = fresh;
    _capacity = n;
}

CoString& CoString::operator+=(const CoString& other) {
    appendBytes(other.buff_, other._length);
    return *this;
}

CoString& CoString::operator+=(const char* s) {
    unsigned n = 0;
    if (s != nullptr && textLength(s, n))
        appendBytes(s, n);
    return *this;
}

CoString& CoString::operator+=(char c) {
    // appendBytes takes a length, so the single character needs no NUL behind it.
    if (c != '\0')
        appendBytes(&c, 1);
    return *this;
}

CoString CoString::substr(unsigned pos, unsigned n) const {
    if (pos > _length)
        return CoString();
    unsigned available = _length - pos;
    // Comparing with what is left avoids the sum pos + n, which could wrap. With length 5, pos 3
    // and n 10, two characters are available and two are taken.
    return CoString(buff_ + pos, n < available ? n : available);
}

bool CoString::operator==(const CoString& other) const {
    // The lengths are compared first, so memcmp stays within both buffers.
    return _length == other._length && std::memcmp(buff_, other.buff_, _length) == 0;
}

bool CoString::operator<(const CoString& other) const {
    // strcmp stops at the first NUL: two strings that differ only behind an embedded NUL are
    // unequal under ==, yet neither is less than the other.
    return std::strcmp(buff_, other.buff_) < 0;
}
bool CoString::operator<=(const CoString& other) const {
    return std::strcmp(buff_, other.buff_) <= 0;
}
bool CoString::operator>(const CoString& other) const {
    return std::strcmp(buff_, other.buff_) > 0;
}
bool CoString::operator>=(const CoString& other) const {
    return std::strcmp(buff_, other.buff_) >= 0;
}

bool CoString::operator==(const char* s) const {
    return s != nullptr && std::strcmp(buff_, s) == 0;
}
bool CoString::operator<(const char* s) const {
    return std::strcmp(buff_, s) < 0;
}
bool CoString::operator<=(const char* s) const {
    return std::strcmp(buff_, s) <= 0;
}
bool CoString::operator>(const char* s) const {
    return std::strcmp(buff_, s) > 0;
}
bool CoString::operator>=(const char* s) const {
    return std::strcmp(buff_, s) >= 0;
}

bool CoString::allocNewBuff(unsigned n) {
    if (n == 0) {
        freeBuff();
        return true;
    }
    char* fresh = allocateChars(n);
    if (fresh == nullptr)
        return false;
    freeBuff();
    buff_ = fresh;
    _length = n;
    _capacity = n;
    return true;
}

void CoString::freeBuff() {
    ZK_HARD_ASSERT(buff_ != nullptr);
    if (ownsBuffer())
        std::free(buff_);
    buff_ = s_emptyBuff;
    _length = 0;
    _capacity = 0;
}

// Three cases: a string on the shared buffer gets its first block, a block that is too small grows
// to exactly n with no slack, and a large enough one only changes its length. With capacity 10 and
// length 4, a call with 7 keeps the block and sets the length to 7.
bool CoString::reallocBuff(unsigned n) {
    ZK_HARD_ASSERT(buff_ != nullptr);
    if (!ownsBuffer()) {
        if (n == 0)
            return true;
        char* fresh = allocateChars(n);
        if (fresh == nullptr)
            return false;
        buff_ = fresh;
        _capacity = n;
    } else if (_capacity < n) {
        if (n == UINT_MAX)
            return false;
        // A failed realloc leaves the old block valid, so buff_ is replaced only after the null
        // check.
        void* grown = stringReallocate(buff_, static_cast<std::size_t>(n) + 1);
        if (grown == nullptr)
            return false;
        buff_ = static_cast<char*>(grown);
        _capacity = n;
    }
    _length = n;
    return true;
}

// A source inside this string's own buffer holds at most the capacity from its start,
// so the buffer is not moved for it; the bytes may overlap, hence memmove.
bool CoString::assignBytes(const char* s, unsigned n) {
    if (!reallocBuff(n))
        return false;
    // Still false when n is 0 and there was no buffer; the shared byte is then left unwritten.
    if (ownsBuffer()) {
        std::memmove(buff_, s, n);
        buff_[n] = '\0';
    }
    return true;
}

// Growing may move the buffer, so a source inside it is found again by its offset.
bool CoString::appendBytes(const char* s, unsigned n) {
    if (n == 0)
        return true;
    // Saved because reallocBuff overwrites _length, and the new bytes go behind the old ones.
    const unsigned old = _length;
    // Tested by subtraction since old + n could wrap: with old = UINT_MAX - 5, an n of 6 is
    // refused.
    if (n > UINT_MAX - old)
        return false;
    const bool inside = ownsBuffer() && pointsInto(s, buff_, _capacity);
    // Appending "abc" to itself gives offset 0 and old 3. After growth to 6 the source is read
    // from the new block, the copy lands at 3 and the NUL at 6.
    const std::size_t offset = inside ? static_cast<std::size_t>(s - buff_) : 0;
    if (!reallocBuff(old + n))
        return false;
    std::memmove(buff_ + old, inside ? buff_ + offset : s, n);
    buff_[old + n] = '\0';
    return true;
}

CoString CoString::concat(const char* a, unsigned aLength, const char* b, unsigned bLength) {
    CoString result;
    // The overflow test must come first, because the sum is passed to allocNewBuff only when it
    // fits.
    if (bLength > UINT_MAX - aLength || !result.allocNewBuff(aLength + bLength))
        return result;
    if (result.ownsBuffer()) {
        // A null text comes with the length 0 and is never read.
        if (aLength > 0)
            std::memcpy(result.buff_, a, aLength);
        if (bLength > 0)
            std::memcpy(result.buff_ + aLength, b, bLength);
        result.buff_[aLength + bLength] = '\0';
    }
    return result;
}

namespace {
unsigned lengthOrZero(const char* s) {
    unsigned n = 0;
    return s != nullptr && textLength(s, n) ? n : 0;
}
}  // namespace

CoString operator+(const CoString& a, const CoString& b) {
    return CoString::concat(a.buff_, a._length, b.buff_, b._length);
}
CoString operator+(const CoString& a, const char* b) {
    return CoString::concat(a.buff_, a._length, b, lengthOrZero(b));
}
CoString operator+(const char* a, const CoString& b) {
    return CoString::concat(a, lengthOrZero(a), b.buff_, b._length);
}
CoString operator+(const CoString& a, char b) {
    // The address of the parameter serves as a one-byte run; it stays valid until concat has
    // copied it.
    return CoString::concat(a.buff_, a._length, &b, b != '\0' ? 1 : 0);
}
CoString operator+(char a, const CoString& b) {
    return CoString::concat(&a, a != '\0' ? 1 : 0, b.buff_, b._length);
}

bool operator==(const char* a, const CoString& b) {
    return b == a;
}
bool operator!=(const char* a, const CoString& b) {
    return b != a;
}
bool operator<(const char* a, const CoString& b) {
    // The operands swap sides, so the ordering is mirrored: "a" < b is asked as b > "a".
    return b > a;
}
bool operator<=(const char* a, const CoString& b) {
    return b >= a;
}
bool operator>(const char* a, const CoString& b) {
    return b < a;
}
bool operator>=(const char* a, const CoString& b) {
    return b <= a;
}
