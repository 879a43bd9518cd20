// The object container: a sorted member vector behind a map's interface. Each test holds it
// against std::map, whose behaviour every caller was written for.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace {

using ov::json::Array;
using ov::json::Object;
using ov::json::parse;
using ov::json::Value;

using Reference = std::map<std::string, Value>;

// Names that sort in telling ways by their bytes: empty, a prefix and its extensions (one by a
// NUL byte), upper before lower case, bytes above 0x7F last.
const std::vector<std::string> kNames = {
    "", "a", std::string("a\0", 2), "ab", "b", "B", "_", "1", "\x7F", "\xC3\xA9", "\xFF", "aa",
};

std::vector<std::pair<std::string, Value>> membersOf(const Object& o) {
  return {o.begin(), o.end()};
}
std::vector<std::pair<std::string, Value>> membersOf(const Reference& m) {
  return {m.begin(), m.end()};
}

// A name as JSON text with its bytes as they are (the writer would replace the invalid byte
// 0xFF; the reader keeps it): only the quotation mark, the backslash and controls are escaped.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[(c >> 4) & 15];
      out += hex[c & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A name the alphabet does not have, so that large objects hold many distinct names.
std::string numberedName(std::mt19937& random, std::size_t distinct) {
  const std::size_t i = random() % distinct;
  return i < kNames.size() ? kNames[i] : "m" + std::to_string(i);
}

// ---- the reader ----

// The reader appends members as they come and sorts each object once when it closes; small and
// large objects take different sorting paths, so the sizes straddle the switch between them.
TEST(JsonObject, ReaderSortsMembersByNameBytesAndKeepsTheLastOfEachName) {
  std::mt19937 random(7);
  for (const std::size_t members : {0, 1, 2, 3, 15, 16, 17, 18, 40, 300, 5000}) {
    for (const std::size_t distinct : {std::size_t{2}, kNames.size(), members * 2 + 1}) {
      Reference expected;
      std::string text = "{";
      for (std::size_t i = 0; i < members; ++i) {
        const std::string name = numberedName(random, distinct);
        // Every other value is a container, so moved members carry heap blocks with them.
        const Value value = i % 2 == 0 ? Value(static_cast<int>(i))
                                       : Value(Array{Object{{"n", static_cast<int>(i)}}});
        expected.insert_or_assign(name, value);
        if (i > 0) text += ",";
        text += quoted(name) + ":" + *ov::json::toString(value);
      }
      text += "}";
      SCOPED_TRACE(std::to_string(members) + " members over " + std::to_string(distinct) +
                   " names");
      auto read = parse(text);
      ASSERT_TRUE(read.has_value()) << read.error().text;
      ASSERT_TRUE(read->isObject());
      EXPECT_EQ(membersOf(read->asObject()), membersOf(expected));
    }
  }
}

TEST(JsonObject, ReaderSortsEveryNestedObjectItself) {
  auto read = parse(R"({"z":{"y":1,"x":{"b":2,"a":3,"b":4}},"a":[{"d":5,"c":6}]})");
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(*ov::json::toString(*read), R"({"a":[{"c":6,"d":5}],"z":{"x":{"a":3,"b":4},"y":1}})");
  const Value* x = read->find("z")->find("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->find("b")->asNumber(), 4);
}

// The writer prints each byte outside valid UTF-8 as \ufffd, so names that differ only in such
// bytes print alike; the reader keeps one of them, the last to arrive, under its own name, as
// for a repeated name. Every other member keeps its bytes and its place.
TEST(JsonObject, ReaderMergesNamesThatPrintAlike) {
  struct Case {
    const char* name;
    std::string text;     // raw bytes, as read
    std::string printed;  // as written
  };
  const std::vector<Case> cases = {
      {"two invalid bytes", "{\"a\xFF\":1,\"a\xFE\":2}", R"({"a\ufffd":2})"},
      {"the last wins in either order", "{\"a\xFE\":1,\"a\xFF\":2,\"a\x80\":3}",
       R"({"a\ufffd":3})"},
      {"runs of invalid bytes", "{\"x\xC0\xC1\":1,\"x\xF5\xFF\":2,\"x\xFF\":3,\"x\xE2\x82\":4}",
       // Each member sorts by its own bytes: 0xE2 before 0xFF.
       R"({"x\ufffd\ufffd":4,"x\ufffd":3})"},
      {"valid text around invalid bytes",
       "{\"\xC3\xA9t\xE9\":1,\"\xC3\xA9t\xFF\":2,\"\xC3\xA9t\xC3\xA9\":3,\"\xE9t\xFF\":4}",
       "{\"\xC3\xA9t\xC3\xA9\":3,\"\xC3\xA9t\\ufffd\":2,\"\\ufffdt\\ufffd\":4}"},
      // A replacement character given as such prints as itself, and reads back as the same name.
      {"invalid byte, then the character itself", "{\"a\xFF\":1,\"a\\ufffd\":2}",
       "{\"a\xEF\xBF\xBD\":2}"},
      {"the character itself, then an invalid byte", "{\"a\xEF\xBF\xBD\":1,\"a\xFF\":2}",
       R"({"a\ufffd":2})"},
      // The kept member sorts by its own bytes: 0x80 would come before "\xC3\xA9", 0xFF after.
      {"the kept name keeps its place", "{\"b\":0,\"a\x80\":1,\"a\xC3\xA9\":2,\"a\xFF\":3,\"a\":4}",
       "{\"a\":4,\"a\xC3\xA9\":2,\"a\\ufffd\":3,\"b\":0}"},
      {"nested objects, each on its own",
       "{\"o\":{\"k\xFF\":1,\"k\xFE\":2,\"k\":3},\"p\":[{\"k\xC1\":true,\"k\xF5\":false}],"
       "\"q\xFF\":{\"k\xFF\":null},\"q\xFE\":{\"k\xFE\":[]}}",
       R"({"o":{"k":3,"k\ufffd":2},"p":[{"k\ufffd":false}],"q\ufffd":{"k\ufffd":[]}})"},
      {"names that print apart stay apart", "{\"a\xFF\":1,\"a\xFF\xFF\":2,\"b\xFF\":3,\"a\":4}",
       R"({"a":4,"a\ufffd":1,"a\ufffd\ufffd":2,"b\ufffd":3})"},
      {"valid names are untouched", "{\"\xC3\xA9\":1,\"e\":2,\"\xEF\xBF\xBD\":3,\"\xC3\xA9\":4}",
       "{\"e\":2,\"\xC3\xA9\":4,\"\xEF\xBF\xBD\":3}"},
  };
  for (const auto& c : cases) {
    auto read = parse(c.text);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().text;
    EXPECT_EQ(*ov::json::toString(*read), c.printed) << c.name;
  }
}

// Objects of random names made of pieces that print alike or apart: read and written, every
// object's names are distinct as the printed text reads back, and each holds the value of the
// last member, in arrival order, of those that print as its name.
TEST(JsonObject, NoPrintedObjectRepeatsAName) {
  const std::vector<std::string> pieces = {"a",    "\xFF",     "\xFE", "\xC3\xA9", "\xEF\xBF\xBD",
                                           "\xC3", "\xE2\x82", "\x80", "<"};
  std::mt19937 random(23);
  for (int round = 0; round < 300; ++round) {
    const std::size_t members = 1 + random() % 24;
    std::string text = "{";
    std::map<std::string, int> lastOfPrinted;  // printed name -> value of its last member
    for (std::size_t i = 0; i < members; ++i) {
      const std::string name = [&] {
        std::string made;
        for (std::size_t k = 1 + random() % 3; k > 0; --k) made += pieces[random() % pieces.size()];
        return made;
      }();
      std::string printed;
      ov::json::writeString(printed, name);
      const auto decoded = parse(printed);
      ASSERT_TRUE(decoded.has_value());
      lastOfPrinted[decoded->asString()] = static_cast<int>(i);
      if (i > 0) text += ",";
      text += quoted(name) + ":" + std::to_string(i);
    }
    text += "}";
    const auto read = parse(text);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    const auto reread = parse(*ov::json::toString(*read));
    ASSERT_TRUE(reread.has_value());
    ASSERT_EQ(reread->asObject().size(), read->asObject().size()) << "a name printed twice";
    std::map<std::string, int> got;
    for (const auto& [name, value] : reread->asObject()) {
      got[name] = static_cast<int>(value.asNumber());
    }
    EXPECT_EQ(got, lastOfPrinted) << text;
  }
}

// ---- the map interface ----

// One random sequence of every mutating call, applied to the object and to a std::map: after
// each step both must hold the same members in the same order, and each call must answer alike.
TEST(JsonObject, EveryMutationMatchesAStdMapStepByStep) {
  std::mt19937 random(11);
  Object o;
  Reference m;
  for (int step = 0; step < 4000; ++step) {
    const std::string name = numberedName(random, 60);
    const Value value = static_cast<int>(random() % 1000);
    const int op = static_cast<int>(random() % 9);
    SCOPED_TRACE("step " + std::to_string(step) + ", operation " + std::to_string(op));
    switch (op) {
      case 0:
        o[name] = value;
        m[name] = value;
        break;
      case 1: {
        const auto a = o.emplace(name, value);
        const auto b = m.emplace(name, value);
        EXPECT_EQ(a.second, b.second);
        EXPECT_EQ(a.first->first, b.first->first);
        EXPECT_EQ(a.first->second, b.first->second);
        break;
      }
      case 2: {
        const auto a = o.try_emplace(name, value);
        const auto b = m.try_emplace(name, value);
        EXPECT_EQ(a.second, b.second);
        EXPECT_EQ(a.first->first, b.first->first);
        EXPECT_EQ(a.first->second, b.first->second);
        break;
      }
      case 3: {
        const auto a = o.insert_or_assign(name, value);
        const auto b = m.insert_or_assign(name, value);
        EXPECT_EQ(a.second, b.second);
        EXPECT_EQ(a.first->first, b.first->first);
        EXPECT_EQ(a.first->second, b.first->second);
        break;
      }
      case 4: {
        const auto a = o.insert({name, value});
        const auto b = m.insert({name, value});
        EXPECT_EQ(a.second, b.second);
        // A hint, right or wrong, changes nothing but the cost.
        const std::string other = numberedName(random, 60);
        EXPECT_EQ(o.emplace_hint(o.end(), other, value)->first,
                  m.emplace_hint(m.end(), other, value)->first);
        break;
      }
      case 5:
        EXPECT_EQ(o.erase(name), m.erase(name));
        break;
      case 6: {
        // Erase through the iterator find gives; the iterator returned is the next member.
        const auto a = o.find(name);
        const auto b = m.find(name);
        ASSERT_EQ(a == o.end(), b == m.end());
        if (a == o.end()) break;
        const auto nextA = o.erase(a);
        const auto nextB = m.erase(b);
        ASSERT_EQ(nextA == o.end(), nextB == m.end());
        if (nextA != o.end()) {
          EXPECT_EQ(nextA->first, nextB->first);
        }
        break;
      }
      case 7:
        EXPECT_EQ(o.count(name), m.count(name));
        EXPECT_EQ(o.contains(name), m.count(name) == 1);
        break;
      case 8: {
        // Ranks by byte order, present or not.
        const auto a = o.lower_bound(name);
        const auto b = m.lower_bound(name);
        EXPECT_EQ(a - o.begin(), std::distance(m.begin(), b));
        EXPECT_EQ(o.upper_bound(name) - o.begin(), std::distance(m.begin(), m.upper_bound(name)));
        break;
      }
    }
    ASSERT_EQ(o.size(), m.size());
    ASSERT_EQ(o.empty(), m.empty());
    ASSERT_EQ(membersOf(o), membersOf(m));
  }
}

TEST(JsonObject, ConstructionFromAListSortsItAndKeepsTheFirstOfEachNameLikeAMap) {
  const Object o{{"b", 1}, {"a", 2}, {"b", 3}, {"\xFF", 4}, {"", 5}, {"a", 6}};
  const Reference m{{"b", 1}, {"a", 2}, {"b", 3}, {"\xFF", 4}, {"", 5}, {"a", 6}};
  EXPECT_EQ(membersOf(o), membersOf(m));
  // Large enough for the sorting path of large objects.
  std::vector<std::pair<std::string, Value>> list;
  for (int i = 40; i > 0; --i) list.emplace_back("k" + std::to_string(i % 25), i);
  const Object fromRange(list.begin(), list.end());
  const Reference mapFromRange(list.begin(), list.end());
  EXPECT_EQ(membersOf(fromRange), membersOf(mapFromRange));
}

// Built from a list or a range, names that print alike count as one, the first kept as for a
// repeated name; a range inserted into an object keeps the names the object has.
TEST(JsonObject, BuildingMergesNamesThatPrintAlikeLikeRepeatedNames) {
  const Object listed{{"a\xFF", 1}, {"b", 2}, {"a\xFE", 3}, {"a\xEF\xBF\xBD", 4}};
  EXPECT_EQ(*ov::json::toString(Value(listed)), R"({"a\ufffd":1,"b":2})");
  Object o{{"k\xFF", 1}, {"z", 2}};
  const std::vector<std::pair<std::string, Value>> range = {
      {"k\xFE", 3}, {"y", 4}, {"z\xC0", 5}, {"z\xC1", 6}};
  o.insert(range.begin(), range.end());
  EXPECT_EQ(*ov::json::toString(Value(o)), R"({"k\ufffd":1,"y":4,"z":2,"z\ufffd":5})");
}

// Many members at once, into an object that has some: merged in order, and as with a map,
// neither a name the object has nor a repeat within the range replaces anything.
TEST(JsonObject, InsertingARangeMergesItLikeAMapWould) {
  std::mt19937 random(5);
  for (const std::size_t existing : {0, 3, 200}) {
    for (const std::size_t added : {1, 10, 17, 500}) {
      Object o;
      Reference m;
      for (std::size_t i = 0; i < existing; ++i) {
        const std::string name = numberedName(random, 400);
        o[name] = static_cast<int>(i);
        m[name] = static_cast<int>(i);
      }
      std::vector<std::pair<std::string, Value>> range;
      for (std::size_t i = 0; i < added; ++i) {
        range.emplace_back(numberedName(random, 400), static_cast<int>(1000 + i));
      }
      o.insert(range.begin(), range.end());
      m.insert(range.begin(), range.end());
      EXPECT_EQ(membersOf(o), membersOf(m)) << existing << " members, " << added << " added";
    }
  }
}

TEST(JsonObject, LookupsAndEquality) {
  Object o{{"a", 1}, {"b", Array{true}}};
  EXPECT_EQ(o.find("b")->second, Value(Array{true}));
  EXPECT_EQ(o.find("c"), o.end());
  EXPECT_EQ(o.at("a"), Value(1));
  EXPECT_THROW(o.at("c"), std::out_of_range);
  EXPECT_EQ(std::as_const(o).find(std::string_view("a"))->second, Value(1));

  // Equal when the same names hold equal values, however each was built.
  Object built;
  built["b"] = Array{true};
  built.emplace("a", 1);
  EXPECT_TRUE(o == built);
  EXPECT_TRUE(Value(o) == Value(built));
  built["a"] = 2;
  EXPECT_FALSE(o == built);
  built["a"] = 1;
  built["c"] = nullptr;
  EXPECT_FALSE(o == built);
  built.erase("c");
  built.erase("b");
  built["B"] = Array{true};
  EXPECT_FALSE(Value(o) == Value(built));
}

// A large object read from outside (members in reverse order) and then changed: look-ups find
// every member, a copy is equal, and the writer puts every member out in name order.
TEST(JsonObject, ALargeObjectStaysInOrderThroughReadingCopyingAndChanging) {
  constexpr int kMembers = 100000;
  std::string text = "{";
  for (int i = kMembers - 1; i >= 0; --i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i > 0 ? "," : "}");
  }
  auto read = parse(text);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  Object& o = read->asObject();
  ASSERT_EQ(o.size(), static_cast<std::size_t>(kMembers));
  EXPECT_TRUE(std::is_sorted(o.begin(), o.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  for (int i = 0; i < kMembers; i += 997) {
    const auto it = o.find("k" + std::to_string(i));
    ASSERT_NE(it, o.end()) << i;
    EXPECT_EQ(it->second, Value(i));
  }

  const Value copy = *read;
  EXPECT_EQ(copy, *read);
  // Each change moves the members behind it, so only a few are made here; the step-by-step
  // comparison with std::map covers the rest.
  for (const char* name : {"k0", "k50000", "k99999"}) EXPECT_EQ(o.erase(name), 1u);
  o["k0"] = "back";
  o["a"] = "first";
  o["z"] = "last";
  EXPECT_EQ(o.size(), static_cast<std::size_t>(kMembers));
  EXPECT_FALSE(copy == *read);

  const std::string written = *ov::json::toString(*read);
  const std::string head = R"({"a":"first","k0":"back","k1":1,"k10":10,)";
  const std::string tail = R"("k99997":99997,"k99998":99998,"z":"last"})";
  EXPECT_EQ(written.substr(0, head.size()), head);
  EXPECT_EQ(written.substr(written.size() - tail.size()), tail);
  auto reread = parse(written);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, *read);
}

}  // namespace
