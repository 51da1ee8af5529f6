// The encoding that lets a drive path carry any host name: a '\', ':', '*'
// or '?' would change what a path means, so the directory search hands such
// a byte up as NameEscape and a letter of its own, and every translation
// back to a host path undoes it. NameEscape itself is escaped the same way,
// so no other name can take the encoded form.
#include "platform/os.h"

#include <cstring>

namespace {

struct EscapedByte {
    char host; // the byte in the host name
    char code; // the letter after NameEscape
};

constexpr EscapedByte Escaped[] = {
    {'\\', 'b'}, {':', 'c'}, {'*', 's'}, {'?', 'q'}, {NameEscape, 'e'},
};

} // namespace

int DecodedNameByte(const char* text)
{
    if (text[0] != NameEscape) return -1;
    for (const EscapedByte& e : Escaped)
        if (text[1] == e.code) return static_cast<unsigned char>(e.host);
    return -1;
}

size_t EncodedNameLength(const char* name, size_t length)
{
    size_t encoded = length;
    for (size_t i = 0; i < length; ++i)
        for (const EscapedByte& e : Escaped)
            if (name[i] == e.host) ++encoded;
    return encoded;
}

void EncodeName(const char* name, size_t length, std::string* out)
{
    out->clear();
    out->reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char code = 0;
        for (const EscapedByte& e : Escaped)
            if (name[i] == e.host) code = e.code;
        if (code == 0) {
            out->push_back(name[i]);
        } else {
            out->push_back(NameEscape);
            out->push_back(code);
        }
    }
}

size_t DecodeName(const char* text, size_t length, char* out)
{
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        int host = i + 1 < length ? DecodedNameByte(text + i) : -1;
        if (host >= 0) {
            out[n++] = static_cast<char>(host);
            ++i;
        } else {
            out[n++] = text[i];
        }
    }
    return n;
}
