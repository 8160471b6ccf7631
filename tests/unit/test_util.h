#pragma once
// Throw-away directories, log capture, scoped environment variables, and the rule for a
// test whose environment is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "core/log.h"

// Under AddressSanitizer freed memory waits in a quarantine and the heap is laid out
// otherwise: resident sizes say nothing about the program, and a library's fault that
// ends the process elsewhere may pass unnoticed.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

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
    // Read at offsets rather than by moving the stream's position: another thread may be
    // writing a line at this moment, and a rewound position would put it over the start.
    std::string text() {
        std::fflush(f_);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::pread(fileno(f_), buf, sizeof buf, static_cast<off_t>(out.size()))) > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    FILE* f_;
};

// Sets environment variables for its lifetime and puts back what was there before
// (or removes them), so a test's settings never reach the tests after it in the process.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    // nullopt removes the variable.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A test whose servers or fixtures are missing fails: a skip would count as a pass.
// VESKO_TESTS_ALLOW_SKIP=1 lets a developer's partial run skip it instead.
#define VESKO_MISSING_ENVIRONMENT(why)                                                                 \
    switch (0)                                                                                        \
    case 0:                                                                                           \
    default:                                                                                          \
        if (std::getenv("VESKO_TESTS_ALLOW_SKIP")) GTEST_SKIP() << (why);                             \
        else GTEST_FAIL() << (why) << " (VESKO_TESTS_ALLOW_SKIP=1 skips instead)"
