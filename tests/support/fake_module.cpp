#include "fake_module.hpp"
