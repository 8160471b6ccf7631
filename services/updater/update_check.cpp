/*
 * Reads an update manifest, decides whether an offered version is newer, and ties an offer to its
 * size and checksum. The manifest body is cut to its first JSON value and decoded through field
 * tables that map keys to members. Checksums may carry a sha256: prefix and either letter case,
 * which is evened out before they are compared or written into a statement. The functions share no
 * mutable state, and bad input to the parsing and checking steps comes back as an error Result.
 */
#include "services/updater/update_check.h"

#include <cstdlib>

#include "core/record.h"
#include "core/sha256.h"
#include "core/strings.h"

namespace vesko {
namespace {

// Built on first use and then shared. Encoding and decoding use this one table, so their keys
// cannot drift apart.
const std::vector<Field<UpdateInfo>>& updateInfoFields() {
    using U = UpdateInfo;
    static const std::vector<Field<U>> f = {
        {"version", &U::Version},         {"releaseDate", &U::ReleaseDate}, {"releaseNotes", &U::ReleaseNotes},
        {"size", &U::Size},               {"downloadURL", &U::DownloadURL}, {"checksum", &U::Checksum},
    };
    return f;
}

const std::vector<Field<PlatformManifest>>& platformFields() {
    using P = PlatformManifest;
    static const std::vector<Field<P>> f = {{"url", &P::URL}, {"size", &P::Size}, {"checksum", &P::Checksum}};
    return f;
}

// These keys are in snake case, unlike those of UpdateInfo. The platforms map is not in the table
// because parseManifest decodes it entry by entry.
const std::vector<Field<UpdateManifest>>& manifestFields() {
    using M = UpdateManifest;
    static const std::vector<Field<M>> f = {
        {"version", &M::Version}, {"release_date", &M::ReleaseDate}, {"release_notes", &M::ReleaseNotes}};
    return f;
}

// The end of the first JSON value in text (objects and arrays; anything else is left
// whole to the parser), so that trailing data after the manifest is not read.
size_t firstValueEnd(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || (text[start] != '{' && text[start] != '[')) return text.size();
    int depth = 0;
    bool inString = false, escaped = false;
    // Brackets inside strings do not count: {"a":"}"} x gives 9, the offset just past the closing
    // brace. Both bracket kinds share one depth, so a mismatched pair is left to the parser.
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    // The value never closed, so the whole text goes to the parser.
    return text.size();
}

struct Version {
    long major = 0, minor = 0, patch = 0;
};

// A part that is empty or holds anything but digits counts as 0; the digit check also keeps out
// the signs and leading spaces strtol would accept. A number too large for long becomes LONG_MAX.
long piece(const std::string& s) {
    if (s.empty()) return 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
    }
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    return *end ? 0 : v;
}

// v1.4.2-beta reads as 1, 4, 2 and 1.4 as 1, 4, 0; a fourth part is ignored. What follows the dash
// is dropped, so 1.4.2-beta and 1.4.2 compare as equal.
Version readVersion(std::string v) {
    if (!v.empty() && v[0] == 'v') v.erase(0, 1);
    if (size_t dash = v.find('-'); dash != std::string::npos) v.resize(dash);
    long parts[3] = {0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 3 && start <= v.size(); ++i) {
        size_t dot = v.find('.', start);
        parts[i] = piece(v.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return {parts[0], parts[1], parts[2]};
}

}  // namespace

Json toJson(const UpdateInfo& u) { return encodeRecord(u, updateInfoFields()); }
Result<void> fromJson(const Json& j, UpdateInfo& u) { return decodeRecord(j, u, updateInfoFields(), "UpdateInfo"); }

Json toJson(const UpdateProgress& p) {
    Json j = Json::object();
    j["downloaded"] = p.Downloaded;
    j["total"] = p.Total;
    j["percentage"] = p.Percentage;
    j["bytesPerSecond"] = p.BytesPerSec;
    return j;
}

Result<UpdateManifest> parseManifest(const std::string& body) {
    auto j = parseJson(std::string_view(body).substr(0, firstValueEnd(body)));
    if (!j) return std::unexpected(j.error());
    UpdateManifest m;
    if (auto r = decodeRecord(*j, m, manifestFields(), "UpdateManifest"); !r) return std::unexpected(r.error());
    const Json* platforms = findMember(*j, "platforms");
    // A manifest without platforms is accepted with an empty map, but one entry that fails to
    // decode refuses the whole manifest.
    if (!platforms || platforms->is_null()) return m;
    if (!platforms->is_object()) return fieldError(*platforms, "UpdateManifest", "platforms", "map[string]PlatformManifest");
    for (const auto& [name, value] : platforms->items()) {
        PlatformManifest p;
        if (auto r = decodeRecord(value, p, platformFields(), "PlatformManifest"); !r) return std::unexpected(r.error());
        m.Platforms[name] = std::move(p);
    }
    return m;
}

// Parts compare as numbers, so 1.10.0 is newer than 1.9.3; equal versions give false.
bool isNewerVersion(const std::string& current, const std::string& offered) {
    Version c = readVersion(current), o = readVersion(offered);
    if (o.major != c.major) return o.major > c.major;
    if (o.minor != c.minor) return o.minor > c.minor;
    return o.patch > c.patch;
}

std::string updateManifestURL() {
    std::string base = kDefaultUpdateBase;
    if (const char* v = std::getenv("VESKO_UPDATE_BASE_URL"); v && *v) {
        // Trailing slashes are removed because the path added at the end brings its own; a value
        // of slashes alone ends up empty and falls back to the default.
        base = v;
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (base.empty()) base = kDefaultUpdateBase;
    }
    return base + "/api/update";
}

std::string checksumHex(const std::string& checksum) {
    std::string hex = checksum;
    if (hex.starts_with("sha256:")) hex.erase(0, 7);
    return asciiLower(hex);
}

Result<std::string> updateStatement(const std::string& platform, const UpdateInfo& offer) {
    const std::string& v = offer.Version;
    // The statement holds one field per line, so the version may contain no space or line break.
    // The length limit and the character check feed one flag, and the error quotes at most 80
    // characters of the value.
    bool plain = !v.empty() && v.size() <= 64;
    for (char c : v) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                  c == '+' || c == '-' || c == '_' || c == '~';
        if (!ok) plain = false;
    }
    if (!plain) return fail(strf("the manifest's version cannot be signed: %s", quote(v.substr(0, 80)).c_str()));
    if (offer.Size <= 0) return fail("the manifest gives no size");
    // Brought to bare lowercase first, so the same digest gives the same statement with or without
    // the prefix and in either case.
    const std::string hex = checksumHex(offer.Checksum);
    bool isHex = hex.size() == 64;
    for (char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) isHex = false;
    }
    if (!isHex) {
        return fail(strf("the manifest's checksum is not a SHA-256 in hex: %s", quote(offer.Checksum.substr(0, 80)).c_str()));
    }
    return strf("%s\nplatform %s\nversion %s\nsize %lld\nsha256 %s\n", kStatementHeader, platform.c_str(), v.c_str(),
                static_cast<long long>(offer.Size), hex.c_str());
}

Result<void> verifyChecksum(const std::string& path, const std::string& expected) {
    if (expected.empty()) return fail("no checksum provided");
    // want keeps its letter case for the error message; only the comparison lowercases it, which
    // relies on sha256File giving lowercase hex.
    std::string want = expected;
    if (want.starts_with("sha256:")) want.erase(0, 7);
    auto got = sha256File(path);
    if (!got) return std::unexpected(got.error());
    if (asciiLower(want) != *got) return fail(strf("checksum mismatch: expected %s, got %s", want.c_str(), got->c_str()));
    return {};
}

}  // namespace vesko
