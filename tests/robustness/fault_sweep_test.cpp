// The fault sweep: a `tokens` run and two `sign` runs (plain, and a key that
// wants a login per signature) on the fake module are recorded call by
// call; then every one of those calls is made to fail in turn, with each of
// four return values, and every call that writes a length or a count is made
// to write an absurd one. Each rerun must still answer with exactly one
// well-formed line and exit status 0, give the outcome that the rules below
// say for that call site, close every session it opened exactly once, and
// make no call that the rules do not make after the fault.
//
// The expected outcome comes from a table of rules per call site (which
// failure, or which part of the reading is lost) and from the data of the
// modelled tokens, never from running the helper.

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call_log.hpp"
#include "support/fake_module.hpp"
#include "support/helper_process.hpp"
#include "support/hex.hpp"
#include "support/pins.hpp"
#include "support/return_value_table.hpp"
#include "support/digests.hpp"
#include "token_model.hpp"

namespace robustness {
namespace {

using test_support::FakeScenario;
using test_support::HelperOptions;
using test_support::HelperRun;
using test_support::kFakeModuleDefaultPin;
using test_support::pkcs11_error_text;

// ---- return values -----------------------------------------------------------

constexpr unsigned long kHostMemory = 0x2;
constexpr unsigned long kGeneralError = 0x5;
constexpr unsigned long kDeviceRemoved = 0x32;
constexpr unsigned long kPinIncorrect = 0xA0;
constexpr unsigned long kUserNotLoggedIn = 0x101;
constexpr unsigned long kVendorDefined = 0x80000001;

// A length or count no module could mean: far beyond any memory. Where
// CK_ULONG has 32 bits (Windows), the largest it holds below
// CK_UNAVAILABLE_INFORMATION.
#ifdef _WIN32
constexpr unsigned long kAbsurd = 0xFFFFFFFEUL;
#else
constexpr unsigned long kAbsurd = 0x4000000000000000UL;
#endif

// The code each return value used here gives, and whether it can carry the
// last-try flag (only the wrong-PIN values can).
struct ValueClass {
    const char *code;
    bool last_try_possible;
};

ValueClass class_of(unsigned long rv) {
    switch (rv) {
        case kGeneralError: return {"device_error", false};
        case kDeviceRemoved: return {"gone", false};
        case kPinIncorrect: return {"wrong_pin", true};
        case kUserNotLoggedIn: return {"not_logged_in", false};
        default: return {"other", false};  // CKR_HOST_MEMORY, vendor-defined
    }
}

ordered_json failure(const std::string &code, bool last_try, const std::string &text) {
    return ordered_json{{"failed", {{"code", code}, {"last_try", last_try}, {"text", text}}}};
}

// What classify_failure makes of a return value from `function`.
ordered_json classified(const std::string &function, unsigned long rv, bool final_try) {
    const ValueClass value = class_of(rv);
    return failure(value.code, final_try && value.last_try_possible, pkcs11_error_text(function, rv));
}

// ---- call sites --------------------------------------------------------------

enum class Site {
    GetInterface,
    GetFunctionList,
    Initialize,
    SlotCount,  // C_GetSlotList with a NULL list
    SlotFill,   // C_GetSlotList with a buffer
    // Reading one slot's token without login:
    TokenInfo,
    ReadSession,
    SearchInit,
    SearchNext,
    SearchFinal,
    AttributeLengths,
    AttributeValues,
    ReadClose,
    // The signing session:
    SignSession,
    FirstLogout,
    UserLogin,
    KeySearchInit,
    KeySearchNext,
    KeySearchFinal,
    AlwaysAuthenticateQuery,
    SignInit,
    ContextLogin,
    SignLength,
    SignValue,
    FinalLogout,
    SignClose,
};

struct SiteCall {
    LoggedCall call;
    Site site{};
    unsigned long slot = 0;
    unsigned long object_class = 0;  // of the search a reading call belongs to
    unsigned long object = 0;        // of an attribute read
    std::size_t slot_end = 0;        // index after the slot reading's C_CloseSession
    std::size_t class_end = 0;       // index after the search block (search and reads of its objects)
    std::size_t object_end = 0;      // index after this object's attribute reads
};

unsigned long number(const std::optional<std::string> &text) {
    return text ? std::stoul(*text, nullptr, 0) : 0;
}

unsigned long class_in_template(const std::string &line) {
    if (line.find("CKO_CERTIFICATE") != std::string::npos) return kCertificateClass;
    if (line.find("CKO_PUBLIC_KEY") != std::string::npos) return kPublicKeyClass;
    return kPrivateKeyClass;
}

// Names the site of every call of a fault-free run, with the extent of the
// block each reading call belongs to.
std::vector<SiteCall> classify_sites(const std::vector<LoggedCall> &calls) {
    std::vector<SiteCall> sites;
    bool reading = false, signing = false, logged_out_once = false;
    unsigned long slot = 0, object_class = 0;
    for (const LoggedCall &call : calls) {
        SiteCall s{call};
        const std::string &f = call.function;
        if (f == "C_GetInterface") s.site = Site::GetInterface;
        else if (f == "C_GetFunctionList") s.site = Site::GetFunctionList;
        else if (f == "C_Initialize") s.site = Site::Initialize;
        else if (f == "C_GetSlotList") s.site = call.argument("list") == "NULL" ? Site::SlotCount : Site::SlotFill;
        else if (f == "C_GetTokenInfo") {
            s.site = Site::TokenInfo;
            slot = number(call.argument("slot"));
            reading = true;
        } else if (f == "C_OpenSession") {
            s.site = reading ? Site::ReadSession : Site::SignSession;
            signing = !reading;
            slot = number(call.argument("slot"));
        } else if (reading) {
            if (f == "C_FindObjectsInit") {
                s.site = Site::SearchInit;
                object_class = class_in_template(call.line);
            } else if (f == "C_FindObjects") s.site = Site::SearchNext;
            else if (f == "C_FindObjectsFinal") s.site = Site::SearchFinal;
            else if (f == "C_GetAttributeValue") {
                s.site = call.line.find(":NULL/0") != std::string::npos ? Site::AttributeLengths : Site::AttributeValues;
                s.object = number(call.argument("object"));
            } else if (f == "C_CloseSession") {
                s.site = Site::ReadClose;
                reading = false;
            } else ADD_FAILURE() << "unexpected call while reading: " << call.line;
        } else if (signing) {
            if (f == "C_Logout") {
                s.site = logged_out_once ? Site::FinalLogout : Site::FirstLogout;
                logged_out_once = true;
            } else if (f == "C_Login") s.site = call.argument("user") == "1" ? Site::UserLogin : Site::ContextLogin;
            else if (f == "C_FindObjectsInit") s.site = Site::KeySearchInit;
            else if (f == "C_FindObjects") s.site = Site::KeySearchNext;
            else if (f == "C_FindObjectsFinal") s.site = Site::KeySearchFinal;
            else if (f == "C_GetAttributeValue") s.site = Site::AlwaysAuthenticateQuery;
            else if (f == "C_SignInit") s.site = Site::SignInit;
            else if (f == "C_Sign") s.site = call.argument("signature") == "NULL" ? Site::SignLength : Site::SignValue;
            else if (f == "C_CloseSession") s.site = Site::SignClose;
            else ADD_FAILURE() << "unexpected call while signing: " << call.line;
        } else {
            ADD_FAILURE() << "unexpected call: " << call.line;
        }
        s.slot = slot;
        s.object_class = object_class;
        sites.push_back(std::move(s));
    }
    // Block extents, found backwards: each block ends where the next one of
    // its kind starts (or its session closes). A slot that is not opened (a
    // sign request's token that cannot match) is its C_GetTokenInfo alone.
    std::size_t slot_end = sites.size(), class_end = sites.size();
    for (std::size_t i = sites.size(); i-- > 0;) {
        SiteCall &s = sites[i];
        if (s.site == Site::ReadClose) {
            slot_end = i + 1;
            class_end = i;  // the last search block ends where the session closes
        }
        s.slot_end = slot_end;
        s.class_end = class_end;
        if (s.site == Site::SearchInit) class_end = i;
        if (s.site == Site::TokenInfo || s.site == Site::SignSession) {
            class_end = i;
            slot_end = i;
        }
        s.object_end = i + 1;
        if (s.site == Site::AttributeLengths && i + 1 < sites.size() && sites[i + 1].site == Site::AttributeValues &&
            sites[i + 1].object == s.object)
            s.object_end = i + 2;
    }
    return sites;
}

// ---- the runs ----------------------------------------------------------------

struct Request {
    bool sign = false;
    unsigned long signing_slot = 0;
    std::string serial, cert_file, pin;
};

struct Sweep {
    ModelWorld world;
    Request request;
};

// A fault staged at one call: a return value, or an absurd output value.
struct Fault {
    enum class Kind { ReturnValue, AbsurdOutput } kind = Kind::ReturnValue;
    unsigned long rv = 0;
};

// What a run must give: its response, and the calls it makes (the baseline
// up to the fault, then `then`, then the baseline from `resume` on).
struct Expected {
    ordered_json response;
    std::vector<std::string> then;
    std::optional<std::size_t> resume;
};

class SweepRunner {
public:
    explicit SweepRunner(const Sweep &sweep) : sweep_(sweep), scenario_(sweep.world.scenario_text()) {
        module_ = scenario_.module_path();
    }

    std::string input() const {
        if (!sweep_.request.sign) return R"({"op":"tokens","module":")" + module_ + "\"}\n";
        return R"({"op":"sign","module":")" + module_ + R"(","serial":")" + sweep_.request.serial +
               R"(","label":"","cert":")" + test_support::fixture_fingerprint(sweep_.request.cert_file) +
               R"(","mechanism":"rsa","data":"AAAA","pin":true})" + "\n" + sweep_.request.pin + "\n";
    }

    // Runs the helper on the world plus `staged` (fail/lie lines); returns
    // the run and the calls the module saw.
    std::pair<HelperRun, std::vector<LoggedCall>> run(const std::string &staged) {
        {
            std::ofstream file(scenario_.scenario_path(), std::ios::trunc);
            file << "base-dir \"" << FAKE_SCENARIO_DIR << "\"\n" << sweep_.world.scenario_text() << staged;
        }
        scenario_.clear_log();
        ++runs_;
        HelperOptions options;
        options.environment = scenario_.environment();
#ifdef P11BRIDGE_SANITIZED
        // An absurd length must reach the helper as the NULL that calloc()
        // returns, not end the process inside AddressSanitizer.
        const char *asan = std::getenv("ASAN_OPTIONS");
        options.environment.push_back(
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":allocator_may_return_null=1"});
#endif
        HelperRun result = test_support::run_helper(input(), options);
        return {std::move(result), parse_call_log(scenario_.log())};
    }

    int runs() const { return runs_; }

private:
    const Sweep &sweep_;
    FakeScenario scenario_;
    std::string module_;
    int runs_ = 0;
};

// The signature the fake module makes with every private key here
// (signature=length:256: the bytes 0, 1, ..., 255), as the response has it.
ordered_json signature_response() {
    test_support::Bytes bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    return ordered_json{{"signature", test_support::base64_text(bytes)}};
}

ordered_json success_of(const Sweep &sweep, const ReadingLoss &loss = {}) {
    return sweep.request.sign ? signature_response() : sweep.world.token_list(loss);
}

// ---- the rules -----------------------------------------------------------------

// The calls the helper makes after a failure in the signing session while
// the user is logged in: it reads the token's flags for the last-try flag,
// logs out and closes.
const std::vector<std::string> kCloseDownAfterError = {"C_GetTokenInfo", "C_Logout", "C_CloseSession"};

class Rules {
public:
    Rules(const Sweep &sweep, const std::vector<SiteCall> &sites) : sweep_(sweep), sites_(sites) {}

    // Whether the call at `i` writes a length or count that can be lied about.
    bool writes_length_or_count(std::size_t i) const {
        switch (sites_[i].site) {
            case Site::SlotCount: case Site::SlotFill: case Site::SearchNext: case Site::KeySearchNext:
            case Site::AttributeLengths: case Site::AttributeValues: case Site::AlwaysAuthenticateQuery:
            case Site::SignLength: case Site::SignValue:
                return true;
            default:
                return false;
        }
    }

    Expected expect(std::size_t i, const Fault &fault) const {
        return fault.kind == Fault::Kind::ReturnValue ? on_return_value(i, fault.rv) : on_absurd_output(i);
    }

private:
    bool final_try(unsigned long slot) const {
        return (sweep_.world.token_in(slot).flags & kFinalTryFlag) != 0;
    }

    bool key_wants_login_per_signature() const {
        for (const ModelObject &object : sweep_.world.token_in(sweep_.request.signing_slot).objects)
            if (object.object_class == kPrivateKeyClass && object.always_authenticate) return true;
        return false;
    }

    Expected unchanged(std::size_t i) const { return {success_of(sweep_), {}, i + 1}; }

    // A slot whose reading fails is passed over; for a sign request that
    // loses the only token with the certificate, nothing more is called.
    Expected slot_lost(std::size_t i, std::vector<std::string> then) const {
        const SiteCall &s = sites_[i];
        ReadingLoss loss;
        loss.skipped_slots.insert(s.slot);
        if (sweep_.request.sign && s.slot == sweep_.request.signing_slot)
            return {failure("gone", false, "no token holds this certificate"), then, std::nullopt};
        return {success_of(sweep_, loss), then, s.slot_end};
    }

    Expected class_lost(std::size_t i, std::vector<std::string> then) const {
        ReadingLoss loss;
        loss.lost_classes.insert({sites_[i].slot, sites_[i].object_class});
        return {success_of(sweep_, loss), then, sites_[i].class_end};
    }

    Expected key_lost(std::size_t i) const {
        ReadingLoss loss;
        loss.lost_keys.insert(sites_[i].object);
        return {success_of(sweep_, loss), {}, sites_[i].object_end};
    }

    // The run stops with `response` after the fault and `then`.
    static Expected ends(ordered_json response, std::vector<std::string> then = {}) {
        return {std::move(response), std::move(then), std::nullopt};
    }

    Expected on_return_value(std::size_t i, unsigned long rv) const {
        const SiteCall &s = sites_[i];
        const bool certificates = s.object_class == kCertificateClass;
        // Read only for the signing session's sites: the token's flags.
        const auto ft = [&] { return final_try(s.slot); };
        switch (s.site) {
            // Opening the module: every failure is `module`, with the error's text.
            case Site::GetInterface: return ends(failure("module", false, pkcs11_error_text("GetInterface", rv)));
            case Site::GetFunctionList: return ends(failure("module", false, pkcs11_error_text("GetFunctionList", rv)));
            case Site::Initialize: return ends(failure("module", false, pkcs11_error_text("Initialize", rv)));
            // The slot list ends the request; the token is not consulted.
            case Site::SlotCount: case Site::SlotFill: return ends(classified("GetSlotList", rv, false));
            // Reading a token: what fails the reading drops the slot.
            case Site::TokenInfo: case Site::ReadSession: return slot_lost(i, {});
            case Site::SearchInit:
                return certificates ? slot_lost(i, {"C_CloseSession"}) : class_lost(i, {});
            case Site::SearchNext:
                return certificates ? slot_lost(i, {"C_FindObjectsFinal", "C_CloseSession"})
                                    : class_lost(i, {"C_FindObjectsFinal"});
            case Site::AttributeLengths: case Site::AttributeValues:
                return certificates ? slot_lost(i, {"C_CloseSession"}) : key_lost(i);
            case Site::SearchFinal: return search_left_open(i);
            // Results that are ignored.
            case Site::ReadClose: case Site::FirstLogout: case Site::KeySearchFinal:
            case Site::FinalLogout: case Site::SignClose:
                return unchanged(i);
            // The signing session.
            case Site::SignSession: return ends(classified("OpenSession", rv, false));
            case Site::UserLogin:
                return ends(classified("Login", rv, ft()), {"C_Logout", "C_GetTokenInfo", "C_CloseSession"});
            case Site::KeySearchInit: return ends(classified("FindObjectsInit", rv, ft()), kCloseDownAfterError);
            case Site::KeySearchNext: {
                std::vector<std::string> then = {"C_FindObjectsFinal"};
                then.insert(then.end(), kCloseDownAfterError.begin(), kCloseDownAfterError.end());
                return ends(classified("FindObjects", rv, ft()), then);
            }
            case Site::AlwaysAuthenticateQuery: return always_authenticate_unknown(i);
            case Site::SignInit: return ends(classified("SignInit", rv, ft()), kCloseDownAfterError);
            case Site::ContextLogin: return ends(classified("Login", rv, ft()), kCloseDownAfterError);
            case Site::SignLength: case Site::SignValue: return ends(classified("Sign", rv, ft()), kCloseDownAfterError);
        }
        ADD_FAILURE() << "no rule for " << s.call.line;
        return {};
    }

    // The helper ignores a failed C_FindObjectsFinal, but the module (which
    // does nothing else on a staged failure) keeps the search open, so each
    // later search of the same reading session fails with
    // CKR_OPERATION_ACTIVE and its key class contributes nothing.
    Expected search_left_open(std::size_t i) const {
        const SiteCall &s = sites_[i];
        ReadingLoss loss;
        std::vector<std::string> then;
        for (std::size_t k = i + 1; k < s.class_end; ++k) then.push_back(sites_[k].call.function);
        for (std::size_t k = s.class_end; k + 1 < s.slot_end; ++k) {
            if (sites_[k].site != Site::SearchInit) continue;
            then.push_back("C_FindObjectsInit");
            loss.lost_classes.insert({s.slot, sites_[k].object_class});
        }
        then.push_back("C_CloseSession");
        return {success_of(sweep_, loss), then, s.slot_end};
    }

    // A failed or unreadable CKA_ALWAYS_AUTHENTICATE counts as "not needed":
    // a plain key signs as before; a key that does need the login gets
    // C_Sign without it, which the module refuses.
    Expected always_authenticate_unknown(std::size_t i) const {
        if (!key_wants_login_per_signature()) return unchanged(i);
        std::vector<std::string> then = {"C_SignInit", "C_Sign"};
        then.insert(then.end(), kCloseDownAfterError.begin(), kCloseDownAfterError.end());
        return ends(classified("Sign", kUserNotLoggedIn, final_try(sites_[i].slot)), then);
    }

    Expected on_absurd_output(std::size_t i) const {
        const SiteCall &s = sites_[i];
        const bool certificates = s.object_class == kCertificateClass;
        switch (s.site) {
            // No real setup has that many slots: the count is refused before
            // any room is asked for.
            case Site::SlotCount:
                return ends(failure("module", false, "Function::GetSlotList: the module reported more than 65536 slots"));
            // Never more identifiers are taken than the buffer holds.
            case Site::SlotFill: return unchanged(i);
            // A count above the room for 10 handles is read as a full batch:
            // the search goes on, and the handles the module did not write
            // (0, no object) are read like the others and fail. A sign
            // request's reads stop at its certificate, which comes before them.
            case Site::SearchNext: {
                if (certificates && sweep_.request.sign && s.slot == sweep_.request.signing_slot)
                    return {success_of(sweep_), {"C_FindObjects"}, i + 1};
                std::vector<std::string> then = {"C_FindObjects", "C_FindObjectsFinal"};
                for (std::size_t k = i + 2; k < s.class_end && sites_[k].site != Site::ReadClose; ++k)
                    then.push_back(sites_[k].call.function);
                if (certificates) {
                    then.insert(then.end(), {"C_GetAttributeValue", "C_CloseSession"});
                    return slot_lost(i, then);
                }
                const std::size_t found = number(s.call.output("count"));
                then.insert(then.end(), 10 - found, "C_GetAttributeValue");
                Expected expected = unchanged(i);
                expected.then = then;
                expected.resume = s.class_end;
                return expected;
            }
            case Site::KeySearchNext: {
                std::vector<std::string> then = {"C_FindObjects", "C_FindObjectsFinal", "C_Logout", "C_CloseSession"};
                return ends(failure("gone", false, "10 matching private keys"), then);
            }
            // Buffers of that length cannot be had: the read fails.
            case Site::AttributeLengths:
                return certificates ? slot_lost(i, {"C_CloseSession"}) : key_lost(i);
            // Never more bytes are taken than the buffer holds.
            case Site::AttributeValues: case Site::SignValue: return unchanged(i);
            // A value of another length than one byte means "not needed".
            case Site::AlwaysAuthenticateQuery: return always_authenticate_unknown(i);
            case Site::SignLength:
                return ends(classified("Sign", kHostMemory, final_try(s.slot)), kCloseDownAfterError);
            default:
                break;
        }
        ADD_FAILURE() << "no absurd-output rule for " << s.call.line;
        return {};
    }

    const Sweep &sweep_;
    const std::vector<SiteCall> &sites_;
};

std::string staged_line(const SiteCall &s, const Fault &fault) {
    std::ostringstream line;
    if (fault.kind == Fault::Kind::ReturnValue) {
        line << "fail " << s.call.function << " call=" << s.call.number << " rv=0x" << std::hex << fault.rv << "\n";
    } else {
        const bool count = s.call.function == "C_GetSlotList" || s.call.function == "C_FindObjects";
        line << "lie " << s.call.function << " call=" << s.call.number << (count ? " count=0x" : " length=0x")
             << std::hex << kAbsurd << "\n";
    }
    return line.str();
}

// The response for a failure message, certificates shortened to their size.
std::string abbreviated(ordered_json response) {
    if (response.contains("tokens"))
        for (auto &token : response["tokens"])
            for (auto &certificate : token["certificates"])
                certificate["der"] = std::to_string(certificate["der"].get<std::string>().size()) + " bytes";
    return response.dump();
}

// Standard error without what AddressSanitizer says when calloc() cannot
// give an absurd size and returns NULL (allocator_may_return_null): that
// line is the runtime's, and the helper handles the NULL.
std::string helper_stderr(const std::string &err) {
#ifdef P11BRIDGE_SANITIZED
    std::string kept;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(start, end - start);
        if (line.find("WARNING: AddressSanitizer failed to allocate 0x") == std::string::npos) kept += line;
        start = end;
    }
    return kept;
#else
    return err;
#endif
}

void expect_well_formed_run(const HelperRun &run, const Expected &expected) {
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(helper_stderr(run.err), "");
    const std::string line = test_support::response_line(run);
    const ordered_json response = ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(response.is_discarded()) << "not JSON: " << line;
    EXPECT_TRUE(response == expected.response)
        << "got      " << abbreviated(response) << "\nexpected " << abbreviated(expected.response);
}

void expect_calls(const std::vector<SiteCall> &baseline, std::size_t i, const Expected &expected,
                  const std::vector<LoggedCall> &calls) {
    std::vector<std::string> names;
    for (std::size_t k = 0; k <= i; ++k) names.push_back(baseline[k].call.function);
    names.insert(names.end(), expected.then.begin(), expected.then.end());
    if (expected.resume)
        for (std::size_t k = *expected.resume; k < baseline.size(); ++k) names.push_back(baseline[k].call.function);
    EXPECT_EQ(function_names(calls), names);
    const std::vector<std::string> faults = session_faults(calls);
    EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
}

// ---- the worlds ------------------------------------------------------------------

ModelObject certificate(std::string id, std::string file) {
    ModelObject object;
    object.object_class = kCertificateClass;
    object.id_hex = std::move(id);
    object.value_file = std::move(file);
    return object;
}
ModelObject key(unsigned long object_class, std::string id, bool hidden = false, bool always_authenticate = false) {
    ModelObject object;
    object.object_class = object_class;
    object.id_hex = std::move(id);
    object.hidden = hidden;
    object.always_authenticate = always_authenticate;
    return object;
}
ModelToken token(unsigned long slot, std::string label, std::string serial) {
    ModelToken made;
    made.slot = slot;
    made.label = std::move(label);
    made.serial = std::move(serial);
    return made;
}

// Two tokens whose key ids come from different key classes, so that losing
// a class or a key shows in has_key and keys_visible.
Sweep tokens_sweep() {
    ModelToken first = token(1, "First Token", "FIRST0001");
    first.objects = {certificate("01", "rsa-2048.der"), key(kPrivateKeyClass, "01"), key(kPublicKeyClass, "02")};
    ModelToken second = token(7, "Second Token", "SECOND0002");
    second.flags |= kProtectedPathFlag;
    second.objects = {certificate("03", "ec-p256.der"), certificate("", "rsa-2048.der"), key(kPublicKeyClass, "03")};
    return Sweep{ModelWorld({first, second}), Request{}};
}

// A token that does not hold the certificate before the one that does; the
// signing token is on its last PIN try, so the failures that read the
// token's flags carry the last-try flag for a wrong PIN.
Sweep plain_sign_sweep() {
    ModelToken other = token(1, "Other", "OTHER0001");
    other.objects = {certificate("01", "ec-p256.der"), key(kPrivateKeyClass, "01", true), key(kPublicKeyClass, "01")};
    ModelToken signer = token(2, "Signer", "SIGN0001");
    signer.flags |= kFinalTryFlag;
    signer.pin = "2468";
    signer.objects = {certificate("02", "rsa-2048.der"), key(kPrivateKeyClass, "02", true)};
    return Sweep{ModelWorld({other, signer}), Request{true, 2, "SIGN0001", "rsa-2048.der", "2468"}};
}

Sweep always_authenticate_sweep() {
    ModelToken signer = token(3, "Always Authenticate", "ALWAYS0001");
    signer.objects = {certificate("0a", "rsa-2048.der"), key(kPrivateKeyClass, "0a", true, true)};
    return Sweep{ModelWorld({signer}),
                 Request{true, 3, "ALWAYS0001", "rsa-2048.der", kFakeModuleDefaultPin}};
}

// ---- the tests ---------------------------------------------------------------------

struct SweepCase {
    std::string name;
    std::function<Sweep()> make;
    std::optional<Fault> fault;  // nullopt: the absurd outputs
};

std::string case_name(const testing::TestParamInfo<SweepCase> &info) { return info.param.name; }
void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.name; }

class FaultSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(FaultSweep, EveryCallSiteGivesItsRuledOutcome) {
    const Sweep sweep = GetParam().make();
    SweepRunner runner(sweep);

    // The fault-free run: it must itself be what the model says, else the
    // positions below would not mean what the rules assume.
    auto [baseline_run, baseline_calls] = runner.run("");
    expect_well_formed_run(baseline_run, Expected{success_of(sweep), {}, std::nullopt});
    ASSERT_FALSE(baseline_calls.empty());
    const std::vector<SiteCall> sites = classify_sites(baseline_calls);
    ASSERT_FALSE(HasFailure()) << "the fault-free run is not as modelled";
    const Rules rules(sweep, sites);

    const Fault absurd{Fault::Kind::AbsurdOutput};
    const Fault fault = GetParam().fault.value_or(absurd);
    for (std::size_t i = 0; i < sites.size(); ++i) {
        if (fault.kind == Fault::Kind::AbsurdOutput &&
            !rules.writes_length_or_count(i))
            continue;
        const std::string staged = staged_line(sites[i], fault);
        SCOPED_TRACE("call " + std::to_string(i + 1) + ": " + sites[i].call.line + "\nstaged: " + staged);
        const Expected expected = rules.expect(i, fault);
        auto [run, calls] = runner.run(staged);
        expect_well_formed_run(run, expected);
        expect_calls(sites, i, expected, calls);
    }
    std::printf("fault sweep %s: %d runs (%zu calls in the fault-free run)\n", GetParam().name.c_str(),
                runner.runs(), sites.size());
}

std::vector<SweepCase> sweep_cases() {
    const std::pair<std::string, std::function<Sweep()>> sweeps[] = {
        {"Tokens", tokens_sweep}, {"Sign", plain_sign_sweep}, {"SignAlwaysAuthenticate", always_authenticate_sweep}};
    const std::pair<std::string, unsigned long> values[] = {{"GeneralError", kGeneralError},
                                                            {"DeviceRemoved", kDeviceRemoved},
                                                            {"PinIncorrect", kPinIncorrect},
                                                            {"VendorDefined", kVendorDefined}};
    std::vector<SweepCase> cases;
    for (const auto &[sweep_name, make] : sweeps) {
        for (const auto &[value_name, rv] : values)
            cases.push_back({sweep_name + "_" + value_name, make, Fault{Fault::Kind::ReturnValue, rv}});
        cases.push_back({sweep_name + "_AbsurdLengthOrCount", make, std::nullopt});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultSweep, testing::ValuesIn(sweep_cases()), case_name);

}  // namespace
}  // namespace robustness
