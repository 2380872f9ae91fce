#include "tokens/module_path.hpp"

namespace tokens {

ModulePath::ModulePath(std::string_view path) {
    normalized_.reserve(path.size());
    if (!path.empty() && path.front() == '/') normalized_.push_back('/');
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") {
            if (!normalized_.empty() && normalized_.back() != '/') normalized_ += '/';
            normalized_ += component;
        }
        start = end + 1;
    }
}

}  // namespace tokens
