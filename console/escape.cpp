// Escaping of the bytes in a name that could drive a terminal.
#include "console/escape.h"

#include <cstdint>
#include <cstring>

#include "platform/os.h"

namespace {

// The length of the valid UTF-8 sequence that starts at p (2 to 4), or 0
// when none does: no overlong forms, no surrogates, nothing past U+10FFFF.
// The terminator is no continuation byte, so this never reads past it.
int Utf8Length(const unsigned char* p)
{
    auto in = [](unsigned char b, unsigned char low, unsigned char high) {
        return b >= low && b <= high;
    };
    unsigned char b = p[0];
    if (in(b, 0xC2, 0xDF)) return in(p[1], 0x80, 0xBF) ? 2 : 0;
    if (in(b, 0xE0, 0xEF)) {
        unsigned char low = b == 0xE0 ? 0xA0 : 0x80;
        unsigned char high = b == 0xED ? 0x9F : 0xBF;
        return in(p[1], low, high) && in(p[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (in(b, 0xF0, 0xF4)) {
        unsigned char low = b == 0xF0 ? 0x90 : 0x80;
        unsigned char high = b == 0xF4 ? 0x8F : 0xBF;
        return in(p[1], low, high) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// How many bytes at p are escaped (one, or two for a UTF-8 C1 control), or,
// negated, how many stand as they are.
int Classify(const unsigned char* p)
{
    unsigned char b = p[0];
    // An encoded pair (os.h) is always shown decoded.
    if (DecodedNameByte(reinterpret_cast<const char*>(p)) >= 0) return 2;
    if (b < 0x20 || b == 0x7F) return 1;
    if (b < 0x80) return -1;
    int length = Utf8Length(p);
    if (length == 2 && b == 0xC2 && p[1] <= 0x9F) return 2;
    if (length > 0) return -length;
    return b <= 0x9F ? 1 : -1;
}

} // namespace

const char* EscapeName(const char* text, std::string* held)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // The usual name is printable ASCII: no copy. Eight bytes at a time
    // within its length: a byte below 0x20 sets its top bit less 0x20, one
    // of 0x7F or more its own or plus 1; a borrow or carry into the bytes
    // above comes only from such a byte, so "any" is exact. The escape
    // byte of an encoded pair is a control byte, so it counts too.
    size_t length = strlen(text);
    size_t clean = 0;
    for (; clean + 8 <= length; clean += 8) {
        uint64_t word;
        memcpy(&word, p + clean, sizeof word);
        uint64_t outside = (word - 0x2020202020202020ull) | (word + 0x0101010101010101ull) | word;
        if (outside & 0x8080808080808080ull) break;
    }
    while (p[clean] >= 0x20 && p[clean] < 0x7F)
        ++clean;
    while (p[clean]) {
        int kind = Classify(p + clean);
        if (kind > 0) break;
        clean += static_cast<size_t>(-kind);
    }
    if (!p[clean]) return text;

    static const char Hex[] = "0123456789abcdef";
    held->assign(text, clean);
    for (size_t i = clean; p[i];) {
        int kind = Classify(p + i);
        if (kind < 0) {
            held->append(text + i, static_cast<size_t>(-kind));
            i += static_cast<size_t>(-kind);
            continue;
        }
        int decoded = DecodedNameByte(text + i);
        if (decoded == ':') {
            held->push_back(':');
            i += 2;
            continue;
        }
        if (decoded >= 0) {
            const char escaped[] = {'?', 'x', Hex[decoded >> 4], Hex[decoded & 0xF]};
            held->append(escaped, sizeof escaped);
            i += 2;
            continue;
        }
        for (int k = 0; k < kind; ++k, ++i) {
            const char escaped[] = {'?', 'x', Hex[p[i] >> 4], Hex[p[i] & 0xF]};
            held->append(escaped, sizeof escaped);
        }
    }
    return held->c_str();
}
