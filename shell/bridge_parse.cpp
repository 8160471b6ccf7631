/*
 * Turns JSON text into a Json value in one forward pass, or gives nullopt. The reader holds a
 * cursor that its methods share: value() looks at one character and picks the method for it, and
 * arrays and objects call value() again for their members. A false from any method travels
 * straight up and ends the pass, with no backing up or retry. The half-built result is then
 * dropped, so a caller sees a complete value or none.
 */
#include "shell/bridge_parse.h"

#include <cstring>

#include "core/json_plain.h"

namespace vesko::shell {
namespace {

class Reader {
public:
    // Keeps pointers into the caller's text, which must stay alive during the read. The text needs
    // no terminating zero, because the cursor is checked against end_ before it is read.
    Reader(std::string_view t, int maxDepth) : p_(t.data()), end_(t.data() + t.size()), maxDepth_(maxDepth) {}

    // Only white space may follow the value: "1 2" reads 1, stops at the 2 and is refused. Empty
    // text is refused by value().
    bool document(Json& out) {
        if (!value(out, 0)) return false;
        space();
        return p_ == end_;
    }

private:
    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool literal(const char* word, Json v, Json& out) {
        size_t n = std::strlen(word);
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        out = std::move(v);
        return true;
    }

    // depth counts the containers already open around this value. Scalars ignore it; arrays and
    // objects pass one more and check it themselves.
    bool value(Json& out, int depth) {
        space();
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            case '[': return array(out, depth + 1);
            case '{': return object(out, depth + 1);
            case 't': return literal("true", true, out);
            case 'f': return literal("false", false, out);
            case 'n': return literal("null", nullptr, out);
            default: return number(out);
        }
    }

    // Plain integers only; anything else goes to the full parser, which knows the rest.
    bool number(Json& out) {
        const char* start = p_;
        bool negative = p_ < end_ && *p_ == '-';
        if (negative) ++p_;
        const char* digits = p_;
        uint64_t v = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            // Eighteen digits at most keeps v below 10^18, which fits both int64_t and uint64_t,
            // so neither the multiplication nor the negation below can overflow. A nineteenth
            // digit gives up.
            if (p_ - digits >= 18) return false;
            v = v * 10 + static_cast<uint64_t>(*p_ - '0');
            ++p_;
        }
        // Refuses a lone minus sign, a character that starts no value, and leading zeros: "0"
        // passes, "007" does not.
        if (p_ == digits || (*digits == '0' && p_ - digits > 1)) return false;
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        (void)start;
        // The sign picks the stored type: -5 becomes a signed integer, 5 an unsigned one.
        if (negative) out = -static_cast<int64_t>(v);
        else out = v;
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Moves the cursor only after all four digits are good.
    bool hex4(uint32_t& v) {
        if (end_ - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(p_[i]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<uint32_t>(h);
        }
        p_ += 4;
        return true;
    }

    static void appendUtf8(std::string& s, uint32_t cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // One UTF-8 sequence of two or more bytes, checked as the full parser checks it.
    bool multibyte(std::string& s) {
        auto b = [&](int i) { return static_cast<unsigned char>(p_[i]); };
        unsigned char c = b(0);
        size_t n = 0;
        // Bounds for the second byte only. The narrowed ones refuse overlong forms (after E0 and
        // F0), encoded surrogates (after ED) and code points above 0x10FFFF (after F4). Later
        // bytes take the full 80 to BF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) n = 2;
        else if (c == 0xE0) n = 3, lo = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = 3;
        else if (c == 0xED) n = 3, hi = 0x9F;
        else if (c == 0xF0) n = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) n = 4;
        else if (c == 0xF4) n = 4, hi = 0x8F;
        else return false;
        // Must come before the b(1) check, or a sequence cut off at the end would be read past the
        // text.
        if (static_cast<size_t>(end_ - p_) < n) return false;
        if (b(1) < lo || b(1) > hi) return false;
        for (size_t i = 2; i < n; ++i) {
            if (b(static_cast<int>(i)) < 0x80 || b(static_cast<int>(i)) > 0xBF) return false;
        }
        s.append(p_, n);
        p_ += n;
        return true;
    }

    // Called with the cursor on the opening quote; on success leaves it after the closing one.
    // Used for both values and keys.
    bool string(std::string& s) {
        ++p_;  // the opening quote
        for (;;) {
            const char* run = p_;
            // The branches below rely on a run ending only at a quote, a control byte, a byte of
            // 0x80 or more, a backslash, or the end: what the earlier tests let through is taken
            // as a backslash.
            p_ = plainJsonRunEnd(p_, end_);
            s.append(run, static_cast<size_t>(p_ - run));
            if (p_ == end_) return false;
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                if (!multibyte(s)) return false;
                continue;
            }
            // A backslash.
            if (++p_ == end_) return false;
            char e = *p_++;
            switch (e) {
                case '"': s += '"'; break;
                case '\\': s += '\\'; break;
                case '/': s += '/'; break;
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'n': s += '\n'; break;
                case 'r': s += '\r'; break;
                case 't': s += '\t'; break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t low;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    appendUtf8(s, cp);
                    break;
                }
                default: return false;
            }
        }
    }

    bool array(Json& out, int depth) {
        // Checked before going deeper, so it also bounds the recursion: with maxDepth_ 2, [[1]] is
        // read and [[[1]]] is not.
        if (depth > maxDepth_) return false;
        ++p_;
        out = Json::array();
        space();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            Json item;
            // After a comma this must find a value, so "[1,]" fails here: the bracket reaches
            // number(), which finds no digits.
            if (!value(item, depth)) return false;
            out.push_back(std::move(item));
            space();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') return false;
            ++p_;
            return true;
        }
    }

    bool object(Json& out, int depth) {
        if (depth > maxDepth_) return false;
        ++p_;
        out = Json::object();
        space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            space();
            // Also refuses a trailing comma, as in {"a":1,}, since a key must follow each comma.
            if (p_ == end_ || *p_ != '"') return false;
            std::string key;
            if (!string(key)) return false;
            space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            Json item;
            if (!value(item, depth)) return false;
            // A repeated key: the full parser decides what it means.
            if (out.contains(key)) return false;
            out.emplace(std::move(key), std::move(item));
            space();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != '}') return false;
            ++p_;
            return true;
        }
    }

    const char* p_;
    const char* end_;
    int maxDepth_;
};

}  // namespace

std::optional<Json> parseJsonQuick(std::string_view text, int maxDepth) {
    Json out;
    if (!Reader(text, maxDepth).document(out)) return std::nullopt;
    return out;
}

}  // namespace vesko::shell
