// Another application using the card: connects to the first PC/SC reader
// whose name contains READER, begins a transaction (which keeps every other
// application's APDUs waiting), holds it for MS milliseconds and ends it.
// The ready file appears once the transaction has begun.
//
//   card_hold READER MS READY_FILE

#include <winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, LONG status) {
    std::fprintf(stderr, "card_hold: %s: %s\n", what, pcsc_stringify_error(status));
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: card_hold READER MS READY_FILE\n");
        return 2;
    }
    const std::string wanted = argv[1];
    SCARDCONTEXT context = 0;
    LONG status = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (status != SCARD_S_SUCCESS) fail("SCardEstablishContext", status);
    DWORD size = 0;
    status = SCardListReaders(context, nullptr, nullptr, &size);
    if (status != SCARD_S_SUCCESS) fail("SCardListReaders", status);
    std::vector<char> names(size);
    status = SCardListReaders(context, nullptr, names.data(), &size);
    if (status != SCARD_S_SUCCESS) fail("SCardListReaders", status);
    std::string reader;
    for (const char *name = names.data(); *name != '\0'; name += std::string(name).size() + 1)
        if (std::string(name).find(wanted) != std::string::npos) {
            reader = name;
            break;
        }
    if (reader.empty()) fail("no such reader", SCARD_E_UNKNOWN_READER);

    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    status = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                          &protocol);
    if (status != SCARD_S_SUCCESS) fail("SCardConnect", status);
    status = SCardBeginTransaction(card);
    if (status != SCARD_S_SUCCESS) fail("SCardBeginTransaction", status);
    std::ofstream(argv[3]) << "held\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    SCardEndTransaction(card, SCARD_LEAVE_CARD);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return 0;
}
