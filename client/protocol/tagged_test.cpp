#include "client/protocol/tagged.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/protocol/value.h"

namespace quillet::protocol {
namespace {

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::optional<Value> unpack(std::string_view s) { return unpackTagged(view(s)); }

Bytes bytesOf(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

BigInt big(std::string_view s) { return *BigInt::parse(s); }

// A small session-like record holding every kind.
Value sampleState() {
  Map skipped;
  skipped.set(7, Value::bytes(view("seven")));
  skipped.set(3, Value::bytes(view("three")));
  Map names{{"alice", 1}, {"bob", 2}};
  return Value::record({
      {"kind", "session"},
      {"at", 1700000000000},
      {"rootKey", bytesOf({0xde, 0xad, 0xbe, 0xef})},
      {"skipped", std::move(skipped)},
      {"names", std::move(names)},
      {"counter", big("-123456789012345678901234567890")},
      {"ratio", 0.25},
      {"open", true},
      {"peer", nullptr},
      {"gone", absent},
      {"history", Value::array({1, "two", Value::array({Bytes{}, Value::record({{"deep", false}})})})},
  });
}

// --- Round trips ------------------------------------------------------------

// A value's text may be a secret: it is wiped when the value goes away. The
// value lives in this test's own storage, so a short text's buffer (held
// inline) can be read after the destructor ran.
TEST(ValueText, IsWipedWhenTheValueGoesAway) {
  alignas(Value) unsigned char storage[sizeof(Value)];
  Value* v = new (storage) Value(std::string("0123abcd"));
  v->~Value();
  std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  EXPECT_EQ(bytes.find("0123"), std::string_view::npos);
}

TEST(TaggedRoundTrip, EveryKindSurvivesBothPaths) {
  Bytes big256(256);
  for (std::size_t i = 0; i < big256.size(); ++i) big256[i] = static_cast<std::uint8_t>(i);
  Map intKeys;
  for (std::int64_t k :
       {std::int64_t{5}, std::int64_t{-1}, std::int64_t{1700000000000}, std::int64_t{0}, std::int64_t{3}})
    intKeys.set(k, k * 2);
  const std::vector<std::pair<const char*, Value>> cases = {
      {"empty bytes", Bytes{}},
      {"one byte (==)", bytesOf({0xff})},
      {"two bytes (=)", bytesOf({0x00, 0x01})},
      {"three bytes", bytesOf({0xfb, 0xff, 0xbf})},
      {"all byte values", big256},
      {"map int keys", intKeys},
      {"map text keys", Map{{"z", "last"}, {"a", "first"}, {"", Bytes{}}}},
      {"map mixed keys", Map{{1, "one"}, {"1", "text one"}, {0.5, "half"}}},
      {"empty map", Map{}},
      {"map of maps", Map{{"inner", Map{{1, Map{}}}}}},
      {"bigint 2^64", big("18446744073709551616")},
      {"bigint huge negative", big("-340282366920938463463374607431768211457")},
      {"bigint zero", BigInt()},
      {"nested", Value::array({Value::array({}), Value::record({}), Value::array({Value::array({1})})})},
      {"state", sampleState()},
      {"text", "plain"},
      {"null", nullptr},
      {"false", false},
  };
  for (const auto& [name, v] : cases) {
    SCOPED_TRACE(name);
    Bytes packed = packTagged(v);
    EXPECT_EQ(text(packed), toJson(v));
    EXPECT_EQ(toJson(encodeTagged(v)), toJson(v));
    auto unpacked = unpackTagged(packed);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(*unpacked, v);
    EXPECT_EQ(unpacked->kind(), v.kind());
    // The tree path gives the same value.
    auto parsed = parseJson(text(packed));
    ASSERT_TRUE(parsed);
    auto decoded = decodeTagged(*parsed);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, v);
    // Writing again gives the same text.
    EXPECT_EQ(text(packTagged(*unpacked)), text(packed));
  }
}

TEST(TaggedRoundTrip, MapKeepsInsertionOrderAndKeyKinds) {
  Map m;
  for (std::int64_t k : {42, 7, 1000000, -3}) m.set(k, Value::bytes(view(std::to_string(k))));
  m.set("7", "text seven");
  auto back = unpackTagged(packTagged(m));
  ASSERT_TRUE(back && back->isMap());
  std::vector<std::string> order;
  for (const auto& [k, v] : back->asMap()) order.push_back(toJson(k));
  EXPECT_EQ(order, (std::vector<std::string>{"42", "7", "1000000", "-3", "\"7\""}));
  ASSERT_TRUE(back->asMap().find(7));
  EXPECT_EQ(back->asMap().find(7)->asBytes(), Bytes(utf8("7")));
  EXPECT_EQ(back->asMap().find("7")->asText(), "text seven");
  EXPECT_EQ(back->asMap().find(8), nullptr);
}

TEST(TaggedRoundTrip, AbsentMembersAreLeftOut) {
  Value v = Value::record({{"a", 1}, {"b", absent}, {"c", Value::record({{"x", absent}})}});
  EXPECT_EQ(toJson(v), R"({"a":1,"c":{}})");
  auto back = unpack(toJson(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->asRecord().size(), 2u);
  EXPECT_FALSE(back->has("b"));
  EXPECT_EQ(*back, v);  // equality ignores absent members
  EXPECT_EQ(encodeTagged(v).asRecord().size(), 2u);
  // Outside a record there is nothing to leave out: absent is written as null.
  EXPECT_EQ(toJson(Value::array({absent, 1})), "[null,1]");
}

TEST(TaggedRoundTrip, BigIntegerHelpers) {
  EXPECT_EQ(BigInt::fromUint(UINT64_MAX).text(), "18446744073709551615");
  EXPECT_EQ(BigInt::fromInt(INT64_MIN).text(), "-9223372036854775808");
  EXPECT_EQ(BigInt::fromUint(UINT64_MAX).toUint(), UINT64_MAX);
  EXPECT_EQ(BigInt::fromInt(INT64_MIN).toInt(), INT64_MIN);
  EXPECT_EQ(big("18446744073709551616").toUint(), std::nullopt);
  EXPECT_EQ(big("-1").toUint(), std::nullopt);
  EXPECT_EQ(big("9223372036854775808").toInt(), std::nullopt);
  EXPECT_EQ(big("-000").text(), "0");
  EXPECT_EQ(big("-0042").text(), "-42");
  for (const char* bad : {"", "-", "+1", " 1", "1 ", "0x10", "1e3", "1.0", "--1", "١"})
    EXPECT_FALSE(BigInt::parse(bad)) << bad;
}

// --- The decoding rules -------------------------------------------------------

TEST(TaggedDecode, TagsAreTestedInOrderByPresenceAlone) {
  const std::vector<std::pair<const char*, Value>> cases = {
      {R"({"$u":"AQI=","other":1})", bytesOf({1, 2})},
      {R"({"x":1,"$u":""})", Bytes{}},
      {R"({"$m":[[1,2]],"$u":"AA=="})", bytesOf({0})},
      {R"({"$b":"5","$m":[]})", Map{}},
      {R"({"$b":"-5","x":"y"})", big("-5")},
      // Members a tag makes irrelevant are not decoded, so their faults don't count.
      {R"({"$u":"AA==","junk":{"$b":"not a number"}})", bytesOf({0})},
      {R"({"$m":[],"$b":{"$u":"!"}})", Map{}},
      // A repeated member: the last one decides.
      {R"({"$u":"!!!!","$u":"AA=="})", bytesOf({0})},
      // Without a tag an object is a record; "$x" is just a name.
      {R"({"$x":"AA==","u":1})", Value::record({{"$x", "AA=="}, {"u", 1}})},
      // A repeated map key keeps the last value at the first position.
      {R"({"$m":[[1,"a"],[2,"b"],[1.0,"c"]]})", Map{{1, "c"}, {2, "b"}}},
      {R"([{"$b":"007"},{"$m":[["k",{"$u":"AA=="}]]}])", Value::array({big("7"), Map{{"k", bytesOf({0})}}})},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    auto v = unpack(json);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, expected);
    EXPECT_EQ(v->kind(), expected.kind());
    auto tree = decodeTagged(*parseJson(json));
    ASSERT_TRUE(tree);
    EXPECT_EQ(*tree, expected);
  }
}

TEST(TaggedDecode, MalformedInputYieldsNothing) {
  std::string deep(100000, '[');
  std::string deepObjects;
  for (int i = 0; i < 100000; ++i) deepObjects += "{\"a\":";
  const std::vector<std::string> cases = {
      "",
      " ",
      "{",
      R"({"a":1)",
      R"({"a":1,})",
      "[1,]",
      "[1 2]",
      R"({"a" 1})",
      R"({a:1})",
      "{'a':1}",
      R"("abc)",
      "tru",
      "nul",
      "True",
      "1 2",
      "{} {}",
      "[]x",
      "\"a\"\"",
      // Numbers outside the grammar, or too large for a double.
      "01",
      "-",
      "+1",
      "1.",
      ".5",
      "1e",
      "1e+",
      "0x10",
      "NaN",
      "Infinity",
      "1e400",
      "-1e400",
      // Strings
      "\"\x01\"",
      "\"tab\there\"",
      R"("\x")",
      R"("\u12")",
      R"("\u12g4")",
      "\"\\",
      // "$u": not text, not canonical padded Base64
      R"({"$u":1})",
      R"({"$u":null})",
      R"({"$u":"A"})",
      R"({"$u":"AA"})",
      R"({"$u":"AA="})",
      R"({"$u":"A==="})",
      R"({"$u":"AB=="})",
      R"({"$u":"AAF="})",
      R"({"$u":"AA==AA=="})",
      R"({"$u":"AA-_"})",
      R"({"$u":"AA A"})",
      R"({"$u":"AAAA\n"})",
      // "$m": not an array of [key, value] pairs with text or number keys
      R"({"$m":{}})",
      R"({"$m":[1]})",
      R"({"$m":[[]]})",
      R"({"$m":[[1]]})",
      R"({"$m":[[1,2,3]]})",
      R"({"$m":[[null,1]]})",
      R"({"$m":[[true,1]]})",
      R"({"$m":[[[1],1]]})",
      R"({"$m":[[{"$u":"AA=="},1]]})",
      R"({"$m":[[1,{"$u":"A"}]]})",
      // "$b": not a decimal integer text
      R"({"$b":5})",
      R"({"$b":""})",
      R"({"$b":"1.5"})",
      R"({"$b":"12a"})",
      R"({"$b":" 1"})",
      R"({"$b":"+1"})",
      // A malformed tag anywhere below fails the whole value.
      R"([1,{"$b":"x"}])",
      R"({"a":{"b":[{"$u":"?"}]}})",
      R"({"a":{"$u":"!"},"a":1,"b":{"$m":0}})",
      deep,
      deepObjects,
  };
  for (const auto& json : cases) {
    SCOPED_TRACE(json.substr(0, 40));
    EXPECT_FALSE(unpack(json));
  }
}

TEST(TaggedDecode, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parseJson(nested(kMaxJsonDepth + 1)));
  EXPECT_TRUE(unpack(nested(kMaxJsonDepth)));
}

// --- JSON text ----------------------------------------------------------------

TEST(TaggedJson, GoldenText) {
  EXPECT_EQ(toJson(sampleState()),
            R"({"kind":"session","at":1700000000000,"rootKey":{"$u":"3q2+7w=="},)"
            R"("skipped":{"$m":[[7,{"$u":"c2V2ZW4="}],[3,{"$u":"dGhyZWU="}]]},)"
            R"("names":{"$m":[["alice",1],["bob",2]]},)"
            R"("counter":{"$b":"-123456789012345678901234567890"},"ratio":0.25,"open":true,"peer":null,)"
            R"("history":[1,"two",[{"$u":""},{"deep":false}]]})");
}

TEST(TaggedJson, Numbers) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Integers are written as plain digits, other doubles as the shortest text
  // that reads back the same, in the notation a JavaScript writer uses.
  const std::vector<Case> cases = {
      {"0", "0"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"9007199254740992", "9007199254740992"},
      {"9007199254740993", "9007199254740993"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854776000"},
      {"18446744073709551616", "18446744073709552000"},
      // An integral double below 2^63 is written with all its digits, so that
      // it reads back as the same value through the int64 path.
      {"92547758025477580.57", "92547758025477584"},
      {"-4.611686018427388e18", "-4611686018427387904"},
      {"-42", "-42"},
      {"1.0", "1"},
      {"1.5e3", "1500"},
      {"0.1", "0.1"},
      {"-0.3", "-0.3"},
      {"1e300", "1e+300"},
      {"1E-300", "1e-300"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"123.456e-2", "1.23456"},
      {"5e-324", "5e-324"},
      {"1e-400", "0"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parseJson(c.in);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->isNumber());
    EXPECT_EQ(toJson(*v), c.out);
    auto again = parseJson(toJson(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
  }
  // Integral values are held exactly, not through a double.
  EXPECT_EQ(parseJson("9007199254740993")->asInt(), 9007199254740993);
  EXPECT_EQ(parseJson("9223372036854775807")->asInt(), INT64_MAX);
  EXPECT_EQ(parseJson("-9223372036854775808")->asInt(), INT64_MIN);
  EXPECT_FALSE(parseJson("9223372036854775808")->getInt());
  EXPECT_TRUE(std::signbit(parseJson("-0")->asDouble()));
  EXPECT_EQ(toJson(Value(1700000000000.0)), "1700000000000");
  EXPECT_EQ(toJson(Value(std::uint64_t{UINT64_MAX})), "18446744073709552000");
  EXPECT_EQ(toJson(Value(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(toJson(Value(-std::numeric_limits<double>::infinity())), "null");
  // Equality is by value, exact across the two forms.
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(0), Value(-0.0));
  EXPECT_NE(Value(INT64_MAX), Value(9223372036854775808.0));
  EXPECT_NE(Value(9007199254740993), Value(9007199254740992.0));
}

TEST(TaggedJson, StringEscapes) {
  Value v = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\0end", 18);
  EXPECT_EQ(toJson(v), R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)"
                       "\x7f"
                       R"(\u0000end")");
  EXPECT_EQ(*parseJson(toJson(v)), v);
  // Non-ASCII is written as UTF-8 as it is.
  Value accents = "élan 😀 中";
  EXPECT_EQ(toJson(accents), "\"élan 😀 中\"");
  EXPECT_EQ(*parseJson(toJson(accents)), accents);
}

TEST(TaggedJson, StringsRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\u00e9\u4e2D")", "é中"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\/\"\\")", "/\"\\"},
      {R"("\u0000")", std::string(1, '\0')},
      // Lone surrogates become U+FFFD; what follows is kept.
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00x")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD😀"},
      // Invalid UTF-8 bytes in the text become U+FFFD.
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\\n\xff\"", "\n\xEF\xBF\xBD"},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    auto v = parseJson(json);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->asText(), expected);
  }
}

TEST(TaggedJson, InvalidUtf8IsNeverWritten) {
  Value v = Value::record({{"bad\xff", std::string("a\xC3(\xF0\x9F\x98 \xED\xA0\x80 z\xE2\x82")}});
  std::string json = toJson(v);
  EXPECT_EQ(json,
            "{\"bad\xEF\xBF\xBD\":\"a\xEF\xBF\xBD(\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD z\xEF\xBF\xBD\"}");
  // Another strict reader accepts it.
  EXPECT_TRUE(nlohmann::json::accept(json));
}

TEST(TaggedJson, AgreesWithAnotherReader) {
  std::string json = toJson(sampleState());
  auto other = nlohmann::json::parse(json);
  EXPECT_EQ(other["at"].get<std::int64_t>(), 1700000000000);
  EXPECT_EQ(other["skipped"]["$m"][1][1]["$u"], "dGhyZWU=");
  EXPECT_EQ(other["history"][2][1]["deep"], false);
  std::string dumped = other.dump();  // nlohmann keeps no member order
  auto ours = parseJson(dumped);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->getInt("at"), 1700000000000);
  auto decoded = decodeTagged(*ours);
  ASSERT_TRUE(decoded);
  auto rootKey = decoded->getBytes("rootKey");
  ASSERT_TRUE(rootKey);
  EXPECT_TRUE(bytesEqual(*rootKey, bytesOf({0xde, 0xad, 0xbe, 0xef})));
}

TEST(TaggedJson, DuplicateNamesLastWinsAtFirstPosition) {
  auto v = parseJson(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(toJson(*v), R"({"a":3,"b":2})");
  // The same in an object large enough to be searched through a hash index.
  std::string json = "{";
  for (int i = 0; i < 200; ++i) json += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  json += R"("m50":"again","m199":"last"})";
  auto many = parseJson(json);
  ASSERT_TRUE(many);
  const auto& members = many->asRecord().members();
  ASSERT_EQ(members.size(), 200u);
  EXPECT_EQ(members[50].first, "m50");
  EXPECT_EQ(members[50].second, Value("again"));
  EXPECT_EQ(members[199].second, Value("last"));
  EXPECT_EQ(members[51].second, Value(51));
}

TEST(TaggedJson, WhitespaceAllowedOnlyBetweenTokens) {
  auto v = parseJson(" \t\r\n{ \"a\" : [ 1 , { \"$u\" : \"AA==\" } ] } \n");
  ASSERT_TRUE(v);
  EXPECT_EQ(toJson(*v), R"({"a":[1,{"$u":"AA=="}]})");
  EXPECT_FALSE(parseJson("\xEF\xBB\xBF{}"));  // no byte order mark
  EXPECT_FALSE(parseJson("[1,\f2]"));
  EXPECT_FALSE(parseJson(std::string("[1]\0", 4)));
}

// --- The value type -----------------------------------------------------------

TEST(ValueApi, RecordsKeepOrderAndReplaceInPlace) {
  Value v = Value::record({{"kind", "text"}, {"at", 1700000000000}});
  v.set("body", "hello");
  v.set("kind", "edit");
  v["reply"]["to"] = 12;
  EXPECT_EQ(toJson(v), R"({"kind":"edit","at":1700000000000,"body":"hello","reply":{"to":12}})");
  EXPECT_EQ(v.getInt("at"), 1700000000000);
  EXPECT_EQ(v.getText("kind"), "edit");
  EXPECT_EQ(v["reply"].getInt("to"), 12);
  // Missing members and wrong kinds give nothing rather than throw.
  const Value& c = v;
  EXPECT_EQ(c.get("missing"), nullptr);
  EXPECT_TRUE(c["missing"]["deeper"].isAbsent());
  EXPECT_EQ(c.getInt("kind"), std::nullopt);
  EXPECT_EQ(c.getBytes("body"), std::nullopt);
  EXPECT_EQ(Value(5).get("x"), nullptr);
  EXPECT_EQ(c[3].kind(), Value::Kind::Absent);
  // A stray mutable lookup adds an absent member, which changes no encoding.
  v["typo"];
  EXPECT_EQ(v.size(), 5u);
  EXPECT_EQ(toJson(v), R"({"kind":"edit","at":1700000000000,"body":"hello","reply":{"to":12}})");
  EXPECT_FALSE(v.has("typo"));
  // The checked accessors throw on the wrong kind.
  EXPECT_THROW((void)v["body"].asInt(), ValueError);
  EXPECT_THROW((void)Value(0.5).asInt(), ValueError);
  EXPECT_THROW((void)Value(1).asText(), ValueError);
  EXPECT_THROW(Value("x")["member"] = 1, ValueError);
  EXPECT_EQ(Value(2.0).asInt(), 2);
  EXPECT_TRUE(v.asRecord().erase("body"));
  EXPECT_FALSE(v.has("body"));
  // Initialiser lists: a repeated name keeps the last value.
  EXPECT_EQ(toJson(Value::record({{"a", 1}, {"b", 2}, {"a", 3}})), R"({"a":3,"b":2})");
}

TEST(ValueApi, EqualityIsDeepAndOrdered) {
  EXPECT_EQ(sampleState(), sampleState());
  EXPECT_NE(Value::record({{"a", 1}, {"b", 2}}), Value::record({{"b", 2}, {"a", 1}}));
  EXPECT_NE(Value(Map{{1, 2}, {3, 4}}), Value(Map{{3, 4}, {1, 2}}));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(bytesOf({1})), Value(Value::array({1})));
  EXPECT_NE(Value(big("1")), Value(1));
  EXPECT_NE(Value(nullptr), Value(absent));
  Value changed = sampleState();
  changed["history"][2][1].set("deep", true);
  EXPECT_NE(changed, sampleState());
}

TEST(ValueApi, MapKeysAndIndex) {
  Map m;
  m.set(1, "one");
  m.set(1.0, "uno");  // the same key
  m.set("1", "text");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.find(1)->asText(), "uno");
  EXPECT_EQ(m.find(Value(1.0))->asText(), "uno");
  EXPECT_EQ(m.find("1")->asText(), "text");
  EXPECT_THROW(m.set(Value::array({}), 1), ValueError);
  EXPECT_THROW(m.set(std::numeric_limits<double>::infinity(), 1), ValueError);
  EXPECT_THROW(m.set(nullptr, 1), ValueError);
  // Large maps go through the hash index: inserts, replacements, erasures and
  // copies keep every key findable and the order intact.
  Map big;
  for (std::int64_t i = 0; i < 1000; ++i) big.set(i * 7919 % 1000, i);
  for (std::int64_t i = 0; i < 1000; i += 3) big.set(i, "replaced");
  for (std::int64_t i = 0; i < 1000; i += 5) EXPECT_TRUE(big.erase(i));
  EXPECT_FALSE(big.erase(0));
  Map copy = big;
  for (const Map* mp : {&big, &copy}) {
    for (std::int64_t i = 0; i < 1000; ++i) {
      const Value* v = mp->find(i);
      if (i % 5 == 0) {
        EXPECT_EQ(v, nullptr) << i;
      } else {
        ASSERT_NE(v, nullptr) << i;
        if (i % 3 == 0) {
          EXPECT_EQ(*v, Value("replaced")) << i;
        }
      }
    }
    EXPECT_EQ(mp->size(), 800u);
    EXPECT_EQ(mp->entries().front().first, Value(7919 % 1000));
  }
  copy.set("new", 1);
  EXPECT_EQ(copy.find("new")->asInt(), 1);
  EXPECT_EQ(big.find("new"), nullptr);
  auto back = unpackTagged(packTagged(big));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value(big));
}

}  // namespace
}  // namespace quillet::protocol
