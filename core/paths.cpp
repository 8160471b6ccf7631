/*
 * Works on path text alone: nothing here asks the file system, so symbolic links are not followed.
 * isSubPath cleans both paths with cleanPath first, then strips the base from the front of the
 * target and judges what is left.
 */
#include "core/paths.h"

#include <vector>

namespace vesko {

std::string cleanPath(const std::string& path) {
    if (path.empty()) return ".";
    bool rooted = path[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound is inclusive so a last element with no slash after it still gets its turn.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string elem = path.substr(i, j - i);
        if (elem.empty() || elem == ".") {
        } else if (elem == "..") {
            // "a/../../b" becomes "../b", but "/../b" becomes "/b", as nothing lies above the
            // root.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back("..");
            }
        } else {
            parts.push_back(elem);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    if (out.empty()) return ".";
    return out;
}

bool isSubPath(const std::string& base, const std::string& target) {
    std::string b = cleanPath(base);
    std::string t = cleanPath(target);
    // A relative path between an absolute and a relative path cannot be formed.
    if ((b[0] == '/') != (t[0] == '/')) return false;
    std::string rel;
    if (b == ".") {
        rel = t;
    } else if (b == "/") {
        rel = t.substr(1);
    } else if (t.size() > b.size() && t.compare(0, b.size(), b) == 0 && t[b.size()] == '/') {
        // The slash tested above keeps "/a/bc" from counting as inside "/a/b".
        rel = t.substr(b.size() + 1);
    } else {
        return false;  // the relative path would climb out with ".."
    }
    if (rel.empty() || rel == ".") return false;
    return rel.compare(0, 2, "..") != 0;
}

}  // namespace vesko
