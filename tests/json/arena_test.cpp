// The containers the reader makes draw their memory from one arena per parser. These tests hold
// the arena to what the plain heap gave before: a value outlives its text and its parser, may be
// changed and grown afterwards, its copies stand on their own, and a cursor that reuses the room
// of values already gone never reuses the room of one still kept.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace ov::json {
namespace {

// The reader uses its arena on large texts only: white space after the value makes a small
// document large enough.
std::string large(std::string text) {
  return text + std::string(std::size_t{1} << 20, ' ');
}

const std::string kDocument =
    R"({"items":[{"id":"evt-1","tags":["a","b"],"at":{"dateTime":"2024-06-01T09:30:00+02:00"}},)"
    R"({"id":"evt-2","tags":[],"at":{}},{"id":"evt-3","n":[1,2,[3,[4,{"x":null}]]]}],)"
    R"("kind":"calendar#events","nested":{"a":{"b":{"c":[true,false]}}}})";

std::string print(const Value& v) {
  auto text = toString(v);
  EXPECT_TRUE(text) << text.error().text;
  return text ? *text : std::string();
}

// The reader's value printed, with the text it came from and the parser gone.
Value readThenDropText(std::string_view source) {
  std::string text = large(std::string(source));
  auto value = parse(text);
  EXPECT_TRUE(value) << value.error().text;
  text.assign(text.size(), 'x');  // what a value still pointing into its text would read
  return value ? std::move(*value) : Value();
}

TEST(JsonArena, ValuesOutliveTheirTextAndParserAndStayChangeable) {
  const std::string expected = print(*parse(kDocument));
  Value document = readThenDropText(kDocument);
  EXPECT_EQ(print(document), expected);

  // A part moved out keeps working after the rest of the document is gone.
  Value items = std::move(document.asObject().at("items"));
  document = Value();
  ASSERT_TRUE(items.isArray());
  EXPECT_EQ(print(items), print(*parse(kDocument)->find("items")));

  // Growing and changing read containers: arrays, objects, nested ones, far beyond their size.
  Array& list = items.asArray();
  for (int i = 0; i < 1000; ++i) list.push_back(Value(i));
  Object& first = list[0].asObject();
  for (int i = 0; i < 200; ++i) first["m" + std::to_string(i)] = Value(std::to_string(i));
  first.erase("id");
  first.at("tags").asArray().insert(first.at("tags").asArray().begin(), Value("z"));
  EXPECT_EQ(list.size(), 1003u);
  EXPECT_EQ(list[1002].asNumber(), 999);
  EXPECT_EQ(first.size(), 202u);
  EXPECT_FALSE(first.contains("id"));
  EXPECT_EQ(print(first.at("tags")), R"(["z","a","b"])");
  EXPECT_EQ(first.at("m199").asString(), "199");
}

TEST(JsonArena, CopiesAndAssignmentsStandOnTheirOwn) {
  Value original = readThenDropText(kDocument);
  const std::string before = print(original);

  Value copy = original;
  Object objectCopy = original.asObject();
  Array arrayCopy = original.find("items")->asArray();
  // A copy does not hold the document's memory; a moved container does.
  EXPECT_EQ(arrayCopy.get_allocator().arena(), nullptr);
  EXPECT_EQ(copy.find("items")->asArray().get_allocator().arena(), nullptr);
  EXPECT_NE(original.find("items")->asArray().get_allocator().arena(), nullptr);

  // Assigning one way and the other between heap and arena containers, then dropping the source.
  Value target = readThenDropText(R"({"items":[1,2,3],"other":{"k":"v"}})");
  target.asObject().at("items") = original.find("items")->asArray();            // copy into arena
  target.asObject().at("other") = std::move(original.asObject().at("nested"));  // arena to arena
  original = Value();
  Array heap{Value(1), Value("two")};
  heap = target.find("items")->asArray();  // arena into heap
  std::swap(heap, target.asObject().at("items").asArray());

  EXPECT_EQ(print(copy), before);
  EXPECT_EQ(print(Value(objectCopy)), before);
  EXPECT_EQ(print(Value(arrayCopy)), print(*copy.find("items")));
  EXPECT_EQ(print(Value(heap)), print(*copy.find("items")));
  EXPECT_EQ(print(target), "{\"items\":" + print(*copy.find("items")) +
                               ",\"other\":" + print(*copy.find("nested")) + "}");
}

TEST(JsonArena, ACursorNeverReusesTheRoomOfAValueStillKept) {
  // Values read one after another, some kept and some dropped at once: a dropped one's room may
  // serve the next, a kept one's must not.
  std::string text = "[";
  for (int i = 0; i < 300; ++i) {
    if (i) text += ',';
    text +=
        R"({"i":)" + std::to_string(i) + R"(,"list":[)" + std::to_string(i) + R"(,"s",{"d":[]}]})";
  }
  text += "]";
  text = large(text);
  Cursor cursor(text);
  ASSERT_TRUE(cursor.enter());
  std::vector<std::pair<int, Value>> kept;
  for (int i = 0; i < 300; ++i) {
    auto more = cursor.nextElement();
    ASSERT_TRUE(more && *more);
    auto value = cursor.read();
    ASSERT_TRUE(value) << value.error().text;
    ASSERT_EQ(value->find("i")->asNumber(), i);
    if (i % 7 == 0) kept.emplace_back(i, std::move(*value));
  }
  ASSERT_TRUE(cursor.finish());
  for (const auto& [i, v] : kept) {
    EXPECT_EQ(print(v), R"({"i":)" + std::to_string(i) + R"(,"list":[)" + std::to_string(i) +
                            R"(,"s",{"d":[]}]})");
  }
}

TEST(JsonArena, PartsOfOneDocumentGrowOnSeveralThreadsAtOnce) {
  Value document = readThenDropText(R"({"a":[0],"b":[0],"c":{"k":0},"d":{"k":0}})");
  Object& o = document.asObject();
  auto grow = [](Array& list) {
    for (int i = 1; i < 5000; ++i) list.push_back(Value(i));
  };
  auto add = [](Object& object) {
    for (int i = 0; i < 500; ++i) object["n" + std::to_string(i)] = Value(i);
  };
  std::thread t1(grow, std::ref(o.at("a").asArray()));
  std::thread t2(grow, std::ref(o.at("b").asArray()));
  std::thread t3(add, std::ref(o.at("c").asObject()));
  add(o.at("d").asObject());
  t1.join();
  t2.join();
  t3.join();
  for (const char* name : {"a", "b"}) {
    const Array& list = o.at(name).asArray();
    ASSERT_EQ(list.size(), 5000u);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(list[static_cast<std::size_t>(i)].asNumber(), i);
  }
  for (const char* name : {"c", "d"}) {
    const Object& object = o.at(name).asObject();
    ASSERT_EQ(object.size(), 501u);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(object.at("n" + std::to_string(i)).asNumber(), i);
  }
}

}  // namespace
}  // namespace ov::json
