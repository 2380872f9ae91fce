// Supplies one function with C linkage that just returns 0.
extern "C" int fake_placeholder() { return 0; }
