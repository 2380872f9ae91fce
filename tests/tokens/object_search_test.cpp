/*
 * Runs find_objects against the fake module at its handle limit and past it. search_keys applies a
 * scenario to the process, opens the module and a session on slot 1, and returns the outcome of
 * one search by value. The tests then judge that outcome and, for the searches that must fail, the
 * scenario's call log. The log is read after search_keys has returned, so it holds the whole
 * search.
 */
#include "tokens/object_search.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/fake_module.hpp"
#include "tokens/classify.hpp"
#include "tokens/module_registry.hpp"
#include "tokens/module_session.hpp"
#include "tokens/session_guard.hpp"

namespace tokens {
namespace {

using test_support::FakeScenario;

// The private-key search on slot 1 of the scenario's own module copy.
p11::Outcome<ObjectHandles> search_keys(const FakeScenario &scenario) {
    scenario.apply_to_this_process();
    auto module = open_module(scenario.module_path());
    EXPECT_TRUE(module.ok());
    // A function that returns a value cannot use the ASSERT_ macros, so a failed expectation is
    // followed by returning an error.
    if (!module.ok()) return p11::NullFunction{};
    const p11::FunctionList &functions = module.value()->functions;
    auto opened = SessionGuard::open(functions, 1);
    EXPECT_TRUE(opened.ok());
    if (!opened.ok()) return opened.error();
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    // The attribute keeps a pointer to key_class, which must outlive the search.
    std::array<CK_ATTRIBUTE, 1> templ{CK_ATTRIBUTE{CKA_CLASS, &key_class, sizeof key_class}};
    return find_objects(functions, opened.value().handle(), templ);
}

// Gives the latest log line that starts with the prefix, or an empty string when none does.
std::string last_call(const FakeScenario &scenario, const std::string &prefix) {
    std::string found;
    for (const std::string &line : scenario.log())
        if (line.rfind(prefix, 0) == 0) found = line;
    return found;
}

TEST(FindObjects, TakesASearchOfExactlyTheBound) {
    const FakeScenario scenario("slot 1\nobject private-key count=" + std::to_string(kMaxSearchHandles) + "\n");
    const auto found = search_keys(scenario);
    ASSERT_TRUE(found.ok());
    const ObjectHandles &handles = found.value();
    ASSERT_EQ(handles.size(), kMaxSearchHandles);
    // Handles run from 1, so the last one equals the count when none is lost or repeated.
    EXPECT_EQ(handles.front(), 1u);
    EXPECT_EQ(handles.back(), kMaxSearchHandles);
}

// One object more than the bound, a module that fills every batch, one that
// overstates every count: each search fails naming C_FindObjects, and is
// still ended with C_FindObjectsFinal.
TEST(FindObjects, EndsASearchPastTheBoundAsFailed) {
    const std::string cases[] = {
        "slot 1\nobject private-key count=" + std::to_string(kMaxSearchHandles + 1) + "\n",
        "slot 1\nobject private-key\nendless-search fill\n",
        "slot 1\nobject private-key\nendless-search overstate\n",
    };
    for (const std::string &text : cases) {
        SCOPED_TRACE(text);
        const FakeScenario scenario(text);
        const auto found = search_keys(scenario);
        ASSERT_FALSE(found.ok());
        const Failure failure = classify_failure(found.error(), false);
        EXPECT_EQ(failure, (Failure{FailureCode::module, false,
                                    "Function::FindObjects: the search did not end within 65536 objects"}));
        EXPECT_EQ(last_call(scenario, "C_FindObjectsFinal"), "C_FindObjectsFinal session=1 -> CKR_OK");
    }
}

}  // namespace
}  // namespace tokens
