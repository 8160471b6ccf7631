/*
 * Turns a typed key combination into X11 masks, a key symbol and two spellings, one canonical and
 * one for the portal. parseShortcut() splits the text at plus signs, takes the last word as the
 * key and looks up the earlier ones in the modifier table. The key goes through findKey(), whose
 * result also says whether it may stand without Ctrl, Alt or Super. The first problem found ends
 * the parse with a message, so a Shortcut is built only from input that passed every check.
 */
#include "services/hotkeys/shortcut.h"

#include <array>
#include <cctype>
#include <vector>

#include "core/strings.h"

namespace vesko {

namespace {

struct Modifier {
    // Both slots must be filled, since each is turned into a string_view; Shift, with one
    // spelling, repeats it.
    const char* names[2];  // accepted spellings, compared without case
    unsigned mask;
    const char* text;
    const char* trigger;
};

// Canonical order of the modifiers in the text and the trigger.
constexpr std::array<Modifier, 4> kModifiers = {{
    {{"ctrl", "control"}, kModControl, "Ctrl", "CTRL"},
    {{"alt", "mod1"}, kModAlt, "Alt", "ALT"},
    {{"shift", "shift"}, kModShift, "Shift", "SHIFT"},
    {{"super", "meta"}, kModSuper, "Super", "LOGO"},
}};

struct NamedKey {
    const char* name;      // as written, compared without case
    unsigned long keysym;
    const char* trigger;   // the key symbol's name
};

// Enter and Return share one key symbol; findKey() gives both the text "Enter", so the two
// spellings yield equal shortcuts.
constexpr std::array<NamedKey, 18> kNamedKeys = {{
    {"Space", 0x20, "space"},          {"Enter", 0xff0d, "Return"},      {"Tab", 0xff09, "Tab"},
    {"Escape", 0xff1b, "Escape"},      {"Backspace", 0xff08, "BackSpace"}, {"Delete", 0xffff, "Delete"},
    {"Insert", 0xff63, "Insert"},      {"Home", 0xff50, "Home"},         {"End", 0xff57, "End"},
    {"PageUp", 0xff55, "Page_Up"},     {"PageDown", 0xff56, "Page_Down"}, {"Left", 0xff51, "Left"},
    {"Up", 0xff52, "Up"},              {"Right", 0xff53, "Right"},       {"Down", 0xff54, "Down"},
    {"Print", 0xff61, "Print"},        {"Pause", 0xff13, "Pause"},       {"Return", 0xff0d, "Return"},
}};

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool sameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

const Modifier* findModifier(std::string_view word) {
    for (const auto& m : kModifiers) {
        if (sameWord(word, m.names[0]) || sameWord(word, m.names[1])) return &m;
    }
    return nullptr;
}

struct Key {
    unsigned long keysym;
    std::string text;
    std::string trigger;
    bool standsAlone;  // usable without Ctrl, Alt or Super (function keys)
};

Result<Key> findKey(std::string_view word) {
    // Letters are lowered first, so "N" and "n" both give key symbol 0x6e, text "N" and trigger
    // "n"; Shift comes only from the modifiers.
    if (word.size() == 1 && std::isalnum(static_cast<unsigned char>(word[0]))) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(word[0])));
        return Key{static_cast<unsigned long>(c), std::string(1, static_cast<char>(std::toupper(c))), std::string(1, c), false};
    }
    if (word.size() >= 2 && word.size() <= 3 && (word[0] == 'F' || word[0] == 'f')) {
        int n = 0;
        for (char c : word.substr(1)) {
            if (!std::isdigit(static_cast<unsigned char>(c))) { n = -1; break; }
            n = n * 10 + (c - '0');
        }
        // F1 to F24 have consecutive key symbols: F5 is 0xffbe + 4 = 0xffc2. "F25", or "Fx" with n
        // at -1, falls through to the table and is refused there.
        if (n >= 1 && n <= 24) {
            std::string name = "F" + std::to_string(n);
            return Key{0xffbeul + static_cast<unsigned long>(n - 1), name, name, true};
        }
    }
    for (const auto& k : kNamedKeys) {
        if (sameWord(word, k.name)) return Key{k.keysym, k.name == std::string_view("Return") ? "Enter" : k.name, k.trigger, false};
    }
    return fail(strf("\"%.*s\" is not a key a shortcut can use", static_cast<int>(word.size()), word.data()));
}

std::vector<std::string_view> splitPlus(std::string_view text) {
    std::vector<std::string_view> words;
    size_t start = 0;
    // Running one step past the end pushes the last word too, so even empty text yields one empty
    // word. "Ctrl++" gives "Ctrl", "" and "", which the caller refuses for its empty key.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '+') {
            words.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    return words;
}

}  // namespace

Result<Shortcut> parseShortcut(std::string_view text) {
    auto words = splitPlus(trim(text));
    if (words.empty() || words.back().empty()) return fail("A shortcut needs a key besides its modifiers");
    unsigned mods = 0;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        const Modifier* m = findModifier(words[i]);
        if (!m) return fail(strf("\"%.*s\" is not a modifier (Ctrl, Alt, Shift or Super)", static_cast<int>(words[i].size()), words[i].data()));
        // Compared by mask, so "Ctrl+Control+N" is refused as well.
        if (mods & m->mask) return fail(strf("%s is named twice", m->text));
        mods |= m->mask;
    }
    if (findModifier(words.back())) return fail("A shortcut needs a key besides its modifiers");
    auto key = findKey(words.back());
    if (!key) return std::unexpected(key.error());
    // Shift does not count, because Shift+N is ordinary typing: "Shift+N" fails here while "F5"
    // and "Shift+F5" pass.
    if (!key->standsAlone && !(mods & (kModControl | kModAlt | kModSuper))) {
        return fail(strf("%s alone would be taken from typing: add Ctrl, Alt or Super", key->text.c_str()));
    }
    Shortcut s;
    s.modifiers = mods;
    s.keysym = key->keysym;
    // Walking the table instead of the input fixes the order: "shift+ctrl+n" becomes
    // "Ctrl+Shift+N" and "CTRL+SHIFT+n".
    for (const auto& m : kModifiers) {
        if (!(mods & m.mask)) continue;
        s.text += std::string(m.text) + "+";
        s.trigger += std::string(m.trigger) + "+";
    }
    s.text += key->text;
    s.trigger += key->trigger;
    return s;
}

}  // namespace vesko
