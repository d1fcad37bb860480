#pragma once
// Natural order of names: digit runs compare by value (of any length), text
// runs by lower-cased code point. Orders image sequences, batch inputs and
// the images joined into a time-lapse.
#include <string>
#include <vector>

namespace brennic::sources {

// Text runs alternating with digit runs (digit values, leading zeros
// removed); starts and ends with a text run, either possibly empty.
struct NaturalKey {
    std::vector<std::u32string> parts;
    bool operator==(const NaturalKey&) const = default;
};

NaturalKey natural_key(const std::string& name);
bool key_less(const NaturalKey& a, const NaturalKey& b);

}  // namespace brennic::sources
