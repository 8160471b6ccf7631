/*
 * Checks that cleanPath reduces a path to its shortest equivalent form and that isSubPath accepts
 * a target only when it lies strictly below the base.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

using namespace vesko;

TEST(Paths, CleanAndContain) {
    EXPECT_EQ(cleanPath("a//b/./c/../d"), "a/b/d");
    // At the root there is nothing above to climb to, so the ".." is dropped; in a relative path a
    // leading ".." has to stay, because what it refers to is not known.
    EXPECT_EQ(cleanPath("/../x"), "/x");
    EXPECT_EQ(cleanPath("../x"), "../x");
    EXPECT_EQ(cleanPath(""), ".");
    // Inside means: the relative path from base is neither "." nor begins with "..".
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/m", "/m", false},           {"/m", "/m/.", false},          {"/m", "/m/a", true},
        {"/m", "/m/../x", false},      {"/m", "/mx/a", false},         {"/m/", "/m/a/b", true},
        {"/m", "/m/a/../../m/b", true}, {"/m", "/m/..data", false},    {"/m", "/m/..data/x", false},
        {"/m", "/m/sub/..data", true}, {"/m", "/m/.hidden", true},     {"/m", "/etc/passwd", false},
        {"/", "/anything", true},      {"/", "/", false},              {"m", "m/a", true},
        {".", "a", true},              {".", "../a", false},           {"/m", "m/a", false},
    };
    for (auto [base, target, want] : cases) EXPECT_EQ(isSubPath(base, target), want) << base << " " << target;
}
