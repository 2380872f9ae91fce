// A virtual smart card for vsmartcard's vpcd reader: libcacard's soft CAC
// card (key and certificate from an NSS database, whose password is the
// PIN) connected to the reader's loopback TCP port. Ending the process is
// "card removed", starting it again "card inserted".
//
// The soft card has no PIN retry counter, so the bridge keeps one and
// answers VERIFY itself around the card's own answer, as a real card does:
// 63Cx while x tries are left, the locking try 63C0 (or 6983 with
// --locking-status 6983), 6983 once locked, and a VERIFY without data
// answers with the counter (9000 when verified). It also counts the APDUs
// and the VERIFYs with a PIN in a file, can wait before answering one
// instruction, so that a test can pull the card in the middle of an
// operation, and can give the card another identifier: every soft card
// has the same one, from which OpenSC makes the token's serial number.
//
// vpcd's messages: a 2-byte big-endian length and the payload; a 1-byte
// payload is a control (0 power off, 1 power on, 2 reset, 4 send the ATR),
// anything longer a command APDU answered by the response APDU.
//
//   card_bridge --db DIR --nickname NAME --port P [--tries N] [--left N]
//               [--locking-status 63c0|6983] [--delay-ins HEX --delay-ms MS]
//               (the delay applies to that instruction when it carries data)
//               [--card-id HEX12] [--counts FILE] [--ready FILE]
//               [--delayed-acks] [--trace]
//
// The counts file reads "apdus N", "verifies N" and "waiting 0|1" (1 while
// the delayed instruction waits), one a line; the ready file appears once
// the reader has powered the card on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <libcacard.h>

namespace {

struct Options {
    std::string db;
    std::string nickname;
    int port = 0;
    int tries = 3;
    int left = -1;  // tries left when the card is inserted; -1: all of them
    bool lock_with_6983 = false;
    int delay_ins = -1;
    int delay_ms = 0;
    std::vector<unsigned char> card_id;
    std::string counts_path;
    std::string ready_path;
    bool trace = false;         // every APDU and its answer in hex on stderr
    bool delayed_acks = false;  // leave Nagle and delayed acknowledgements as the system has them
};

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "card_bridge: %s\n", what.c_str());
    std::exit(2);
}

std::vector<unsigned char> from_hex(const std::string &text) {
    if (text.size() != 12 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        fail("--card-id takes 6 bytes in hex");
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The tail of the identifier in every soft card's capability container.
const std::vector<unsigned char> kSoftCardId{0x58, 0xbd, 0x00, 0x2c, 0x19, 0xb5};

Options parse(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--delayed-acks" || name == "--trace") {
            (name == "--trace" ? options.trace : options.delayed_acks) = true;
            continue;
        }
        if (i + 1 >= argc) fail("missing value for " + name);
        const std::string value = argv[++i];
        if (name == "--db") options.db = value;
        else if (name == "--nickname") options.nickname = value;
        else if (name == "--port") options.port = std::stoi(value);
        else if (name == "--tries") options.tries = std::stoi(value);
        else if (name == "--left") options.left = std::stoi(value);
        else if (name == "--locking-status") options.lock_with_6983 = value == "6983";
        else if (name == "--delay-ins") options.delay_ins = std::stoi(value, nullptr, 16);
        else if (name == "--delay-ms") options.delay_ms = std::stoi(value);
        else if (name == "--card-id") options.card_id = from_hex(value);
        else if (name == "--counts") options.counts_path = value;
        else if (name == "--ready") options.ready_path = value;
        else fail("unknown option " + name);
    }
    if (options.db.empty() || options.nickname.empty() || options.port <= 0) fail("--db, --nickname and --port are needed");
    if (options.left < 0 || options.left > options.tries) options.left = options.tries;
    return options;
}

class Link {
public:
    Link(int port, bool delayed_acks) : quick_(!delayed_acks) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        // vpcd listens once pcscd has loaded the reader: try for a while.
        for (int attempt = 0; attempt < 400; ++attempt) {
            fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) break;
            ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (fd_ < 0) fail("no reader listens on port " + std::to_string(port));
        if (quick_) {
            const int on = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
    }
    ~Link() { ::close(fd_); }

    // One message; false when the reader closed the link.
    bool receive(std::vector<unsigned char> &payload) {
        unsigned char length[2];
        if (!read_all(length, 2)) return false;
        payload.resize(static_cast<std::size_t>(length[0]) << 8 | length[1]);
        return read_all(payload.data(), payload.size());
    }

    void send(const unsigned char *data, std::size_t size) {
        std::vector<unsigned char> message{static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
        message.insert(message.end(), data, data + size);
        std::size_t done = 0;
        while (done < message.size()) {
            const ssize_t n = ::write(fd_, message.data() + done, message.size() - done);
            if (n <= 0) fail("the reader closed the link");
            done += static_cast<std::size_t>(n);
        }
    }

private:
    bool read_all(unsigned char *data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            // Linux turns quick acknowledgements off again on its own.
            if (quick_) {
#ifdef TCP_QUICKACK
                const int on = 1;
                ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
            }
            const ssize_t n = ::read(fd_, data + done, size - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    bool quick_;
};

class Card {
public:
    explicit Card(const Options &options) : options_(options), left_(options.left) {
        const std::string reader_name = "p11bridge-card";
        const std::string args = "db=\"sql:" + options.db + "\" use_hw=no soft=(," + reader_name + ",CAC,," +
                                 options.nickname + ")";
        VCardEmulOptions *emul_options = vcard_emul_options(args.c_str());
        if (emul_options == nullptr || vcard_emul_init(emul_options) != VCARD_EMUL_OK) fail("libcacard: " + args);
        reader_ = vreader_get_reader_by_name(reader_name.c_str());
        if (reader_ == nullptr) fail("libcacard made no reader");
        write_counts();
    }

    // Power on (or reset): the card's state starts afresh, as a real card's.
    const std::vector<unsigned char> &power_on() {
        unsigned char atr[64];
        int length = sizeof atr;
        if (vreader_power_on(reader_, atr, &length) != VREADER_OK) fail("the card does not power on");
        atr_.assign(atr, atr + length);
        return atr_;
    }

    void power_off() {
        vreader_power_off(reader_);
        atr_.clear();
    }

    // The reader asks for the ATR whenever it likes (as an application
    // connects): answering must leave a powered card's state alone.
    const std::vector<unsigned char> &atr() { return atr_.empty() ? power_on() : atr_; }

    std::vector<unsigned char> answer(std::vector<unsigned char> apdu) {
        ++apdus_;
        // Only a command with data: OpenSC also sends a VERIFY without a PIN
        // to read the counter, whenever it reads the token's flags.
        if (options_.delay_ins >= 0 && apdu[1] == options_.delay_ins && apdu.size() > 5) {
            // The test pulls the card during this wait.
            write_counts(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.delay_ms));
        }
        std::vector<unsigned char> response = apdu[1] == 0x20 && (apdu[0] & 0xf0) == 0 ? verify(apdu) : card(apdu);
        if (!options_.card_id.empty()) {
            auto at = std::search(response.begin(), response.end(), kSoftCardId.begin(), kSoftCardId.end());
            if (at != response.end()) std::copy(options_.card_id.begin(), options_.card_id.end(), at);
        }
        if (options_.trace) {
            std::fprintf(stderr, "> ");
            for (unsigned char byte : apdu) std::fprintf(stderr, "%02x", byte);
            std::fprintf(stderr, "\n< ");
            for (unsigned char byte : response) std::fprintf(stderr, "%02x", byte);
            std::fprintf(stderr, "\n");
        }
        write_counts();
        return response;
    }

private:
    std::vector<unsigned char> card(std::vector<unsigned char> &apdu) {
        std::vector<unsigned char> response(65538);
        int length = static_cast<int>(response.size());
        if (vreader_xfr_bytes(reader_, apdu.data(), static_cast<int>(apdu.size()), response.data(), &length) != VREADER_OK)
            return {0x6f, 0x00};
        response.resize(static_cast<std::size_t>(length));
        return response;
    }

    static std::vector<unsigned char> status(unsigned char sw1, unsigned char sw2) { return {sw1, sw2}; }

    // VERIFY: CLA INS P1 P2 [Lc data]. Without data it asks for the state.
    std::vector<unsigned char> verify(std::vector<unsigned char> &apdu) {
        const bool has_pin = apdu.size() > 5 && apdu[4] != 0;
        if (left_ == 0) return status(0x69, 0x83);
        if (!has_pin) {
            const std::vector<unsigned char> state = card(apdu);
            if (state.size() >= 2 && state[state.size() - 2] == 0x90) return state;
            return status(0x63, static_cast<unsigned char>(0xc0 | left_));
        }
        ++verifies_;
        const std::vector<unsigned char> result = card(apdu);
        if (result.size() >= 2 && result[result.size() - 2] == 0x90) {
            left_ = options_.tries;
            return result;
        }
        --left_;
        if (left_ == 0 && options_.lock_with_6983) return status(0x69, 0x83);
        return status(0x63, static_cast<unsigned char>(0xc0 | left_));
    }

    void write_counts(bool waiting = false) const {
        if (options_.counts_path.empty()) return;
        const std::string temporary = options_.counts_path + ".tmp";
        std::ofstream(temporary) << "apdus " << apdus_ << "\nverifies " << verifies_ << "\nwaiting " << waiting << "\n";
        std::rename(temporary.c_str(), options_.counts_path.c_str());
    }

    const Options &options_;
    VReader *reader_ = nullptr;
    std::vector<unsigned char> atr_;  // empty while unpowered
    int left_;
    long apdus_ = 0;
    long verifies_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    Card card(options);
    Link link(options.port, options.delayed_acks);
    std::vector<unsigned char> message;
    bool ready = options.ready_path.empty();
    while (link.receive(message)) {
        if (message.size() == 1) {
            if (options.trace) std::fprintf(stderr, "control %d\n", message[0]);
            switch (message[0]) {
            case 0: card.power_off(); break;
            case 1:
            case 2: card.power_on(); break;
            case 4: {
                const std::vector<unsigned char> atr = card.atr();
                link.send(atr.data(), atr.size());
                if (!ready) {
                    std::ofstream(options.ready_path) << "inserted\n";
                    ready = true;
                }
                break;
            }
            default: break;
            }
            continue;
        }
        if (message.size() < 4) {
            const unsigned char wrong_length[] = {0x67, 0x00};
            link.send(wrong_length, sizeof wrong_length);
            continue;
        }
        const std::vector<unsigned char> response = card.answer(message);
        link.send(response.data(), response.size());
    }
    return 0;
}
