#include "protocol/request.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace protocol {
namespace {

using json = nlohmann::json;

// The request value is the first level; an array or object on the next
// level past this one is refused.
constexpr int kMaxDepth = 127;

enum class Field : std::size_t { module, serial, label, cert, mechanism, data, pin };
constexpr std::size_t kFieldCount = 7;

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

// A value as far as a field can use it: a string, a flag, the one-key object
// form of a mechanism, or anything else (monostate).
using FieldValue = std::variant<std::monostate, std::string, bool, tokens::Mechanism>;
// The fields of the named operation, once set.
using FieldSlots = std::array<std::optional<FieldValue>, kFieldCount>;

std::optional<FieldValue> &slot_of(FieldSlots &slots, Field field) { return slots[static_cast<std::size_t>(field)]; }

std::optional<std::string> take_text(FieldSlots &slots, Field field) {
    if (auto *text = std::get_if<std::string>(&*slot_of(slots, field))) return std::move(*text);
    return std::nullopt;
}

std::optional<bool> take_flag(FieldSlots &slots, Field field) {
    if (const auto *flag = std::get_if<bool>(&*slot_of(slots, field))) return *flag;
    return std::nullopt;
}

std::optional<tokens::Mechanism> take_mechanism(FieldSlots &slots, Field field) {
    const FieldValue &value = *slot_of(slots, field);
    if (const auto *mechanism = std::get_if<tokens::Mechanism>(&value)) return *mechanism;
    if (const auto *text = std::get_if<std::string>(&value)) return tokens::mechanism_named(*text);
    return std::nullopt;
}

std::optional<Request> version_request(FieldSlots &) { return VersionRequest{}; }

std::optional<Request> tokens_request(FieldSlots &slots) {
    auto module = take_text(slots, Field::module);
    if (!module) return std::nullopt;
    return TokensRequest{std::move(*module)};
}

std::optional<Request> sign_request(FieldSlots &slots) {
    auto module = take_text(slots, Field::module);
    auto serial = take_text(slots, Field::serial);
    auto label = take_text(slots, Field::label);
    auto cert = take_text(slots, Field::cert);
    const auto mechanism = take_mechanism(slots, Field::mechanism);
    auto data = take_text(slots, Field::data);
    const auto pin = take_flag(slots, Field::pin);
    if (!module || !serial || !label || !cert || !mechanism || !data || !pin) return std::nullopt;
    return SignRequest{std::move(*module), std::move(*serial), std::move(*label), std::move(*cert),
                       *mechanism,         std::move(*data),   *pin};
}

// One row per operation: its name, its fields in the order of the
// positional form (every one required in either form; a key of another
// operation is ignored), and how the request is made from them.
struct Operation {
    std::string_view name;
    std::span<const Field> fields;
    std::optional<Request> (*make)(FieldSlots &slots);
};

constexpr std::array<Field, 1> kTokensFields{Field::module};
constexpr std::array<Field, 7> kSignFields{Field::module,    Field::serial, Field::label, Field::cert,
                                           Field::mechanism, Field::data,   Field::pin};
constexpr std::array<Operation, 3> kOperations{{
    {"tokens", kTokensFields, tokens_request},
    {"sign", kSignFields, sign_request},
    {"version", {}, version_request},
}};

constexpr std::size_t kMostFields = [] {
    std::size_t most = 0;
    for (const Operation &operation : kOperations) most = std::max(most, operation.fields.size());
    return most;
}();

const Operation *operation_named(std::string_view name) {
    for (const Operation &operation : kOperations)
        if (operation.name == name) return &operation;
    return nullptr;
}

// Reads a value nested in the request (an object or array directly inside
// it) as its events come, for the one form of it that a field takes: a
// mechanism as a one-key object whose value is null or an empty object
// ({"rsa":null}, {"rsa":{}}). Levels count from that value (0) inwards.
class MechanismObject {
public:
    void opened(bool object, int level) {
        if (level == 0) {
            part_ = object ? Part::opened : Part::other;
        } else if (level == 1 && object && part_ == Part::named) {
            part_ = Part::inner_opened;
        } else {
            part_ = Part::other;
        }
    }
    void key(std::string &key, int level) {
        if (level == 0 && part_ == Part::opened) {
            name_ = std::move(key);
            part_ = Part::named;
        } else {
            part_ = Part::other;
        }
    }
    void scalar(bool null, int level) { part_ = level == 0 && null && part_ == Part::named ? Part::valued : Part::other; }
    void closed(int level) {
        if (level == 1 && part_ == Part::inner_opened) part_ = Part::valued;
    }

    // Once the value has closed: the mechanism it names, or monostate.
    FieldValue take() const {
        if (part_ == Part::valued)
            if (auto mechanism = tokens::mechanism_named(name_)) return *mechanism;
        return std::monostate{};
    }

private:
    // opened '{', named '"rsa":', inner_opened '{', valued (null or '{}' read);
    // other: any other shape.
    enum class Part { opened, named, inner_opened, valued, other };
    Part part_ = Part::other;
    std::string name_;
};

// The SAX handler. It follows the nesting, refuses anything deeper than
// kMaxDepth, and for each value directly inside the request value keeps
// what a field needs. Object entries are held until the object has ended
// (the op they belong to may come last); positional elements likewise.
class RequestReader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    bool null() { return scalar([] { return FieldValue{}; }, true); }
    bool boolean(bool flag) { return scalar([flag] { return FieldValue{flag}; }); }
    bool number_integer(number_integer_t) { return scalar([] { return FieldValue{}; }); }
    bool number_unsigned(number_unsigned_t) { return scalar([] { return FieldValue{}; }); }
    bool number_float(number_float_t number, const string_t &) {
        // A magnitude beyond a double is refused wherever it stands.
        if (!std::isfinite(number)) return false;
        return scalar([] { return FieldValue{}; });
    }
    bool string(string_t &text) { return scalar([&text] { return FieldValue{std::move(text)}; }); }
    bool binary(binary_t &) { return false; }

    bool start_object(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }

    bool key(string_t &key) {
        if (depth_ > 1) {
            nested_.key(key, depth_ - 2);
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

    template <class Make>
    bool scalar(Make make, bool null = false) {
        if (depth_ == 0) return false;  // the request must be an object or array
        if (depth_ == 1) return finish_value(make());
        nested_.scalar(null, depth_ - 2);
        return true;
    }

    bool open(bool object) {
        if (depth_ == kMaxDepth) return false;
        ++depth_;
        if (depth_ == 1) {
            form_ = object ? Form::object : Form::array;
            return true;
        }
        if (depth_ == 2) nested_ = MechanismObject{};
        nested_.opened(object, depth_ - 2);
        return true;
    }

    bool close() {
        --depth_;
        if (depth_ == 0) return true;
        nested_.closed(depth_ - 1);
        return depth_ == 1 ? finish_value(nested_.take()) : true;
    }

    bool finish_value(FieldValue value) {
        if (form_ == Form::array) return finish_element(std::move(value));
        switch (target_) {
        case Target::op:
            if (operation_) return false;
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
        if (!operation_) return take_op(value);
        if (elements_.size() == kMostFields) return false;  // more than any operation takes
        elements_.push_back(std::move(value));
        return true;
    }

    bool take_op(const FieldValue &value) {
        const auto *text = std::get_if<std::string>(&value);
        if (text == nullptr) return false;
        operation_ = operation_named(*text);
        return operation_ != nullptr;
    }

    bool fill_slots(std::span<const Field> fields, FieldSlots &slots);

    int depth_ = 0;
    Form form_ = Form::object;
    Target target_ = Target::ignored;
    Field target_field_ = Field::module;
    MechanismObject nested_;
    const Operation *operation_ = nullptr;
    std::vector<std::pair<Field, FieldValue>> entries_;  // object form
    std::vector<FieldValue> elements_;                   // positional form, after op
};

bool RequestReader::fill_slots(std::span<const Field> fields, FieldSlots &slots) {
    if (form_ == Form::array) {
        if (elements_.size() != fields.size()) return false;
        for (std::size_t i = 0; i < fields.size(); ++i) slot_of(slots, fields[i]) = std::move(elements_[i]);
        return true;
    }
    for (auto &[field, value] : entries_) {
        if (std::find(fields.begin(), fields.end(), field) == fields.end()) continue;  // another operation's key
        auto &slot = slot_of(slots, field);
        if (slot) return false;
        slot = std::move(value);
    }
    for (Field wanted : fields)
        if (!slot_of(slots, wanted)) return false;
    return true;
}

std::optional<Request> RequestReader::finish() {
    if (operation_ == nullptr) return std::nullopt;
    FieldSlots slots;
    if (!fill_slots(operation_->fields, slots)) return std::nullopt;
    return operation_->make(slots);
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
