#pragma once
// The file and environment operations of the test support that differ
// between POSIX (files.cpp) and Windows (files_windows.cpp).

#include <string>
#include <string_view>

namespace test_support {

// The whole file, read into a string sized once (so that no growth leaves
// an unwiped copy of a PIN behind); throws std::runtime_error when it
// cannot be read.
std::string read_file(const std::string &path);

// Creates or empties `path` (for its owner only where the system has
// permissions) and writes `bytes`; throws std::runtime_error on failure.
void write_file(const std::string &path, std::string_view bytes);

// A fresh directory <temporary directory>/<prefix>-XXXXXX; throws
// std::runtime_error when none can be made. On Windows the path has
// forward slashes, so that it can go into JSON text unescaped.
std::string make_private_directory(const std::string &prefix);

// Sets `name` to `value` in this process's environment.
void set_environment_variable(const std::string &name, const std::string &value);

}  // namespace test_support
