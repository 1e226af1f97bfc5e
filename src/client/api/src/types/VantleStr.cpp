#include "Vantle/VantleStr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "CoStringAllocator.h"
#include "zkAssert.h"

namespace {

using Vantle::detail::stringAllocate;
using Vantle::detail::stringReallocate;

// 32-bit lengths: a text this long or longer cannot be held with its NUL.
constexpr uint32_t kNoRoom = UINT32_MAX;

// True when p points into the n + 1 bytes at base.
bool pointsInto(const char* p, const char* base, unsigned n) {
    auto address = reinterpret_cast<std::uintptr_t>(p);
    auto start = reinterpret_cast<std::uintptr_t>(base);
    return address >= start && address - start <= n;
}

// The length of a C text, or kNoRoom for one that no string can hold.
unsigned textLength(const char* text) {
    const std::size_t n = std::strlen(text);
    return n >= kNoRoom ? kNoRoom : static_cast<unsigned>(n);
}

}  // namespace

char VantleStr::s_emptyBuff[1] = {'\0'};

VantleStr::VantleStr(const char* text) {
    if (text != nullptr)
        assignBytes(text, textLength(text));
}

VantleStr::VantleStr(const char* text, unsigned length) {
    if (text != nullptr && length > 0 && text[0] != '\0')
        assignBytes(text, length);
}

VantleStr::VantleStr(const VantleStr& other) {
    assignBytes(other._buff, other._length);
}

VantleStr::VantleStr(VantleStr&& other) noexcept : _buff(other._buff), _length(other._length) {
    other._buff = s_emptyBuff;
    other._length = 0;
}

VantleStr::~VantleStr() {
    // freeBuff() without resetting what goes now: most strings that go are empty ones of
    // larger objects, and each is one check here.
    ZK_TSY_ASSERT(_length > 0 ? _buff != nullptr : _buff == s_emptyBuff);
    if (_length > 0)
        std::free(_buff);
}

VantleStr& VantleStr::operator=(const VantleStr& other) {
    if (this != &other)
        assignBytes(other._buff, other._length);
    return *this;
}

VantleStr& VantleStr::operator=(VantleStr&& other) noexcept {
    if (this != &other) {
        std::swap(_buff, other._buff);
        std::swap(_length, other._length);
        other.freeBuff();
    }
    return *this;
}

VantleStr& VantleStr::operator=(const char* text) {
    if (text == nullptr)
        freeBuff();
    else
        assignBytes(text, textLength(text));
    return *this;
}

VantleStr& VantleStr::operator+=(const VantleStr& other) {
    appendBytes(other._buff, other._length);
    return *this;
}

VantleStr& VantleStr::operator+=(const char* text) {
    if (text != nullptr)
        appendBytes(text, textLength(text));
    return *this;
}

VantleStr& VantleStr::operator+=(char c) {
    if (c != '\0')
        appendBytes(&c, 1);
    return *this;
}

VantleStr VantleStr::substr(unsigned pos, unsigned count) const {
    if (pos > _length)
        return VantleStr();
    const unsigned available = _length - pos;
    // The (text, length) constructor gives the empty string for a count of 0 and for a
    // NUL at pos.
    return VantleStr(_buff + pos, count < available ? count : available);
}

bool VantleStr::operator==(const VantleStr& other) const {
    return _length == other._length && std::memcmp(_buff, other._buff, _length) == 0;
}

bool VantleStr::operator<(const VantleStr& other) const {
    return std::strcmp(_buff, other._buff) < 0;
}

bool VantleStr::operator==(const char* text) const {
    // A C text holds no NUL inside, so a string that does equals none.
    return text != nullptr && std::strlen(text) == _length &&
           std::memcmp(_buff, text, _length) == 0;
}

bool operator==(const char* text, const VantleStr& s) {
    return s == text;
}

bool operator!=(const char* text, const VantleStr& s) {
    return s != text;
}

void VantleStr::freeBuff() {
    ZK_TSY_ASSERT(_buff != nullptr);
    if (_length > 0)
        std::free(_buff);
    else
        ZK_TSY_ASSERT(_buff == s_emptyBuff);
    _buff = s_emptyBuff;
    _length = 0;
}

bool VantleStr::reallocBuff(unsigned count) {
    ZK_TSY_ASSERT(_buff != nullptr);
    if (count == 0 || count == kNoRoom) {
        freeBuff();
        return false;
    }
    if (_length > 0) {
        void* resized = stringReallocate(_buff, std::size_t{count} + 1);
        if (resized == nullptr) {
            freeBuff();
            return false;
        }
        _buff = static_cast<char*>(resized);
    } else {
        ZK_TSY_ASSERT(_buff == s_emptyBuff);
        char* fresh = static_cast<char*>(stringAllocate(std::size_t{count} + 1));
        if (fresh == nullptr)
            return false;
        fresh[0] = '\0';
        _buff = fresh;
    }
    _length = count;
    return true;
}

bool VantleStr::allocNewBuff(unsigned count) {
    freeBuff();
    return reallocBuff(count);
}

// A source inside this string's own block is copied out first: shrinking the block could
// cut it off.
void VantleStr::assignBytes(const char* text, unsigned count) {
    if (_length > 0 && pointsInto(text, _buff, _length)) {
        VantleStr copy(text, count);
        *this = std::move(copy);
        return;
    }
    if (!allocNewBuff(count))
        return;
    std::memcpy(_buff, text, count);
    _buff[count] = '\0';
}

// Growing may move the block, so a source inside it is found again by its offset.
void VantleStr::appendBytes(const char* text, unsigned count) {
    if (count == 0)
        return;
    const unsigned old = _length;
    const bool inside = old > 0 && pointsInto(text, _buff, old);
    const std::size_t offset = inside ? static_cast<std::size_t>(text - _buff) : 0;
    const uint64_t total = uint64_t{old} + count;
    if (!reallocBuff(total >= kNoRoom ? kNoRoom : static_cast<unsigned>(total)))
        return;
    std::memmove(_buff + old, inside ? _buff + offset : text, count);
    _buff[old + count] = '\0';
}
