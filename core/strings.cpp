/*
 * Builds short texts: printf output, quoted strings, bracketed lists, errno messages and ASCII
 * lower case. strf hands its arguments to vstrf, and quote uses strf for hex escapes; nothing is
 * kept between calls.
 */
#include "core/strings.h"

#include <cstdio>
#include <cstring>

namespace vesko {

std::string vstrf(const char* fmt, va_list ap) {
    va_list copy;
    // The measuring pass uses up a va_list, so it gets a copy and ap stays fresh for the second
    // pass.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A formatting error (negative) and empty output (zero) both give an empty string.
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

std::string strf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrf(fmt, ap);
    va_end(ap);
    return s;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // c is unsigned, so UTF-8 bytes from 0x80 up pass unchanged, while byte 0x1b
                // becomes \x1b.
                if (c < 0x20 || c == 0x7f) {
                    out += strf("\\x%02x", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

bool isPathElement(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

std::string listText(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ' ';
        out += items[i];
    }
    out += ']';
    return out;
}

std::string errnoText(int err) {
    char buf[256];
    // The GNU strerror_r may return a static text and leave buf untouched, so only its return
    // value is used.
    std::string s = strerror_r(err, buf, sizeof buf);
    // Error texts are lower case throughout ("open x: no such file or directory").
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

std::string asciiLower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace vesko
