// GoogleTest's main for the Windows test programs. Their output goes to
// CTest and to its test discovery, which read lines ending in a line feed
// alone: standard output is switched to binary mode, so that the C
// runtime does not add a carriage return to each.

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
