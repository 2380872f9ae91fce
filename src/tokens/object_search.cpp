#include "tokens/object_search.hpp"

#include <algorithm>
#include <string>

#include "tokens/module_buffer.hpp"

namespace tokens {
namespace {

constexpr CK_ULONG kHandlesPerCall = 10;

bool accepted_length_query(const p11::Call &call) {
    return call.ok() || call.is(CKR_ATTRIBUTE_SENSITIVE) || call.is(CKR_ATTRIBUTE_TYPE_INVALID) ||
           call.is(CKR_BUFFER_TOO_SMALL);
}

bool accepted_value_read(const p11::Call &call) {
    return call.ok() || call.is(CKR_ATTRIBUTE_SENSITIVE) || call.is(CKR_ATTRIBUTE_TYPE_INVALID);
}

}  // namespace

p11::Outcome<ObjectHandles> find_objects(const p11::FunctionList &functions, CK_SESSION_HANDLE session,
                                         std::span<CK_ATTRIBUTE> templ) {
    // Search templates are the code's own, a few attributes each.
    const p11::Call init = functions.find_objects_init(session, templ.data(), static_cast<CK_ULONG>(templ.size()));
    if (!init.ok()) return init.error();

    ObjectHandles handles;
    p11::Outcome<void> failure;
    for (;;) {
        CK_OBJECT_HANDLE batch[kHandlesPerCall] = {};
        CK_ULONG count = 0;
        const p11::Call call = functions.find_objects(session, batch, kHandlesPerCall, &count);
        if (!call.ok()) {
            failure = call.error();
            break;
        }
        // A module may report more handles than there was room for; take at
        // most what the batch holds.
        count = std::min(count, kHandlesPerCall);
        if (handles.size() + count > kMaxSearchHandles) {
            failure = p11::EndlessAnswers{p11::Function::FindObjects,
                                          "the search did not end within " + std::to_string(kMaxSearchHandles) +
                                              " objects"};
            break;
        }
        handles.insert(handles.end(), batch, batch + count);
        if (count < kHandlesPerCall) break;
    }
    // The search is over either way; a failure to end it changes nothing for us.
    (void)functions.find_objects_final(session);
    if (!failure.ok()) return failure.error();
    return handles;
}

p11::Outcome<std::vector<AttributeValue>> read_attributes(const p11::FunctionList &functions,
                                                          CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                                          std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
    std::vector<CK_ATTRIBUTE> lengths;
    for (CK_ATTRIBUTE_TYPE type : types) lengths.push_back(CK_ATTRIBUTE{type, nullptr, 0});
    // As many entries as the caller names types, a few.
    const p11::Call length_query =
        functions.get_attribute_value(session, object, lengths.data(), static_cast<CK_ULONG>(lengths.size()));
    if (!accepted_length_query(length_query)) return length_query.error();

    // Buffers for the attributes the module reported a length for; the
    // template of the second call holds those alone.
    std::vector<ModuleBuffer<unsigned char>> buffers;
    std::vector<CK_ATTRIBUTE> reads;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        if (lengths[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
        auto buffer = ModuleBuffer<unsigned char>::allocate(lengths[i].ulValueLen);
        if (!buffer) return p11::ReturnValue{p11::Function::GetAttributeValue, CKR_HOST_MEMORY};
        reads.push_back(CK_ATTRIBUTE{lengths[i].type, buffer->data(), lengths[i].ulValueLen});
        buffers.push_back(std::move(*buffer));
        positions.push_back(i);
    }

    std::vector<AttributeValue> values(lengths.size());
    if (reads.empty()) return values;
    // No more entries than the length query had, so the count fits.
    const p11::Call value_read =
        functions.get_attribute_value(session, object, reads.data(), static_cast<CK_ULONG>(reads.size()));
    if (!accepted_value_read(value_read)) return value_read.error();
    for (std::size_t r = 0; r < reads.size(); ++r) {
        if (reads[r].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
        // Never more than the buffer holds, whatever length comes back.
        const std::size_t length = std::min<std::size_t>(reads[r].ulValueLen, buffers[r].size());
        values[positions[r]] = Bytes(buffers[r].data(), buffers[r].data() + length);
    }
    return values;
}

}  // namespace tokens
