// The Graph "to" text parsed into recipients, at sizes far beyond any real message: the time
// must grow with the length of the text and nothing else.
#include <benchmark/benchmark.h>

#include <string>

#include "services/msgraph/recipients.h"

namespace {

constexpr int kCount = 100000;

// A mix of the forms people type: bare, named, quoted names with commas, encoded words,
// comments, semicolons and commas as separators.
std::string manyAddresses(bool commaInNames) {
  std::string to;
  for (int i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
        to += "user" + n + "@example.com";
        break;
      case 1:
        to += "Ann Lee " + n + " <ann" + n + "@example.org>";
        break;
      case 2:
        to += (commaInNames ? "\"Lee, Ann " : "\"Lee Ann ") + n + "\" <lee" + n + "@example.net>";
        break;
      case 3:
        to += "=?UTF-8?Q?J=C3=BCrgen_" + n + "?= <j" + n + "@example.de>";
        break;
      default:
        to += "bob" + n + "@example.com (Sales)";
        break;
    }
    to += i % 2 == 0 ? ", " : "; ";
  }
  return to;
}

void run(benchmark::State& state, const std::string& to, std::size_t expected) {
  for (auto _ : state) {
    auto recipients = ov::services::parseMSGraphRecipients(to);
    if (!recipients || recipients->size() != expected) {
      state.SkipWithError("unexpected result");
      break;
    }
    benchmark::DoNotOptimize(recipients);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(to.size()));
}

void BM_HundredThousandAddresses(benchmark::State& state) {
  static const std::string to = manyAddresses(true);
  run(state, to, kCount);
}
BENCHMARK(BM_HundredThousandAddresses)->Unit(benchmark::kMillisecond);

// A list with one empty placeholder at the end: the whole-list parse fails at the very end and
// every entry is parsed again on its own (so no quoted name may hold a comma here).
void BM_HundredThousandAddressesByEntry(benchmark::State& state) {
  static const std::string to = manyAddresses(false) + "<>";
  run(state, to, kCount);
}
BENCHMARK(BM_HundredThousandAddressesByEntry)->Unit(benchmark::kMillisecond);

void BM_HundredThousandNestedComments(benchmark::State& state) {
  static const std::string to =
      "Ann " + std::string(kCount, '(') + std::string(kCount, ')') + " <ann@example.org>";
  run(state, to, 1);
}
BENCHMARK(BM_HundredThousandNestedComments)->Unit(benchmark::kMillisecond);

}  // namespace
