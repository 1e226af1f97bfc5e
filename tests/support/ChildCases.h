// Tests whose cases each run in a child of this test program (runThisTest): a table of
// cases, each with a `name`; the parent test runs the child test once per case, naming it
// in an environment variable, and the child test finds its case there. One thread at a
// time.
//
//     TEST(Suite, Child) {
//         const Kind* kind = childCase(kinds(), kKindVariable);
//         if (kind == nullptr)
//             GTEST_SKIP() << "run by EachKindDoesIt";
//         ...  // the case, in the child
//     }
//     TEST(Suite, EachKindDoesIt) {
//         if (isTestChild())
//             GTEST_SKIP();
//         runChildCases(kinds(), "Suite.Child", kKindVariable, 30000, noChanges,
//                       [](const Kind& kind, const ChildResult& result) { ... });
//     }
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace Vantle::test {

// In the child test: the case of `cases` that the parent named in `variable`; null
// outside a child, or for a name no case has (the test then skips itself). Also usable
// before main, by a static object of the child.
template <class Cases>
auto childCase(const Cases& cases, const char* variable) -> decltype(&*std::begin(cases)) {
    const char* name = std::getenv(variable);
    if (!isTestChild() || name == nullptr)
        return nullptr;
    for (const auto& c : cases) {
        if (std::string(c.name) == name)
            return &c;
    }
    return nullptr;
}

// The changes of a case's environment beyond its name: none.
struct NoChildChanges {
    template <class Case>
    std::vector<std::string> operator()(const Case&) const {
        return {};
    }
};
inline constexpr NoChildChanges noChanges{};

// In the parent test: runs the child test `child` once for each case, traced by its name,
// with the case named in `variable` and the environment changes that `changes(case)`
// gives ("NAME=value" or "NAME", as runThisTest takes them), each bounded by `timeoutMs`.
// A child still running then has hung: a failure, and its case is done. Any other must
// have exited with 0, and `check(case, result)` judges what it wrote.
template <class Cases, class Changes, class Check>
void runChildCases(const Cases& cases, const std::string& child, const char* variable,
                   int timeoutMs, const Changes& changes, const Check& check) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> environment = changes(c);
        environment.insert(environment.begin(), std::string(variable) + "=" + c.name);
        const ChildResult result = runThisTest(child, environment, timeoutMs);
        if (result.timedOut) {
            ADD_FAILURE() << "hung\n" << result.out << result.err;
            continue;
        }
        EXPECT_EQ(result.exitCode(), 0) << result.out << result.err;
        check(c, result);
    }
}

}  // namespace Vantle::test
