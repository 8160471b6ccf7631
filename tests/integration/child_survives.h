#pragma once
// Broken inputs to native libraries: each case runs in a child, which reports its result
// on stderr and exits 0, so a library that ended the process shows as a failed exit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

// ERE-escaped, for matching a child's standard error.
inline std::string literal(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

// Call from a test whose suite name ends in "DeathTest".
inline void expectSurvives(const std::function<std::string()>& run, const std::string& expected) {
    EXPECT_EXIT(
        {
            std::string result = run();
            std::fprintf(stderr, "RESULT: %s\n", result.c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "RESULT: " + literal(expected) + "\n");
}
