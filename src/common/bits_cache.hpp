// A small cache of results keyed on a double's exact bit pattern (and a small
// tag, such as a number of decimals). A grid works on few distinct values, the
// same prices and thresholds bar after bar, so their texts and roundings are
// worked out once. The key is every bit of the value: 0.0 and -0.0, or two
// doubles that print alike only after rounding, never share an entry, so a
// cached result is exactly what the computation gives.
//
// Direct-mapped: a slot holds the last key that hashed to it. Only called with
// the runtime's lock held, so one cache serves every caller.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace velmora {

template <typename Value, unsigned SlotBits = 9>
class BitsCache {
public:
    // The cached result for (value, tag), made by make(value) on a miss.
    template <typename Make>
    const Value& get(double value, std::uint32_t tag, Make&& make) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        Slot& slot = slots_[index(bits, tag)];
        if (!slot.filled || slot.bits != bits || slot.tag != tag) {
            slot.value = make(value);
            slot.bits = bits;
            slot.tag = tag;
            slot.filled = true;
        }
        return slot.value;
    }

private:
    struct Slot {
        std::uint64_t bits = 0;
        std::uint32_t tag = 0;
        bool filled = false;
        Value value{};
    };

    static std::size_t index(std::uint64_t bits, std::uint32_t tag) {
        // Fibonacci hashing: the high bits of the product mix every bit of the key.
        const std::uint64_t mixed = (bits ^ (static_cast<std::uint64_t>(tag) << 56)) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(mixed >> (64 - SlotBits));
    }

    std::array<Slot, std::size_t{1} << SlotBits> slots_{};
};

}  // namespace velmora
