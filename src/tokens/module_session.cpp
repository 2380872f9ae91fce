#include "tokens/module_session.hpp"

#include <memory>
#include <string>

#include "pkcs11/library.hpp"
#include "pkcs11/outcome.hpp"
#include "pkcs11/running_call.hpp"
#include "tokens/module_buffer.hpp"
#include "tokens/module_path.hpp"
#include "tokens/module_registry.hpp"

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

Failure module_failure(const p11::Pkcs11Error &error) {
    return Failure{FailureCode::module, false, describe_error(error)};
}

// The function list the module offers through C_GetInterface when it is of
// version 3 or later; nullopt sends the caller on to C_GetFunctionList.
p11::Outcome<std::optional<p11::FunctionList>> interface_function_list(CK_C_GetInterface get_interface) {
    CK_INTERFACE *interface = nullptr;
    const CK_RV rv = [&] {
        const p11::RunningCall running(p11::Function::GetInterface);
        return get_interface(nullptr, nullptr, &interface, 0);
    }();
    if (rv != CKR_OK) return p11::ReturnValue{p11::Function::GetInterface, rv};
    if (interface == nullptr) return std::nullopt;
    // A module that hands out an interface without a list breaks the
    // contract; reading a version through it would crash.
    if (interface->pFunctionList == nullptr) return p11::NullFunction{};
    const CK_VERSION version = *static_cast<const CK_VERSION *>(interface->pFunctionList);
    if (version.major < 3) return std::nullopt;
    const p11::Layout layout = version.minor <= 1 ? p11::Layout::V3_0 : p11::Layout::V3_2;
    return p11::FunctionList::copy_of(interface->pFunctionList, layout);
}

p11::Outcome<p11::FunctionList> version2_function_list(CK_C_GetFunctionList get_function_list) {
    if (get_function_list == nullptr) return p11::MissingSymbol{"C_GetFunctionList"};
    CK_FUNCTION_LIST *list = nullptr;
    const CK_RV rv = [&] {
        const p11::RunningCall running(p11::Function::GetFunctionList);
        return get_function_list(&list);
    }();
    if (rv != CKR_OK) return p11::ReturnValue{p11::Function::GetFunctionList, rv};
    if (list == nullptr) return p11::NullFunction{};
    return p11::FunctionList::copy_of(list, p11::Layout::V2);
}

p11::Outcome<p11::FunctionList> choose_function_list(CK_C_GetInterface get_interface,
                                                     CK_C_GetFunctionList get_function_list) {
    if (get_interface != nullptr) {
        auto offered = interface_function_list(get_interface);
        if (!offered.ok()) return offered.error();
        if (const auto &list = offered.value()) return *list;
    }
    return version2_function_list(get_function_list);
}

p11::Outcome<void> initialize(const p11::FunctionList &functions) {
    // No mutex callbacks with CKF_OS_LOCKING_OK: the module is told it may be
    // called from several threads and must use the system's own locking.
    CK_C_INITIALIZE_ARGS args{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
    const p11::Call call = functions.initialize(&args);
    if (call.ok() || call.is(CKR_CRYPTOKI_ALREADY_INITIALIZED)) return {};
    return call.error();
}

// Loads and initialises the module at `path`. On every failure the library
// is closed again (the Library owner does it); C_Finalize is never called.
Result<ModuleRef> load_module(std::string_view path) {
    auto opened = p11::Library::open(path);
    if (!opened.ok()) return module_failure(opened.error());
    p11::Library &library = opened.value();

    auto chosen = choose_function_list(reinterpret_cast<CK_C_GetInterface>(library.symbol("C_GetInterface")),
                                       reinterpret_cast<CK_C_GetFunctionList>(library.symbol("C_GetFunctionList")));
    if (!chosen.ok()) return module_failure(chosen.error());
    auto session = std::make_shared<ModuleSession>(ModuleSession{std::string(path), chosen.value()});

    if (const auto initialized = initialize(session->functions); !initialized.ok())
        return module_failure(initialized.error());
    library.keep_loaded();
    return ModuleRef(std::move(session));
}

Failure slot_list_failure(const p11::Pkcs11Error &error) { return classify_failure(error, false); }

}  // namespace

ModuleRegistry &ModuleRegistry::instance() {
    // Never destroyed: modules stay loaded until the very end of the process,
    // after every static destructor.
    static ModuleRegistry *registry = new ModuleRegistry();
    return *registry;
}

Result<ModuleRef> ModuleRegistry::open(std::string_view path) {
    const std::lock_guard<std::mutex> hold(mutex_);
    ModulePath key(path);
    if (auto found = modules_.find(key); found != modules_.end()) return found->second;
    Result<ModuleRef> loaded = load_module(path);
    if (loaded.ok()) modules_.emplace(std::move(key), loaded.value());
    return loaded;
}

Result<ModuleRef> open_module(std::string_view path) {
    if (!is_absolute_module_path(path)) return Failure{FailureCode::module, false, "the module path must be absolute"};
    return ModuleRegistry::instance().open(path);
}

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
