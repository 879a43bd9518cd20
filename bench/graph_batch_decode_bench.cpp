// Taking Graph's $batch answer apart, on its own and together with matching it to the request
// list: an answer of about 9.8 MB (5 000 events of about 1.3 KB, each with its sub-response around
// it) and one of 100 000 events. A batch the command sends carries at most 20 requests, but the
// answer is outside input, and its size is up to Graph: the decoding must stay one pass with memory
// near the answer's size whatever comes. Throughput is the answer's bytes per second; heap_MB is
// what the decoded answer holds on the heap afterwards (the event bodies as values), against
// answer_MB, the text.
//   build/bench/bench/graph_batch_decode_bench
// Peak memory of one decoding of the large answer, as a whole process (KiB):
//   /usr/bin/time -f %M build/bench/bench/graph_batch_decode_bench
//     --benchmark_filter=BM_DecodeAnswer/100000 --benchmark_min_time=0.01
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "graph_batch_data.h"
#include "services/msgraph/batch.h"

namespace {

struct Batch {
  std::vector<std::string> ids;
  std::vector<std::string_view> list;
  std::string answer;
};

const Batch& batchOf(std::size_t count) {
  static std::map<std::size_t, Batch> made;
  auto [at, added] = made.try_emplace(count);
  if (added) {
    at->second.ids = ov::bench::graphEventIDs(count);
    at->second.list.assign(at->second.ids.begin(), at->second.ids.end());
    at->second.answer = ov::bench::graphBatchAnswer(at->second.ids);
  }
  return at->second;
}

double heapInUse() {
  return static_cast<double>(mallinfo2().uordblks);
}

void report(benchmark::State& state, const Batch& batch, double heldBytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(batch.answer.size()));
  state.counters["answer_MB"] = static_cast<double>(batch.answer.size()) / 1e6;
  state.counters["heap_MB"] = heldBytes / 1e6;
}

void BM_DecodeAnswer(benchmark::State& state) {
  const Batch& batch = batchOf(static_cast<std::size_t>(state.range(0)));
  double held = 0;
  for (auto _ : state) {
    const double before = heapInUse();
    auto decoded = ov::services::decodeBatchResponse(batch.answer);
    held = heapInUse() - before;
    if (!decoded || decoded->responses.size() != batch.ids.size()) {
      state.SkipWithError("the answer did not decode");
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  report(state, batch, held);
}
BENCHMARK(BM_DecodeAnswer)->Arg(5000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DecodeAndMatchAnswer(benchmark::State& state) {
  const Batch& batch = batchOf(static_cast<std::size_t>(state.range(0)));
  double held = 0;
  for (auto _ : state) {
    const double before = heapInUse();
    auto decoded = ov::services::decodeBatchResponse(batch.answer);
    if (!decoded) {
      state.SkipWithError("the answer did not decode");
      break;
    }
    auto record = ov::services::matchBatchResponses(batch.list, std::move(*decoded));
    held = heapInUse() - before;
    if (!record.Success || record.Answer.size() != batch.ids.size()) {
      state.SkipWithError("the answer did not match");
      break;
    }
    benchmark::DoNotOptimize(record);
  }
  report(state, batch, held);
}
BENCHMARK(BM_DecodeAndMatchAnswer)->Arg(5000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
