// Reader and writer throughput on a document shaped like a batch answer of calendar events:
// short and long strings (with quotation marks, line breaks, HTML characters and non-ASCII),
// whole and fractional numbers, nested objects and lists, about 5 MB compact.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace {

using ov::json::Array;
using ov::json::Object;
using ov::json::Value;

constexpr std::size_t kTargetBytes = 5 * 1024 * 1024;

const char* const kWords[] = {
    "weekly",  "sync",         "planning", "review", "Zürich", "café",   "naïve",
    "booking", "room",         "日本語",   "résumé", "Ωmega",  "budget", "<draft>",
    "Q&A",     "\"kick-off\"", "team",     "straße", "😀",      "notes",  "demo",
};

class EventMaker {
 public:
  Value event(int index) {
    Object e;
    e["id"] = "evt" + std::to_string(100000 + index) + "x" + std::to_string(random_() % 9973);
    e["kind"] = "calendar#event";
    e["status"] = index % 7 == 0 ? "tentative" : "confirmed";
    e["summary"] = words(3 + random_() % 5);
    e["description"] = words(20 + random_() % 40) + "\nAgenda:\n\t1. " + words(6) + "\n\t2. " +
                       words(6) + "\r\nBring the \"latest\" figures <b>before</b> 10:00 & coffee.";
    e["location"] = Object{{"displayName", "Room " + std::to_string(random_() % 500)},
                           {"address", Object{{"street", "Hauptstraße " + std::to_string(index)},
                                              {"city", "Zürich"},
                                              {"postalCode", "8001"},
                                              {"geo", Array{47.3769 + fraction(), 8.5417}}}}};
    e["start"] = when(index, 9);
    e["end"] = when(index, 10);
    Array attendees;
    const int count = 2 + static_cast<int>(random_() % 6);
    for (int i = 0; i < count; ++i) {
      attendees.push_back(
          Object{{"email", "person" + std::to_string(random_() % 10000) + "@example.com"},
                 {"displayName", words(2)},
                 {"responseStatus", i % 3 == 0 ? "accepted" : "needsAction"},
                 {"optional", i % 4 == 3},
                 {"additionalGuests", static_cast<int>(random_() % 3)}});
    }
    e["attendees"] = std::move(attendees);
    e["reminders"] = Object{{"useDefault", false},
                            {"overrides", Array{Object{{"method", "popup"}, {"minutes", 10}},
                                                Object{{"method", "email"}, {"minutes", 1440}}}}};
    e["recurrence"] = Array{"RRULE:FREQ=WEEKLY;COUNT=" + std::to_string(index % 20 + 1)};
    e["sequence"] = static_cast<int>(random_() % 40);
    e["priority"] = fraction();
    e["cost"] = static_cast<double>(random_() % 10000000) / 100.0;
    e["created"] = 1.7e12 + static_cast<double>(random_() % 100000000);
    e["colorId"] = nullptr;
    e["transparency"] = index % 2 == 0;
    return e;
  }

 private:
  std::string words(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += kWords[random_() % std::size(kWords)];
    }
    return s;
  }
  double fraction() { return static_cast<double>(random_() % 1000000) / 1e6; }
  Value when(int index, int hour) {
    const int day = 1 + index % 28;
    return Object{{"dateTime", "2024-06-" + std::string(day < 10 ? "0" : "") + std::to_string(day) +
                                   "T" + std::to_string(hour) + ":30:00+02:00"},
                  {"timeZone", "Europe/Zurich"}};
  }

  std::mt19937 random_{20240611};
};

struct Corpus {
  std::string text;
  // The first events each as a text of its own, the size of one service answer (about 1.5 KB).
  std::vector<std::string> small;
  // The text read back: the writer's large inputs are answers read from a service, laid out in
  // memory as the reader allocates them (a value assembled in code, scattered among the
  // temporaries of its making, writes markedly slower for the cache misses alone).
  Value document;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus made;
    EventMaker maker;
    Object items;
    Array events;
    std::size_t approx = 0;
    for (int i = 0; approx < kTargetBytes; ++i) {
      Value e = maker.event(i);
      std::string text = *ov::json::toString(e);
      approx += text.size() + 1;
      if (made.small.size() < 1000) made.small.push_back(std::move(text));
      events.push_back(std::move(e));
    }
    made.text =
        *ov::json::toString(Object{{"kind", "calendar#events"}, {"items", std::move(events)}});
    made.document = *ov::json::parse(made.text);
    return made;
  }();
  return c;
}

// The writer proper, appending to a buffer that already has room.
void BM_JsonWrite(benchmark::State& state) {
  const Corpus& c = corpus();
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (auto ok = ov::json::write(out, c.document); !ok)
      state.SkipWithError(ok.error().text.c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(c.text.size()));
  state.counters["doc_bytes"] = static_cast<double>(c.text.size());
}
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond);

// With a fresh text each time: its growth and the kernel's page faults for new memory come on
// top, and vary with the allocator's state.
void BM_JsonToString(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto text = ov::json::toString(c.document);
    if (!text) state.SkipWithError(text.error().text.c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(c.text.size()));
}
BENCHMARK(BM_JsonToString)->Unit(benchmark::kMillisecond);

// What one read value holds on the heap, per byte of its text.
double heldPerTextByte(const std::string& text) {
  const auto before = mallinfo2().uordblks;
  auto value = ov::json::parse(text);
  const auto after = mallinfo2().uordblks;
  return static_cast<double>(after - before) / static_cast<double>(text.size());
}

// Reading includes tearing the value down again, as every real read does. held_per_text_byte is
// what the decoded value holds on the heap against the size of its text.
void BM_JsonRead(benchmark::State& state) {
  const Corpus& c = corpus();
  state.counters["held_per_text_byte"] = heldPerTextByte(c.text);
  for (auto _ : state) {
    auto value = ov::json::parse(c.text);
    if (!value) state.SkipWithError(value.error().text.c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(c.text.size()));
}
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMillisecond);

// Many small texts read one by one, as the answers of a batch are, and all kept:
// held_per_text_byte shows what a small value costs against its text.
void BM_JsonReadSmall(benchmark::State& state) {
  const Corpus& c = corpus();
  std::size_t bytes = 0;
  for (const auto& text : c.small) bytes += text.size();
  std::vector<Value> values;
  values.reserve(c.small.size());
  const auto before = mallinfo2().uordblks;
  for (const auto& text : c.small) values.push_back(*ov::json::parse(text));
  state.counters["held_per_text_byte"] =
      static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(bytes);
  values.clear();
  for (auto _ : state) {
    for (const auto& text : c.small) {
      auto value = ov::json::parse(text);
      if (!value) state.SkipWithError(value.error().text.c_str());
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JsonReadSmall)->Unit(benchmark::kMillisecond);

// The same without the teardown, which is mostly the allocator's work: freeing the large list
// of events makes glibc consolidate every small block freed before it.
void BM_JsonReadWithoutTeardown(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto value = ov::json::parse(c.text);
    if (!value) state.SkipWithError(value.error().text.c_str());
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    value = Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(c.text.size()));
}
BENCHMARK(BM_JsonReadWithoutTeardown)->Unit(benchmark::kMillisecond);

}  // namespace
