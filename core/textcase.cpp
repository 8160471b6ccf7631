#include "core/textcase.h"

#include <glib.h>

#include "core/json.h"

namespace vesko {
namespace {

using CaseFn = gchar* (*)(const gchar*, gssize);

// GLib's case functions take NUL-terminated valid UTF-8: NULs are carried across between
// pieces, and stray bytes become U+FFFD first, as they would on their way through a file.
std::string withGlib(std::string_view s, CaseFn fn) {
    std::string out;
    out.reserve(s.size());
    for (size_t start = 0; start <= s.size();) {
        size_t end = s.find('\0', start);
        if (end == std::string_view::npos) end = s.size();
        std::string_view piece = s.substr(start, end - start);
        if (!piece.empty()) {
            std::string clean;
            if (!g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr)) {
                clean = sanitizeUtf8(piece);
                piece = clean;
            }
            gchar* mapped = fn(piece.data(), static_cast<gssize>(piece.size()));
            out += mapped;
            g_free(mapped);
        }
        if (end == s.size()) break;
        out += '\0';
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string lowerText(std::string_view s) { return withGlib(s, g_utf8_strdown); }

std::string foldCase(std::string_view s) { return withGlib(s, g_utf8_casefold); }

}  // namespace vesko
