#pragma once
// Throw-away directories and log capture for tests.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/log.h"

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vesko-test-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Collects what the log writes to standard error while alive.
class LogCapture {
public:
    LogCapture() : f_(std::tmpfile()) { vesko::logging::setStderrSink(f_); }
    ~LogCapture() {
        vesko::logging::setStderrSink(nullptr);
        std::fclose(f_);
    }
    std::string text() {
        std::fflush(f_);
        std::string out;
        std::rewind(f_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
        std::fseek(f_, 0, SEEK_END);
        return out;
    }

private:
    FILE* f_;
};
