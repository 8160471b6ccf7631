#pragma once
// Progress of a download or a model pull, as the page receives it in
// "model:download-progress", "llm:pull-progress" and "ollama:download-progress".
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record.h"

namespace vesko {

struct DownloadProgress {
    std::string ModelID;
    double Progress = 0;
    int64_t BytesDone = 0;
    int64_t BytesTotal = 0;
    std::string Status;
    std::string Error;  // left out of the JSON when empty

    bool operator==(const DownloadProgress&) const = default;
};

inline const std::vector<Field<DownloadProgress>>& downloadProgressFields() {
    using D = DownloadProgress;
    static const std::vector<Field<D>> fields = {
        {"modelId", &D::ModelID},     {"progress", &D::Progress}, {"bytesDone", &D::BytesDone},
        {"bytesTotal", &D::BytesTotal}, {"status", &D::Status},   {"error", &D::Error, true},
    };
    return fields;
}

inline Json toJson(const DownloadProgress& p) { return encodeRecord(p, downloadProgressFields()); }
inline Result<void> fromJson(const Json& j, DownloadProgress& p) {
    return decodeRecord(j, p, downloadProgressFields(), "DownloadProgress");
}

}  // namespace vesko
