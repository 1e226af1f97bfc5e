// A plain bit set over an enumeration whose values are bit numbers (0 .. 31), for option
// sets such as { CREATE_PARENTS, IGNORE_EXISTING }. A value type; one thread at a time.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace Vantle {

template <class Enum>
class EnumBits {
public:
    constexpr EnumBits() = default;
    constexpr EnumBits(Enum bit) : _bits(mask(bit)) {}  // NOLINT: converts like a flag
    constexpr EnumBits(std::initializer_list<Enum> bits) {
        for (Enum bit : bits)
            _bits |= mask(bit);
    }

    constexpr bool test(Enum bit) const { return (_bits & mask(bit)) != 0; }
    constexpr EnumBits& set(Enum bit) {
        _bits |= mask(bit);
        return *this;
    }
    constexpr EnumBits& reset(Enum bit) {
        _bits &= ~mask(bit);
        return *this;
    }
    constexpr bool any() const { return _bits != 0; }
    constexpr bool none() const { return _bits == 0; }
    constexpr uint32_t bits() const { return _bits; }

    constexpr EnumBits operator|(EnumBits other) const { return fromBits(_bits | other._bits); }
    constexpr EnumBits operator&(EnumBits other) const { return fromBits(_bits & other._bits); }
    constexpr EnumBits& operator|=(EnumBits other) {
        _bits |= other._bits;
        return *this;
    }
    constexpr bool operator==(EnumBits other) const { return _bits == other._bits; }
    constexpr bool operator!=(EnumBits other) const { return _bits != other._bits; }

private:
    static constexpr uint32_t mask(Enum bit) { return uint32_t{1} << static_cast<unsigned>(bit); }
    static constexpr EnumBits fromBits(uint32_t bits) {
        EnumBits result;
        result._bits = bits;
        return result;
    }

    uint32_t _bits = 0;
};

}  // namespace Vantle
