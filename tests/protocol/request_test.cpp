#include "protocol/request.hpp"

#include <string>

#include <gtest/gtest.h>

namespace protocol {

const char *mechanism_name(tokens::Mechanism mechanism) {
    switch (mechanism) {
        case tokens::Mechanism::rsa: return "rsa";
        case tokens::Mechanism::ecdsa: return "ecdsa";
        case tokens::Mechanism::rsa_pss: return "rsa-pss";
        case tokens::Mechanism::eddsa: return "eddsa";
    }
    return "?";
}

void PrintTo(const Request &request, std::ostream *os) {
    if (std::holds_alternative<VersionRequest>(request)) {
        *os << "Version";
        return;
    }
    if (const auto *tokens = std::get_if<TokensRequest>(&request)) {
        *os << "Tokens{" << testing::PrintToString(tokens->module) << "}";
        return;
    }
    const auto &sign = std::get<SignRequest>(request);
    *os << "Sign{" << testing::PrintToString(sign.module) << ", " << testing::PrintToString(sign.serial)
        << ", " << testing::PrintToString(sign.label) << ", " << testing::PrintToString(sign.cert) << ", "
        << mechanism_name(sign.mechanism) << ", "
        << testing::PrintToString(sign.data) << ", " << (sign.pin ? "pin" : "no pin") << "}";
}

}  // namespace protocol

namespace {

using protocol::parse_request;
using protocol::Request;
using protocol::SignRequest;
using protocol::TokensRequest;
using protocol::VersionRequest;
using tokens::Mechanism;

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A tokens request for /a with `value` under an ignored key.
std::string with_ignored(const std::string &value) {
    return R"({"op":"tokens","module":"/a","x":)" + value + "}";
}

// A complete sign request object with `mechanism` and `pin` spliced in.
std::string sign_object(const std::string &mechanism, const std::string &pin) {
    return R"({"op":"sign","module":"/m.so","serial":"S1","label":"L1","cert":"ab12","mechanism":)" +
           mechanism + R"(,"data":"ZGF0YQ==","pin":)" + pin + "}";
}

const SignRequest kFullSign{"/m.so", "S1", "L1", "ab12", Mechanism::rsa, "ZGF0YQ==", true};

SignRequest full_sign_with(Mechanism mechanism, bool pin) {
    SignRequest request = kFullSign;
    request.mechanism = mechanism;
    request.pin = pin;
    return request;
}

struct Accepted {
    std::string line;
    Request request;
};

TEST(ParseRequest, AcceptedLines) {
    const TokensRequest tokens_a{"/a"};
    const TokensRequest tokens_lib{"/lib/p11.so"};
    const Accepted cases[] = {
        {R"({"op":"tokens","module":"/lib/p11.so"})", tokens_lib},
        {R"({"module":"/lib/p11.so","op":"tokens"})", tokens_lib},
        {R"({"op":"tokens","module":"/lib/p11.so","x":[1,{"y":null}],"pin":true})", tokens_lib},
        {R"({"o\u0070":"tok\u0065ns","modul\u0065":"/a"})", tokens_a},
        {R"(["tokens","/a"])", tokens_a},
        // Keys of the other variant and unknown keys are ignored, repeated or not.
        {R"({"op":"tokens","module":"/a","pin":1,"pin":"x","serial":null,"serial":[]})", tokens_a},
        // Only keys directly in the request count.
        {R"({"op":"tokens","x":{"op":"sign","module":"/b"},"module":"/a"})", tokens_a},
        {R"( {"op":"tokens","module":"/a"} )", tokens_a},
        {"\t\r{\"op\":\"tokens\",\"module\":\"/a\"} \t \t", tokens_a},
        {"{ \"op\" : \"tokens\" ,\r\n \"module\" :\t\"/a\" }", tokens_a},
        {with_ignored("1e-400"), tokens_a},
        {with_ignored("-0"), tokens_a},
        {with_ignored("[0,-1,1.5,2E+3,-4e-2,18446744073709551616]"), tokens_a},
        {with_ignored(nested_arrays(126)), tokens_a},
        {R"({"op":"tokens","module":"/a","x":{"a":{"b":[{}]}}})", tokens_a},
        {R"({"op":"tokens","module":"\"\\\/\b\f\n\r\t"})", TokensRequest{"\"\\/\b\f\n\r\t"}},
        {R"({"op":"tokens","module":"\u00e9\u20AC\ud83d\ude00\uD83D\uDE00"})",
         TokensRequest{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF0\x9F\x98\x80"}},
        {"{\"op\":\"tokens\",\"module\":\"/\xC3\xA9\x7F\"}", TokensRequest{"/\xC3\xA9\x7F"}},
        {R"({"op":"tokens","module":"/a\u0000b"})", TokensRequest{std::string("/a\0b", 4)}},
        {R"({"op":"sign","module":"/m.so","serial":"","label":"","cert":"ab","mechanism":"rsa","data":"","pin":false})",
         SignRequest{"/m.so", "", "", "ab", Mechanism::rsa, "", false}},
        {sign_object(R"("rsa")", "true"), kFullSign},
        {sign_object(R"("ecdsa")", "false"), full_sign_with(Mechanism::ecdsa, false)},
        {sign_object(R"({"ecdsa":null})", "true"), full_sign_with(Mechanism::ecdsa, true)},
        {sign_object(R"({"ecdsa":{}})", "true"), full_sign_with(Mechanism::ecdsa, true)},
        {sign_object(R"({"rsa":null})", "true"), kFullSign},
        {sign_object(R"({ "rsa" : { } })", "true"), kFullSign},
        {R"({"pin":true,"data":"ZGF0YQ==","mechanism":"rsa","cert":"ab12","label":"L1","serial":"S1","module":"/m.so","op":"sign"})",
         kFullSign},
        {R"(["sign","/m.so","S1","L1","ab12","rsa","ZGF0YQ==",true])", kFullSign},
        {R"(["sign","/m.so","S1","L1","ab12",{"ecdsa":{}},"ZGF0YQ==",false])",
         full_sign_with(Mechanism::ecdsa, false)},
        // version takes no field: every key beside op is ignored, whatever
        // its value and however often it appears, as in the other requests.
        {R"({"op":"version"})", VersionRequest{}},
        {R"(["version"])", VersionRequest{}},
        {R"( [ "version" ] )", VersionRequest{}},
        {R"({"module":"/a","op":"version","module":5,"pin":null,"x":[1,{"y":{}}]})", VersionRequest{}},
        {R"({"o\u0070":"versio\u006e"})", VersionRequest{}},
        {R"({"op":"version","x":1e-400})", VersionRequest{}},
        // The mechanisms beside PKCS #1 v1.5 and ECDSA, in every form.
        {sign_object(R"("rsa-pss")", "true"), full_sign_with(Mechanism::rsa_pss, true)},
        {sign_object(R"({"rsa-pss":null})", "false"), full_sign_with(Mechanism::rsa_pss, false)},
        {sign_object(R"({"rsa-pss":{}})", "true"), full_sign_with(Mechanism::rsa_pss, true)},
        {sign_object(R"("rsa\u002dpss")", "true"), full_sign_with(Mechanism::rsa_pss, true)},
        {sign_object(R"("eddsa")", "true"), full_sign_with(Mechanism::eddsa, true)},
        {sign_object(R"({"eddsa":null})", "true"), full_sign_with(Mechanism::eddsa, true)},
        {sign_object(R"({ "eddsa" : { } })", "false"), full_sign_with(Mechanism::eddsa, false)},
        {R"(["sign","/m.so","S1","L1","ab12","rsa-pss","ZGF0YQ==",true])", full_sign_with(Mechanism::rsa_pss, true)},
        {R"(["sign","/m.so","S1","L1","ab12",{"eddsa":null},"ZGF0YQ==",false])",
         full_sign_with(Mechanism::eddsa, false)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const auto request = parse_request(c.line);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(*request, c.request);
    }
}

TEST(ParseRequest, RejectedLines) {
    const std::string valid = R"({"op":"tokens","module":"/a"})";
    const std::string rejected[] = {
        // Not a value, or not an object or array.
        "",
        " \t ",
        R"("tokens")",
        "1",
        "true",
        "null",
        // What the JSON library would let through by itself.
        "\xEF\xBB\xBF" + valid,
        valid + std::string(1, '\0'),
        valid + std::string(1, '\0') + "garbage",
        std::string(R"({"op":"tokens","module":"/a)") + '\0' + R"("})",
        with_ignored(nested_arrays(127)),
        with_ignored(R"({"a":)" + nested_arrays(126) + "}"),
        with_ignored("1e400"),
        with_ignored("-1e400"),
        with_ignored("[1," + std::string(400, '9') + "]"),
        // Repeated fields and op.
        R"({"op":"tokens","module":"/a","module":"/b"})",
        R"({"op":"tokens","op":"tokens","module":"/a"})",
        R"({"op":"tokens","module":"/a","op":"sign"})",
        // The op.
        R"({"op":"Tokens","module":"/a"})",
        R"({"OP":"tokens","module":"/a"})",
        R"({"op":1,"module":"/a"})",
        R"({"op":null,"module":"/a"})",
        R"({"op":["tokens"],"module":"/a"})",
        R"({"module":"/a"})",
        "{}",
        // Fields: missing, null, wrong type.
        R"({"op":"tokens"})",
        R"({"op":"tokens","module":null})",
        R"({"op":"tokens","module":5})",
        R"({"op":"tokens","Module":"/a"})",
        R"({"op":"sign","module":"/m.so","serial":"S1","cert":"ab12","mechanism":"rsa","data":"ZGF0YQ==","pin":true})",
        R"({"op":"sign","module":"/m.so","serial":"S1","serial":"S2","label":"L1","cert":"ab12","mechanism":"rsa","data":"ZGF0YQ==","pin":true})",
        R"({"op":"sign","module":true,"serial":"S1","label":"L1","cert":"ab12","mechanism":"rsa","data":"ZGF0YQ==","pin":true})",
        sign_object(R"("rsa")", R"("true")"),
        sign_object(R"("rsa")", "1"),
        sign_object(R"("rsa")", "null"),
        sign_object(R"("RSA")", "true"),
        sign_object(R"("dsa")", "true"),
        sign_object("null", "true"),
        sign_object("{}", "true"),
        sign_object(R"({"RSA":null})", "true"),
        sign_object(R"({"rsa":1})", "true"),
        sign_object(R"({"rsa":[]})", "true"),
        sign_object(R"({"rsa":{"a":null}})", "true"),
        sign_object(R"({"rsa":null,"ecdsa":null})", "true"),
        sign_object(R"(["rsa"])", "true"),
        sign_object(R"("RSA-PSS")", "true"),
        sign_object(R"("rsa_pss")", "true"),
        sign_object(R"("rsapss")", "true"),
        sign_object(R"("rsa-pss ")", "true"),
        sign_object(R"("EdDSA")", "true"),
        sign_object(R"("ed25519")", "true"),
        sign_object(R"({"rsa-pss":{"hash":"sha256"}})", "true"),
        sign_object(R"({"eddsa":1})", "true"),
        sign_object(R"({"eddsa":null,"rsa-pss":null})", "true"),
        // Positional form.
        "[]",
        R"(["tokens"])",
        R"(["tokens","/a",1])",
        R"(["tokens",5])",
        R"([1,"/a"])",
        R"(["Tokens","/a"])",
        R"(["sign","/m.so","S1","L1","ab12","rsa","ZGF0YQ=="])",
        R"(["sign","/m.so","S1","L1","ab12","rsa","ZGF0YQ==",true,true])",
        R"(["sign","/m.so","S1","L1","ab12","rsa",true,"ZGF0YQ=="])",
        // version: the op exactly once, spelt exactly; nothing after it in
        // the positional form; the grammar as everywhere.
        R"({"op":"Version"})",
        R"({"op":"version ","module":"/a"})",
        R"({"op":"version","op":"version"})",
        R"({"op":"version","op":"tokens","module":"/a"})",
        R"({"version":true})",
        R"(["version",null])",
        R"(["version","/a"])",
        R"(["version",[]])",
        R"(["VERSION"])",
        R"({"op":"version","x":1e400})",
        R"({"op":"version",})",
        R"({"op":"version"}x)",
        R"("version")",
        // Trailing characters.
        valid + "x",
        valid + "{}",
        valid + ",",
        valid + "\f",
        valid + "\v",
        valid + "\xC2\xA0",
        // Grammar.
        R"({"op":"tokens","module":"/a",})",
        R"(["tokens","/a",])",
        R"({"op":"tokens",/*c*/"module":"/a"})",
        R"({"op":"tokens","module":"/a"}//c)",
        R"({'op':'tokens','module':'/a'})",
        R"({op:"tokens","module":"/a"})",
        with_ignored("NaN"),
        with_ignored("Infinity"),
        with_ignored("+1"),
        with_ignored("01"),
        with_ignored(".5"),
        with_ignored("5."),
        with_ignored("1e"),
        with_ignored("0x10"),
        with_ignored("True"),
        with_ignored("nul"),
        with_ignored("[1 2]"),
        R"({"op":"tokens" "module":"/a"})",
        R"({"op":"tokens","module":"/a")",
        // Strings.
        "{\"op\":\"tokens\",\"module\":\"/a\tb\"}",
        "{\"op\":\"tokens\",\"module\":\"/a\x01\"}",
        "{\"op\":\"tokens\",\"module\":\"/a\x1F\"}",
        "{\"op\":\"tokens\",\"module\":\"/a\rb\"}",
        R"({"op":"tokens","module":"\x41"})",
        R"({"op":"tokens","module":"\u12"})",
        R"({"op":"tokens","module":"\U0041"})",
        R"({"op":"tokens","module":"\ud83d"})",
        R"({"op":"tokens","module":"\ud83dx"})",
        R"({"op":"tokens","module":"\ud83d\u0041"})",
        R"({"op":"tokens","module":"\ud83d\ud83d"})",
        R"({"op":"tokens","module":"\ude00"})",
        R"({"op":"tokens","module":"\ude00\ud83d"})",
        with_ignored(R"("\ud800")"),
        "{\"op\":\"tokens\",\"module\":\"/\xC0\xAF\"}",
        "{\"op\":\"tokens\",\"module\":\"/\xED\xA0\x80\"}",
        "{\"op\":\"tokens\",\"module\":\"/a\"}\xFF",
        R"({"op":"tokens","module":"/a)",
    };
    for (const auto &line : rejected) {
        SCOPED_TRACE(testing::PrintToString(line));
        EXPECT_EQ(parse_request(line), std::nullopt);
    }
}

TEST(ParseRequest, NestingLimitHoldsForObjectsAndArraysAlike) {
    // The request value is level 1; an ignored value at level 2 may open
    // 126 levels in all, mixing objects and arrays.
    auto mixed = [](int depth) {
        std::string open, close;
        for (int i = 0; i < depth; ++i) {
            if (i % 2 == 0) {
                open += "[";
                close = "]" + close;
            } else {
                open += R"({"k":)";
                close = "}" + close;
            }
        }
        return open + "0" + close;
    };
    EXPECT_NE(parse_request(with_ignored(mixed(126))), std::nullopt);
    EXPECT_EQ(parse_request(with_ignored(mixed(127))), std::nullopt);
    // Far deeper input is refused without exhausting anything.
    EXPECT_EQ(parse_request(with_ignored(std::string(60000, '['))), std::nullopt);
}

}  // namespace
