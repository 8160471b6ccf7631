// The enrolled voices: voice-profiles/<id>.json, loaded at start, created from a sample,
// listed and deleted.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/dir_list.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/time_id.h"
#include "services/speakers/diarization.h"
#include "sherpa-onnx/c-api/c-api.h"

namespace vesko {
std::string DiarizationService::profilesDir() const { return *prefs_.GetVoiceProfilesDir(); }

// Tries n = 1, 2 and so on up to the per-second limit and takes the first id that is neither in
// profiles_ nor a file on disk. loadProfiles skips files it can't read or parse, so only the disk
// check keeps their names from being reused. Takes no lock; the caller holds mu_.
Result<std::string> DiarizationService::newProfileID(const Timestamp& created) const {
    for (int n = 1; n <= kMaxTimeIDsPerSecond; ++n) {
        std::string id = timeID(created, n);
        if (!profiles_.count(id) && !fileExists(joinPath(profilesDir(), id + ".json"))) return id;
    }
    return fail(strf("more than %d voice profiles created in the second %s", kMaxTimeIDsPerSecond,
                     timeID(created).c_str()));
}

// The pointers lead into profiles_ itself and no lock is taken here, so the caller must hold mu_
// while it uses them.
std::vector<const VoiceProfile*> DiarizationService::profileList() const {
    std::vector<const VoiceProfile*> out;
    out.reserve(profiles_.size());
    for (const auto& [id, p] : profiles_) out.push_back(&p);
    return out;
}

Result<void> DiarizationService::saveProfile(const VoiceProfile& p) {
    std::string dir = profilesDir();
    if (auto r = makeDirs(dir, 0700); !r) return r;
    // Encoding comes before the write, so a profile that can't be encoded, such as one with a NaN
    // in its embedding, leaves an existing file as it was.
    auto bytes = encodeVoiceProfile(p);
    if (!bytes) return std::unexpected(bytes.error());
    return writeFileAtomic(joinPath(dir, p.ID + ".json"), *bytes, 0600);
}

void DiarizationService::loadProfiles() {
    std::string dir = profilesDir();
    bool noEntry = false;
    auto entries = listDir(dir, &noEntry);
    if (!entries) {
        // A missing directory just means that no profile has been saved yet, so it isn't logged.
        if (!noEntry) VLOGT(Diarization, "Failed to read profiles dir: %s", entries.error().message.c_str());
        return;
    }
    std::vector<std::pair<std::string, VoiceProfile>> loaded;
    for (const auto& e : *entries) {
        if (e.isDir || !e.name.ends_with(".json")) continue;
        auto bytes = readFile(joinPath(dir, e.name));
        if (!bytes) {
            VLOGT(Diarization, "Failed to read profile %s: %s", e.name.c_str(), bytes.error().message.c_str());
            continue;
        }
        auto p = decodeVoiceProfile(*bytes);
        if (!p) {
            VLOGT(Diarization, "Failed to parse profile %s: %s", e.name.c_str(), p.error().message.c_str());
            continue;
        }
        loaded.emplace_back(e.name, std::move(*p));
    }
    std::unique_lock lock(mu_);
    profileFiles_.clear();
    for (auto& [name, p] : loaded) {
        // The key is the id inside the file, not the file's name. When a.json and b.json both hold
        // id x, the later one in the listing becomes the profile, and both names are kept so that
        // DeleteVoiceProfile removes both files.
        std::string id = p.ID;
        profileFiles_[id].push_back(name);
        profiles_[id] = std::move(p);
    }
}

Result<VoiceProfile> DiarizationService::CreateVoiceProfile(std::string name, std::vector<float> samples) {
    if (samples.empty()) return fail("no audio samples provided");
    if (samples.size() < kMinProfileSamples) return fail("need at least 1 second of audio for a voice profile");
    if (samples.size() > static_cast<size_t>(INT32_MAX)) return fail("sample too long for a voice profile");
    if (auto r = models_.DownloadDiarizationModels(); !r) return failWrap("failed to download models", r.error());
    if (auto r = ensureEmbeddingExtractor(); !r) return failWrap("failed to load embedding extractor", r.error());

    ExtractorHandle extractor;
    {
        // The handle is copied so that mu_ isn't held while the embedding is computed.
        std::shared_lock lock(mu_);
        extractor = extractor_;
    }
    if (!extractor) return fail("embedding extractor not initialized");
    auto embedding = computeEmbedding(extractor.get(), samples);
    if (!embedding) return fail("not enough audio data to compute embedding");
    if (embedding->empty()) return fail("failed to extract speaker embedding");

    VoiceProfile p;
    p.Name = std::move(name);
    p.Embedding = std::move(*embedding);
    p.CreatedAt = clock_ ? clock_() : localNow();
    {
        // Choosing the id and storing the profile happen under one exclusive lock. A second voice
        // created in the same second then finds the first id in profiles_, even if its file isn't
        // written yet.
        std::unique_lock lock(mu_);
        auto id = newProfileID(p.CreatedAt);
        if (!id) return std::unexpected(id.error());
        p.ID = std::move(*id);
        profiles_[p.ID] = p;
        if (embManager_) SherpaOnnxSpeakerEmbeddingManagerAdd(embManager_.get(), p.Name.c_str(), p.Embedding.data());
    }
    if (auto r = saveProfile(p); !r) return std::unexpected(r.error());
    VLOGT(Diarization, "Created voice profile: %s (%s), embedding dim=%zu", p.Name.c_str(), p.ID.c_str(),
         p.Embedding.size());
    return p;
}

Result<std::vector<VoiceProfile>> DiarizationService::ListVoiceProfiles() {
    std::shared_lock lock(mu_);
    std::vector<VoiceProfile> out;
    out.reserve(profiles_.size());
    for (const auto& [id, p] : profiles_) out.push_back(p);
    return out;
}

Result<void> DiarizationService::DeleteVoiceProfile(std::string id) {
    // The id becomes a file name below, so this check comes before any path is built or entry
    // removed.
    if (!isPathElement(id)) return fail("invalid voice profile id: " + quote(id));
    std::vector<std::string> files;
    {
        std::unique_lock lock(mu_);
        if (auto f = profileFiles_.find(id); f != profileFiles_.end()) {
            files = std::move(f->second);
            profileFiles_.erase(f);
        } else if (!fileOfAnotherProfile(id + ".json")) {
            // No file was recorded at load, as for a profile created since, so the name follows
            // from the id as in saveProfile. A file loaded under a different id is left alone.
            files.push_back(id + ".json");
        }
        auto it = profiles_.find(id);
        if (it != profiles_.end()) {
            std::string name = it->second.Name;
            profiles_.erase(it);
            if (embManager_) {
                SherpaOnnxSpeakerEmbeddingManagerRemove(embManager_.get(), name.c_str());
                // The manager knows a name once; another profile of the same name takes its place.
                int dim = SherpaOnnxSpeakerEmbeddingExtractorDim(extractor_.get());
                for (const auto& [otherID, other] : profiles_) {
                    // The library reads dim floats from the bare pointer, so an embedding of
                    // another length must not be passed.
                    if (other.Name == name && static_cast<int>(other.Embedding.size()) == dim) {
                        SherpaOnnxSpeakerEmbeddingManagerAdd(embManager_.get(), name.c_str(), other.Embedding.data());
                        break;
                    }
                }
            }
        }
    }
    for (const auto& file : files) {
        std::string path = joinPath(profilesDir(), file);
        // ENOENT counts as removed, so a profile whose file is already gone still ends in success.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return fail(strf("remove %s: %s", path.c_str(), errnoText(errno).c_str()));
        }
    }
    VLOGT(Diarization, "Deleted voice profile: %s", id.c_str());
    return {};
}

// Searches the recorded names, since a file's name needn't match the id inside it. Takes no lock;
// DeleteVoiceProfile calls it with mu_ held.
bool DiarizationService::fileOfAnotherProfile(const std::string& file) const {
    for (const auto& [id, files] : profileFiles_) {
        if (std::find(files.begin(), files.end(), file) != files.end()) return true;
    }
    return false;
}

}  // namespace vesko
