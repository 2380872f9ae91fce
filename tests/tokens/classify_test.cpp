/*
 * Checks how PKCS#11 errors become text and failure codes, and how a token's PIN flags are read
 * and then change the code. describe_error is pinned first, against the fixture of standard values
 * and a table of literal texts; the classification tests then use its output as the text they
 * expect. The read_pin_state tests call it through a function list with one fake entry, which
 * answers from the global `answer`. The last table hands PinState values straight to
 * classify_failure, so it needs no module at all.
 */
#include "tokens/classify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <sstream>
#include <type_traits>
#include <string>
#include <vector>

#include "pkcs11/function_list.h"
#include "pkcs11/functions.hpp"
#include "support/return_value_table.hpp"
#include "tokens/return_values.hpp"

namespace tokens {
namespace {

using p11::Function;

using test_support::ReturnValueRow;
using test_support::standard_return_values;

TEST(DescribeError, EveryKnownValueHasTheStandardsDescription) {
    const std::vector<ReturnValueRow> &rows = standard_return_values();
    // A fixture read only in part would let the loop pass on the rows it has, so the count is
    // checked before any row.
    ASSERT_EQ(rows.size(), 93u) << "fixture not read in full";
    for (const ReturnValueRow &row : rows) {
        SCOPED_TRACE(row.name);
        // A row without a description is described by its name, as with 0x1B0 in the table below,
        // whose text ends in CKR_NEW_PIN_MODE.
        const std::string description = row.description.empty() ? row.name : row.description;
        EXPECT_EQ(describe_error(p11::ReturnValue{Function::Sign, row.value}),
                  "Function::Sign: PKCS11 error: " + description);
        const KnownReturnValue *known = find_known_return_value(row.value);
        // This has to be an assertion that ends the test, because the next line dereferences the
        // pointer.
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(known->name, row.name);
    }
}

// Compares the lookup with the fixture in both directions: a value the fixture lacks must not be
// found, and one it has must be.
TEST(DescribeError, NoValueOutsideTheTableIsKnown) {
    std::set<CK_RV> table_values;
    for (const ReturnValueRow &row : standard_return_values()) table_values.insert(row.value);
    // Reports an unread fixture as such, instead of as a mismatch for each known value in the
    // sweep.
    ASSERT_FALSE(table_values.empty());
    // The sweep covers 0 to 0x3ff, gaps included; larger values are only sampled below.
    for (CK_RV value = 0; value < 0x400; ++value) {
        EXPECT_EQ(find_known_return_value(value) != nullptr, table_values.count(value) == 1) << std::hex << value;
    }
    // The start of the vendor range, a vendor value and the largest CK_RV. 0x800001a0 is
    // CKR_MUTEX_BAD (0x1a0) with the top bit set, so a lookup that dropped that bit would wrongly
    // find it.
    for (CK_RV value : {CK_RV{0x80000000}, CK_RV{0x800001a0}, ~CK_RV{0}}) {
        EXPECT_EQ(find_known_return_value(value), nullptr) << std::hex << value;
    }
}

// One error and the exact text that describe_error must give for it.
struct DescriptionCase {
    p11::Pkcs11Error error;
    std::string text;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failure would show the parameter as raw bytes.
void PrintTo(const DescriptionCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class DescriptionTest : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(DescriptionTest, Text) { EXPECT_EQ(describe_error(GetParam().error), GetParam().text); }

// "Login_a0", "LoadFailed_14": the kind of error and what tells it apart.
std::string description_case_name(const ::testing::TestParamInfo<DescriptionCase> &info) {
    // GoogleTest needs a distinct name for each row of a suite, made of letters, digits and
    // underscores. The name therefore comes from the kind of error and its values, not from the
    // text, which holds blanks and punctuation.
    return std::visit(
        [&](const auto &e) -> std::string {
            using Kind = std::decay_t<decltype(e)>;
            // The branches must be `if constexpr`: the lambda is instantiated for each
            // alternative, and a plain `if` would have to compile e.function and e.value for
            // errors that lack them.
            if constexpr (std::is_same_v<Kind, p11::ReturnValue>) {
                std::ostringstream name;
                // Function and value together tell these rows apart, so adding a second row with
                // the same pair would give a duplicate test name.
                name << p11::function_name(e.function) << '_' << std::hex << e.value;
                return name.str();
            } else if constexpr (std::is_same_v<Kind, p11::LoadFailed>) {
                // The message cannot serve as a name, so the row's index does, counted from 0 over
                // the whole table. The two LoadFailed rows become LoadFailed_14 and LoadFailed_15,
                // and rows inserted before them change those names.
                return "LoadFailed_" + std::to_string(info.index);
            } else if constexpr (std::is_same_v<Kind, p11::NullFunction>) {
                // A fixed name is enough while the table has one row of this kind; a second one
                // would need something to tell it apart, as LoadFailed has. The same goes for the
                // two names below.
                return "NullFunction";
            } else if constexpr (std::is_same_v<Kind, p11::MissingSymbol>) {
                return "MissingSymbol";
            } else {
                return "EndlessAnswers";
            }
        },
        info.param.error);
}

// Rows on both sides of each choice of wording. A value with a standard description gets that
// text, and 0x1B0 and 0x1B1 get their names. From 0x80000000 up the text is CKR_VENDOR_DEFINED
// with the value in lowercase hex, so 0x8000ABCD prints as 0x8000abcd. Other values are unknown
// error codes, up to 0x7FFFFFFF, the last one below the vendor range. In the file name that is not
// UTF-8, the bytes FF and C3 each become one U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    TellingRows, DescriptionTest,
    ::testing::Values(
        DescriptionCase{p11::ReturnValue{Function::OpenSession, 0x3},
                        "Function::OpenSession: PKCS11 error: The specified slot ID is not valid."},
        DescriptionCase{p11::ReturnValue{Function::Sign, 0x32},
                        "Function::Sign: PKCS11 error: The token was removed from its slot during the execution "
                        "of the function."},
        DescriptionCase{p11::ReturnValue{Function::GetSlotList, 0xE0},
                        "Function::GetSlotList: PKCS11 error: The token was not present in its slot at the time "
                        "that the function was invoked."},
        DescriptionCase{p11::ReturnValue{Function::Login, 0xA0},
                        "Function::Login: PKCS11 error: The specified PIN is incorrect, i.e., does not match the "
                        "PIN stored on the token.  More generally-- when authentication to the token involves "
                        "something other than a PIN-- the attempt to authenticate the user has failed."},
        // Typographic quotes, as UTF-8 bytes.
        DescriptionCase{p11::ReturnValue{Function::Login, 0xA4},
                        "Function::Login: PKCS11 error: The specified PIN is \xE2\x80\x9C"
                        "locked\xE2\x80\x9D, and cannot be used.  That is, because some particular number of "
                        "failed authentication attempts has been reached, the token is unwilling to permit "
                        "further attempts at authentication.  Depending on the token, the specified PIN may or "
                        "may not remain locked indefinitely."},
        DescriptionCase{p11::ReturnValue{Function::Login, 0x1B0}, "Function::Login: PKCS11 error: CKR_NEW_PIN_MODE"},
        DescriptionCase{p11::ReturnValue{Function::Login, 0x1B1}, "Function::Login: PKCS11 error: CKR_NEXT_OTP"},
        DescriptionCase{p11::ReturnValue{Function::Sign, 0x80000001},
                        "Function::Sign: PKCS11 error: CKR_VENDOR_DEFINED(0x80000001)"},
        DescriptionCase{p11::ReturnValue{Function::Sign, 0x80000000},
                        "Function::Sign: PKCS11 error: CKR_VENDOR_DEFINED(0x80000000)"},
        DescriptionCase{p11::ReturnValue{Function::SignInit, 0x8000ABCD},
                        "Function::SignInit: PKCS11 error: CKR_VENDOR_DEFINED(0x8000abcd)"},
        // The largest return value: CK_RV has 32 bits on Windows.
        DescriptionCase{p11::ReturnValue{Function::Sign, ~CK_RV{0}},
                        sizeof(CK_RV) == 8 ? "Function::Sign: PKCS11 error: CKR_VENDOR_DEFINED(0xffffffffffffffff)"
                                           : "Function::Sign: PKCS11 error: CKR_VENDOR_DEFINED(0xffffffff)"},
        DescriptionCase{p11::ReturnValue{Function::Login, 0x202},
                        "Function::Login: PKCS11 error: Unknown error code: 0x202"},
        DescriptionCase{p11::ReturnValue{Function::FindObjects, 0x4},
                        "Function::FindObjects: PKCS11 error: Unknown error code: 0x4"},
        DescriptionCase{p11::ReturnValue{Function::Initialize, 0x7FFFFFFF},
                        "Function::Initialize: PKCS11 error: Unknown error code: 0x7fffffff"},
        DescriptionCase{p11::LoadFailed{"dlopen(/no/such.so): image not found"},
                        "Could not load the PKCS#11 library (dlopen(/no/such.so): image not found)"},
        // A loader message that quotes a non-UTF-8 file name still gives UTF-8.
        DescriptionCase{p11::LoadFailed{"lib\xFF\xC3.so: cannot open shared object file"},
                        "Could not load the PKCS#11 library (lib\xEF\xBF\xBD\xEF\xBF\xBD.so: cannot open "
                        "shared object file)"},
        DescriptionCase{p11::NullFunction{}, "Calling a NULL function pointer"},
        DescriptionCase{p11::MissingSymbol{"C_GetFunctionList"}, "Missing PKCS#11 symbol: C_GetFunctionList"},
        DescriptionCase{p11::EndlessAnswers{Function::FindObjects, "the search did not end within 65536 objects"},
                        "Function::FindObjects: the search did not end within 65536 objects"}),
    description_case_name);

// A return value and its expected classification. last_try_possible tells whether the final_try
// argument may show up in the result for this value.
struct ClassifyCase {
    const char *name;
    CK_RV value;
    FailureCode code;
    bool last_try_possible;
};

void PrintTo(const ClassifyCase &c, std::ostream *os) { *os << c.name; }

class ClassifyReturnValueTest : public ::testing::TestWithParam<ClassifyCase> {};

// Runs each row with final_try off and on, so a row also proves that the argument changes nothing
// but last_try. With final_try set, 0xA0 gives last_try true, while 0xA4 still gives false because
// its last_try_possible is false.
TEST_P(ClassifyReturnValueTest, CodeAndLastTry) {
    const ClassifyCase &c = GetParam();
    // The rows differ in the value alone; Login stands as the function for all of them, even for
    // values that concern signing.
    const p11::ReturnValue error{Function::Login, c.value};
    for (bool final_try : {false, true}) {
        SCOPED_TRACE(final_try ? "final try" : "not final try");
        const Failure failure = classify_failure(error, final_try);
        EXPECT_EQ(failure.code, c.code);
        EXPECT_EQ(failure.last_try, final_try && c.last_try_possible);
        EXPECT_EQ(failure.text, describe_error(error));
    }
}

// Only the three wrong_pin rows can carry a last try. PIN_LOCKED and PIN_EXPIRED have codes of
// their own and never report one, although they also concern the PIN. The `gone` rows take in
// slot, token, session and key handle errors alike.
INSTANTIATE_TEST_SUITE_P(
    CodeTable, ClassifyReturnValueTest,
    ::testing::Values(ClassifyCase{"PIN_INCORRECT", 0xA0, FailureCode::wrong_pin, true},
                      ClassifyCase{"PIN_INVALID", 0xA1, FailureCode::wrong_pin, true},
                      ClassifyCase{"PIN_LEN_RANGE", 0xA2, FailureCode::wrong_pin, true},
                      ClassifyCase{"PIN_LOCKED", 0xA4, FailureCode::pin_locked, false},
                      ClassifyCase{"PIN_EXPIRED", 0xA3, FailureCode::pin_expired, false},
                      ClassifyCase{"FUNCTION_CANCELED", 0x50, FailureCode::cancelled, false},
                      ClassifyCase{"SLOT_ID_INVALID", 0x03, FailureCode::gone, false},
                      ClassifyCase{"DEVICE_REMOVED", 0x32, FailureCode::gone, false},
                      ClassifyCase{"KEY_HANDLE_INVALID", 0x60, FailureCode::gone, false},
                      ClassifyCase{"SESSION_CLOSED", 0xB0, FailureCode::gone, false},
                      ClassifyCase{"SESSION_HANDLE_INVALID", 0xB3, FailureCode::gone, false},
                      ClassifyCase{"TOKEN_NOT_PRESENT", 0xE0, FailureCode::gone, false},
                      ClassifyCase{"TOKEN_NOT_RECOGNIZED", 0xE1, FailureCode::gone, false},
                      ClassifyCase{"USER_ALREADY_LOGGED_IN", 0x100, FailureCode::not_logged_in, false},
                      ClassifyCase{"USER_NOT_LOGGED_IN", 0x101, FailureCode::not_logged_in, false},
                      ClassifyCase{"USER_PIN_NOT_INITIALIZED", 0x102, FailureCode::not_logged_in, false},
                      ClassifyCase{"GENERAL_ERROR", 0x05, FailureCode::device_error, false},
                      ClassifyCase{"FUNCTION_FAILED", 0x06, FailureCode::device_error, false},
                      ClassifyCase{"DEVICE_ERROR", 0x30, FailureCode::device_error, false},
                      ClassifyCase{"DEVICE_MEMORY", 0x31, FailureCode::device_error, false},
                      ClassifyCase{"DATA_LEN_RANGE", 0x21, FailureCode::key_cannot_sign, false},
                      ClassifyCase{"KEY_SIZE_RANGE", 0x62, FailureCode::key_cannot_sign, false},
                      ClassifyCase{"KEY_TYPE_INCONSISTENT", 0x63, FailureCode::key_cannot_sign, false},
                      ClassifyCase{"KEY_FUNCTION_NOT_PERMITTED", 0x68, FailureCode::key_cannot_sign, false},
                      ClassifyCase{"MECHANISM_INVALID", 0x70, FailureCode::key_cannot_sign, false},
                      ClassifyCase{"MECHANISM_PARAM_INVALID", 0x71, FailureCode::key_cannot_sign, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Neighbours of the table's values that must not be caught by it.
INSTANTIATE_TEST_SUITE_P(
    Other, ClassifyReturnValueTest,
    ::testing::Values(ClassifyCase{"CANCEL", 0x01, FailureCode::other, false},
                      ClassifyCase{"HOST_MEMORY", 0x02, FailureCode::other, false},
                      ClassifyCase{"PIN_TOO_WEAK", 0x1B8, FailureCode::other, false},
                      ClassifyCase{"USER_TYPE_INVALID", 0x103, FailureCode::other, false},
                      ClassifyCase{"Unknown4", 0x04, FailureCode::other, false},
                      ClassifyCase{"Unknown202", 0x202, FailureCode::other, false},
                      ClassifyCase{"VendorDefined", 0x80000001, FailureCode::other, false},
                      ClassifyCase{"VendorPinIncorrect", 0x800000A0, FailureCode::other, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Covers the error kinds that carry no return value. Whole Failure objects are compared, so code,
// last_try and text must all match, and a final_try of true must not reach the result.
TEST(ClassifyFailure, ErrorsOfLoadingAndBindingAreModuleFailuresNeverLastTry) {
    const p11::Pkcs11Error errors[] = {p11::LoadFailed{"no such file"}, p11::NullFunction{},
                                       p11::MissingSymbol{"C_GetFunctionList"},
                                       p11::EndlessAnswers{Function::FindObjects, "no end"}};
    for (const p11::Pkcs11Error &error : errors) {
        for (bool final_try : {false, true}) {
            const Failure failure = classify_failure(error, final_try);
            EXPECT_EQ(failure, (Failure{FailureCode::module, false, describe_error(error)}));
        }
    }
}

// A module reduced to C_GetTokenInfo, whose answer each test sets.
struct TokenInfoAnswer {
    CK_RV rv = CKR_OK;
    CK_FLAGS flags = 0;
    // Sixteen blanks, the exact size of CK_TOKEN_INFO::utcTime. The fake copies the whole string,
    // so a test that sets a longer one would write past that field.
    std::string utc_time = "                ";
    // Lets a test prove that the module was asked once, or not at all.
    int calls = 0;
    CK_SLOT_ID slot_asked = 0;
};

// C_GetTokenInfo is a plain C function pointer with no room for context, so the fake and the tests
// meet in this global. SetUp resets it before each test.
TokenInfoAnswer answer;

// Writes the flags and the clock text before returning rv, even when rv is an error, so a test can
// offer flags that the reader has to ignore. The other fields of info are left untouched.
CK_RV fake_get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO *info) {
    ++answer.calls;
    answer.slot_asked = slot;
    info->flags = answer.flags;
    // No terminator is added, because PKCS#11 text fields have a fixed width and are not
    // null-terminated.
    std::copy(answer.utc_time.begin(), answer.utc_time.end(), info->utcTime);
    return answer.rv;
}

class ReadPinState : public ::testing::Test {
protected:
    // Runs before each test body, so a test changes `answer` or list_ in its body and then calls
    // read(). Without the reset, flags and call counts would leak from one test into the next.
    void SetUp() override {
        answer = TokenInfoAnswer{};
        list_.C_GetTokenInfo = fake_get_token_info;
    }

    // The function list is made anew on each call, after the test has made its changes to list_,
    // which is how a null entry set in a test body takes effect. Slot 7 is just a default for
    // tests that do not check the slot.
    PinState read(CK_SLOT_ID slot = 7) {
        return read_pin_state(p11::FunctionList::copy_of(&list_, p11::Layout::V2), slot);
    }

    // The braces set each entry to null, so C_GetTokenInfo is the only function the code under
    // test can find here.
    CK_FUNCTION_LIST list_{};
};

// The low-count flag is set as well and must not be taken for either state. Slot 42 differs from
// the default of read(), which shows that the caller's slot reaches the module.
TEST_F(ReadPinState, FinalTryWhenTheTokenReportsTheFlag) {
    answer.flags = CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
    const PinState pin = read(42);
    EXPECT_TRUE(pin.final_try);
    EXPECT_FALSE(pin.locked);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.slot_asked, 42u);
}

// The counterpart of the final-try test: the low-count flag is set again and must not count as a
// final try.
TEST_F(ReadPinState, LockedWhenTheTokenReportsTheFlag) {
    answer.flags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED;
    const PinState pin = read();
    EXPECT_FALSE(pin.final_try);
    EXPECT_TRUE(pin.locked);
}

TEST_F(ReadPinState, NeitherWhenGetTokenInfoFails) {
    // Both flags are set so that a reader which ignored the return value would report both states
    // and fail here.
    answer.flags = CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    answer.rv = 0x30;  // CKR_DEVICE_ERROR, with the flags written anyway
    const PinState pin = read();
    EXPECT_FALSE(pin.final_try);
    EXPECT_FALSE(pin.locked);
    // One call also means that a failed read is not repeated.
    EXPECT_EQ(answer.calls, 1);
}

// A missing entry gives the same answer as a failed call: neither state. The flags would show both
// if the fake were reached, and the count of 0 confirms that it was not.
TEST_F(ReadPinState, NeitherWhenTheEntryIsNull) {
    list_.C_GetTokenInfo = nullptr;
    answer.flags = CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    const PinState pin = read();
    EXPECT_FALSE(pin.final_try);
    EXPECT_FALSE(pin.locked);
    EXPECT_EQ(answer.calls, 0);
}

// The clock's text plays no part: a token that fills utcTime with blanks and
// a time of day still reports its final try.
TEST_F(ReadPinState, TheClockTextIsNotLookedAt) {
    for (const char *utc_time : {"2024053112000000", "2024-05-31 12:00", "        07:52:41", "                "}) {
        // The clock flag tells a reader that utcTime holds a time, so these rows would expose one
        // that parses the text and rejects the token. Each string fills the 16 characters of the
        // field.
        answer.flags = CKF_CLOCK_ON_TOKEN | CKF_USER_PIN_FINAL_TRY;
        answer.utc_time = utc_time;
        EXPECT_TRUE(read().final_try) << utc_time;
    }
}

// An error, the PIN state read after it, and the exact code and last_try expected from the two
// together.
struct PinStateCase {
    const char *name;
    p11::Pkcs11Error error;
    PinState pin;
    FailureCode code;
    bool last_try;
};

void PrintTo(const PinStateCase &c, std::ostream *os) { *os << c.name; }

class ClassifyWithPinState : public ::testing::TestWithParam<PinStateCase> {};

// Only a wrong PIN turns into pin_locked when the token now says locked; the
// text stays that of the error.
TEST_P(ClassifyWithPinState, CodeAndLastTry) {
    const PinStateCase &c = GetParam();
    // Passing a PinState instead of a bool lets the result depend on `locked` as well as on
    // `final_try`.
    const Failure failure = classify_failure(c.error, c.pin);
    EXPECT_EQ(failure, (Failure{c.code, c.last_try, describe_error(c.error)}));
}

// CKR_PIN_INCORRECT from a login. The first four rows share it, so the differences between their
// results come from the PinState alone.
const p11::Pkcs11Error kLoginWrong = p11::ReturnValue{Function::Login, 0xA0};

// PinState is written as {final_try, locked}. Locked wins over final_try: {true, true} gives
// pin_locked without a last try, as nothing is left to try. It affects PIN errors only, so 0xA2
// turns into pin_locked while 0x30 stays device_error and a null function stays module.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyWithPinState,
    ::testing::Values(
        PinStateCase{"WrongPin", kLoginWrong, PinState{}, FailureCode::wrong_pin, false},
        PinStateCase{"WrongPinFinalTry", kLoginWrong, PinState{true, false}, FailureCode::wrong_pin, true},
        PinStateCase{"WrongPinNowLocked", kLoginWrong, PinState{false, true}, FailureCode::pin_locked, false},
        PinStateCase{"WrongPinBothFlags", kLoginWrong, PinState{true, true}, FailureCode::pin_locked, false},
        PinStateCase{"PinLenRangeNowLocked", p11::ReturnValue{Function::Login, 0xA2}, PinState{false, true},
                     FailureCode::pin_locked, false},
        PinStateCase{"PinLockedStaysLocked", p11::ReturnValue{Function::Login, 0xA4}, PinState{true, true},
                     FailureCode::pin_locked, false},
        PinStateCase{"DeviceErrorOnALockedToken", p11::ReturnValue{Function::Sign, 0x30}, PinState{false, true},
                     FailureCode::device_error, false},
        PinStateCase{"NullFunctionOnALockedToken", p11::NullFunction{}, PinState{true, true}, FailureCode::module,
                     false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokens
