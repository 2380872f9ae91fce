#include "protocol/request.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace protocol {
namespace {

using json = nlohmann::json;

// The request value is the first level; an array or object on the next
// level past this one is refused.
constexpr int kMaxDepth = 127;

enum class Op { tokens, sign, version };

enum class Field : std::size_t { module, serial, label, cert, mechanism, data, pin };
constexpr std::size_t kFieldCount = 7;

// Each variant's fields in declaration order, which is also the order of the
// positional form.
constexpr std::array<Field, 0> kVersionFields{};
constexpr std::array<Field, 1> kTokensFields{Field::module};
constexpr std::array<Field, 7> kSignFields{Field::module, Field::serial, Field::label,    Field::cert,
                                           Field::mechanism, Field::data, Field::pin};

std::optional<Field> field_named(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, Field>, kFieldCount> names{{
        {"module", Field::module},
        {"serial", Field::serial},
        {"label", Field::label},
        {"cert", Field::cert},
        {"mechanism", Field::mechanism},
        {"data", Field::data},
        {"pin", Field::pin},
    }};
    for (const auto &[name, field] : names)
        if (key == name) return field;
    return std::nullopt;
}

std::optional<Op> op_named(std::string_view text) {
    if (text == "tokens") return Op::tokens;
    if (text == "sign") return Op::sign;
    if (text == "version") return Op::version;
    return std::nullopt;
}

std::optional<tokens::Mechanism> mechanism_named(std::string_view text) {
    if (text == "rsa") return tokens::Mechanism::rsa;
    if (text == "ecdsa") return tokens::Mechanism::ecdsa;
    if (text == "rsa-pss") return tokens::Mechanism::rsa_pss;
    if (text == "eddsa") return tokens::Mechanism::eddsa;
    return std::nullopt;
}

// A value as far as a field can use it: a string, a flag, the one-key object
// form of a mechanism, or anything else (monostate).
using FieldValue = std::variant<std::monostate, std::string, bool, tokens::Mechanism>;

enum class Event : std::uint8_t {
    null,
    flag,
    number,
    text,
    object_start,
    key,
    object_end,
    array_start,
    array_end,
};

// Watches the events of one value directly inside the request and keeps just
// enough to tell what it is. Only the first events matter: a string or flag
// is one event, {"rsa":null} four, {"rsa":{}} five.
class ValueRecorder {
public:
    void record(Event event) {
        if (count_ < first_.size()) first_[count_] = event;
        ++count_;
    }
    void record_text(std::string &text) {
        if (count_ == 0) text_ = std::move(text);
        record(Event::text);
    }
    void record_flag(bool flag) {
        if (count_ == 0) flag_ = flag;
        record(Event::flag);
    }
    void record_key(std::string &key) {
        if (count_ == 1) key_ = std::move(key);
        record(Event::key);
    }

    FieldValue take() {
        if (count_ == 1 && first_[0] == Event::text) return std::move(text_);
        if (count_ == 1 && first_[0] == Event::flag) return flag_;
        if (is_mechanism_object())
            if (auto mechanism = mechanism_named(key_)) return *mechanism;
        return std::monostate{};
    }

private:
    bool starts_with(std::initializer_list<Event> events) const {
        std::size_t i = 0;
        for (Event event : events)
            if (first_[i++] != event) return false;
        return true;
    }
    bool is_mechanism_object() const {
        using enum Event;
        return (count_ == 4 && starts_with({object_start, key, null, object_end})) ||
               (count_ == 5 && starts_with({object_start, key, object_start, object_end, object_end}));
    }

    std::array<Event, 5> first_{};
    std::size_t count_ = 0;
    std::string text_;
    bool flag_ = false;
    std::string key_;
};

// The SAX handler. It follows the nesting, refuses anything deeper than
// kMaxDepth, and for each value directly inside the request value records
// what a field needs. Object entries are held until the object has ended
// (the op they belong to may come last); positional elements likewise.
class RequestReader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    bool null() { return scalar([&] { value_.record(Event::null); }); }
    bool boolean(bool flag) { return scalar([&] { value_.record_flag(flag); }); }
    bool number_integer(number_integer_t) { return scalar([&] { value_.record(Event::number); }); }
    bool number_unsigned(number_unsigned_t) { return scalar([&] { value_.record(Event::number); }); }
    bool number_float(number_float_t number, const string_t &) {
        // A magnitude beyond a double is refused wherever it stands.
        if (!std::isfinite(number)) return false;
        return scalar([&] { value_.record(Event::number); });
    }
    bool string(string_t &text) { return scalar([&] { value_.record_text(text); }); }
    bool binary(binary_t &) { return false; }

    bool start_object(std::size_t) { return open(Event::object_start); }
    bool end_object() { return close(Event::object_end); }
    bool start_array(std::size_t) { return open(Event::array_start); }
    bool end_array() { return close(Event::array_end); }

    bool key(string_t &key) {
        if (depth_ > 1) {
            value_.record_key(key);
        } else if (key == "op") {
            target_ = Target::op;
        } else if (const auto field = field_named(key)) {
            target_ = Target::field;
            target_field_ = *field;
        } else {
            target_ = Target::ignored;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) {
        return false;
    }

    // The request, once the parser has accepted the whole line.
    std::optional<Request> finish();

private:
    enum class Form { object, array };
    enum class Target { op, field, ignored };
    // A field of the chosen variant, once set.
    using FieldSlots = std::array<std::optional<FieldValue>, kFieldCount>;

    template <class Record>
    bool scalar(Record record) {
        if (depth_ == 0) return false;  // the request must be an object or array
        if (depth_ == 1) value_ = ValueRecorder{};
        record();
        return depth_ == 1 ? finish_value() : true;
    }

    bool open(Event event) {
        if (depth_ == kMaxDepth) return false;
        ++depth_;
        if (depth_ == 1) {
            form_ = event == Event::object_start ? Form::object : Form::array;
            return true;
        }
        if (depth_ == 2) value_ = ValueRecorder{};
        value_.record(event);
        return true;
    }

    bool close(Event event) {
        --depth_;
        if (depth_ == 0) return true;
        value_.record(event);
        return depth_ == 1 ? finish_value() : true;
    }

    bool finish_value() {
        FieldValue value = value_.take();
        if (form_ == Form::array) return finish_element(std::move(value));
        switch (target_) {
        case Target::op:
            if (op_) return false;
            return take_op(value);
        case Target::field:
            entries_.emplace_back(target_field_, std::move(value));
            return true;
        case Target::ignored:
            return true;
        }
        return false;
    }

    bool finish_element(FieldValue value) {
        if (!op_) return take_op(value);
        if (elements_.size() == kSignFields.size()) return false;  // more than any variant takes
        elements_.push_back(std::move(value));
        return true;
    }

    bool take_op(const FieldValue &value) {
        const auto *text = std::get_if<std::string>(&value);
        if (text == nullptr) return false;
        op_ = op_named(*text);
        return op_.has_value();
    }

    template <std::size_t N>
    bool fill_slots(const std::array<Field, N> &fields, FieldSlots &slots);

    int depth_ = 0;
    Form form_ = Form::object;
    Target target_ = Target::ignored;
    Field target_field_ = Field::module;
    ValueRecorder value_;
    std::optional<Op> op_;
    std::vector<std::pair<Field, FieldValue>> entries_;  // object form
    std::vector<FieldValue> elements_;                   // positional form, after op
};

template <std::size_t N>
bool RequestReader::fill_slots(const std::array<Field, N> &fields, FieldSlots &slots) {
    if (form_ == Form::array) {
        if (elements_.size() != N) return false;
        for (std::size_t i = 0; i < N; ++i) slots[static_cast<std::size_t>(fields[i])] = std::move(elements_[i]);
        return true;
    }
    for (auto &[field, value] : entries_) {
        bool of_variant = false;
        for (Field wanted : fields) of_variant = of_variant || wanted == field;
        if (!of_variant) continue;  // a key of the other variant is ignored
        auto &slot = slots[static_cast<std::size_t>(field)];
        if (slot) return false;
        slot = std::move(value);
    }
    for (Field wanted : fields)
        if (!slots[static_cast<std::size_t>(wanted)]) return false;
    return true;
}

std::optional<std::string> take_text(std::optional<FieldValue> &slot) {
    if (auto *text = std::get_if<std::string>(&*slot)) return std::move(*text);
    return std::nullopt;
}

std::optional<bool> take_flag(const std::optional<FieldValue> &slot) {
    if (const auto *flag = std::get_if<bool>(&*slot)) return *flag;
    return std::nullopt;
}

std::optional<tokens::Mechanism> take_mechanism(const std::optional<FieldValue> &slot) {
    if (const auto *mechanism = std::get_if<tokens::Mechanism>(&*slot)) return *mechanism;
    if (const auto *text = std::get_if<std::string>(&*slot)) return mechanism_named(*text);
    return std::nullopt;
}

std::optional<Request> RequestReader::finish() {
    if (!op_) return std::nullopt;
    FieldSlots slots;
    auto slot = [&](Field field) -> std::optional<FieldValue> & { return slots[static_cast<std::size_t>(field)]; };

    if (*op_ == Op::version) {
        // Every other key is ignored, as keys of another variant are; only
        // the positional form can be too long.
        if (!fill_slots(kVersionFields, slots)) return std::nullopt;
        return VersionRequest{};
    }

    if (*op_ == Op::tokens) {
        if (!fill_slots(kTokensFields, slots)) return std::nullopt;
        auto module = take_text(slot(Field::module));
        if (!module) return std::nullopt;
        return TokensRequest{std::move(*module)};
    }

    if (!fill_slots(kSignFields, slots)) return std::nullopt;
    auto module = take_text(slot(Field::module));
    auto serial = take_text(slot(Field::serial));
    auto label = take_text(slot(Field::label));
    auto cert = take_text(slot(Field::cert));
    const auto mechanism = take_mechanism(slot(Field::mechanism));
    auto data = take_text(slot(Field::data));
    const auto pin = take_flag(slot(Field::pin));
    if (!module || !serial || !label || !cert || !mechanism || !data || !pin) return std::nullopt;
    return SignRequest{std::move(*module), std::move(*serial), std::move(*label), std::move(*cert),
                       *mechanism,         std::move(*data),   *pin};
}

bool starts_with_byte_order_mark(std::string_view line) { return line.starts_with("\xEF\xBB\xBF"); }

}  // namespace

std::optional<Request> parse_request(std::string_view line) noexcept {
    // The JSON library skips a leading byte-order mark and takes a NUL byte
    // for the end of input; neither may pass.
    if (starts_with_byte_order_mark(line)) return std::nullopt;
    if (line.find('\0') != std::string_view::npos) return std::nullopt;
    try {
        RequestReader reader;
        const bool parsed = json::sax_parse(line.data(), line.data() + line.size(), &reader,
                                            json::input_format_t::json, /*strict=*/true,
                                            /*ignore_comments=*/false);
        if (!parsed) return std::nullopt;
        return reader.finish();
    } catch (...) {
        // Running out of memory is the one thing expected here; any failure
        // is a line we cannot take.
        return std::nullopt;
    }
}

}  // namespace protocol
