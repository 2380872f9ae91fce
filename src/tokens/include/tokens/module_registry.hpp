#pragma once
// Opening a module: load the library, take its function list, initialise it
// and keep it in the process-wide table of opened modules. Entries are only
// ever added: a module once opened stays loaded and initialised until the
// process ends.

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "tokens/module_path.hpp"
#include "tokens/module_session.hpp"

namespace tokens {

class ModuleRegistry {
public:
    static ModuleRegistry &instance();

    // The registered module for an equal path, or the module at `path`
    // loaded, initialised and registered now. The lock is held for the whole
    // open, so two opens never interleave.
    Result<ModuleRef> open(std::string_view path);

private:
    ModuleRegistry() = default;

    std::mutex mutex_;
    std::unordered_map<ModulePath, ModuleRef> modules_;
};

// The module at `path`, opened once per process and shared after that.
// Every failure has the code `module`.
Result<ModuleRef> open_module(std::string_view path);

}  // namespace tokens
