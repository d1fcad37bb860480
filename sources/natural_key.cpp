/*
 * Splits names into alternating text and digit runs and compares them run by run, so that "img2"
 * sorts before "img10".
 */
#include "sources/natural_key.h"

#include <QChar>
#include <QList>
#include <QString>

#include <algorithm>

namespace brennic::sources {

NaturalKey natural_key(const std::string& name)
{
    const QList<uint> cps = QString::fromStdString(name).toUcs4();
    NaturalKey key;
    std::u32string text, digits;
    bool in_digits = false;
    auto flush_digits = [&] {
        // Without leading zeros a longer run is a larger number, as key_less requires. "0" becomes
        // empty, and "a01" and "a1" get equal keys.
        const auto nz = digits.find_first_not_of(U'0');
        key.parts.push_back(nz == std::u32string::npos ? std::u32string{} : digits.substr(nz));
        digits.clear();
    };
    for (const uint cp : cps) {
        const char32_t c = static_cast<char32_t>(cp);
        if (QChar::isDigit(c)) {
            if (!in_digits) {
                // Pushed even when empty, so digit runs keep the odd positions: "7b" gives "",
                // "7", "b".
                key.parts.push_back(text);
                text.clear();
                in_digits = true;
            }
            // Digits of other scripts become ASCII ones and compare by value.
            digits.push_back(static_cast<char32_t>(U'0' + QChar::digitValue(c)));
        } else {
            if (in_digits) {
                flush_digits();
                in_digits = false;
            }
            text.push_back(QChar::toLower(c));
        }
    }
    if (in_digits)
        flush_digits();
    key.parts.push_back(text);
    return key;
}

bool key_less(const NaturalKey& a, const NaturalKey& b)
{
    const std::size_t n = std::min(a.parts.size(), b.parts.size());
    for (std::size_t k = 0; k < n; ++k) {
        const auto& x = a.parts[k];
        const auto& y = b.parts[k];
        if (x == y)
            continue;
        if (k % 2 == 1 && x.size() != y.size())
            return x.size() < y.size();  // numbers: more digits, larger value
        return x < y;
    }
    // All shared parts are equal: "img" has one part, "img1" three, so "img" comes first.
    return a.parts.size() < b.parts.size();
}


}  // namespace brennic::sources
