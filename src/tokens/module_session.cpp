#include "tokens/module_session.hpp"

#include <memory>
#include <string>

#include "tokens/classify.hpp"
#include "tokens/module_buffer.hpp"

namespace tokens {
namespace {

// A conforming module answers CKR_BUFFER_TOO_SMALL only while its slot list
// grows between our two calls, which takes a token being plugged in within
// microseconds; sixteen growths in a row mean the module is not converging.
constexpr int kMaxSlotListAttempts = 16;

// Far more slots than any reader setup or HSM offers (a few, up to some
// hundred partitions); a count above it is a module gone wrong, and each
// slot would cost a token read.
constexpr CK_ULONG kMaxSlots = 65536;

Failure slot_list_failure(const p11::Pkcs11Error &error) { return classify_failure(error, false); }

}  // namespace

Result<std::vector<CK_SLOT_ID>> list_slots(const ModuleSession &module) {
    const p11::FunctionList &functions = module.functions;
    CK_ULONG count = 0;
    p11::Call call = functions.get_slot_list(CK_TRUE, nullptr, &count);
    if (!call.ok()) return slot_list_failure(call.error());

    for (int attempt = 0; attempt < kMaxSlotListAttempts; ++attempt) {
        if (count > kMaxSlots)
            return slot_list_failure(p11::EndlessAnswers{
                p11::Function::GetSlotList, "the module reported more than " + std::to_string(kMaxSlots) + " slots"});
        // An empty list is still passed as a buffer (ModuleBuffer is never
        // NULL): a NULL list would ask for the count again.
        const CK_ULONG room = count;
        auto buffer = ModuleBuffer<CK_SLOT_ID>::allocate(room);
        if (!buffer) return slot_list_failure(p11::ReturnValue{p11::Function::GetSlotList, CKR_HOST_MEMORY});
        call = functions.get_slot_list(CK_TRUE, buffer->data(), &count);
        if (call.is(CKR_BUFFER_TOO_SMALL)) continue;
        if (!call.ok()) return slot_list_failure(call.error());
        // A module may report more than it was given room for; never read
        // past the buffer.
        const CK_ULONG filled = count < room ? count : room;
        return std::vector<CK_SLOT_ID>(buffer->data(), buffer->data() + filled);
    }
    return slot_list_failure(call.error());
}

}  // namespace tokens
