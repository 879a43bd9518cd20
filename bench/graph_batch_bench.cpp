// The Graph batch read on our side, at 5 000 events in one batch (Graph itself takes 20 at most,
// and the command sends 20 to a batch; the larger size shows the cost per event): writing the
// request body, and taking the answer apart into the printed record. The whole-document read of the
// same answer is timed as well, as the floor the decoding is measured against.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "graph_batch_data.h"
#include "platform/json/reader.h"
#include "services/msgraph/batch.h"
#include "services/records.h"

namespace {

constexpr std::size_t kCount = 5000;

const std::vector<std::string>& ids() {
  static const std::vector<std::string> list = ov::bench::graphEventIDs(kCount);
  return list;
}

const std::string& answer() {
  static const std::string text = ov::bench::graphBatchAnswer(ids());
  return text;
}

// The "eventIDs" value as the data carries it.
ov::json::Array eventIDsValue() {
  ov::json::Array array;
  for (const auto& id : ids()) array.emplace_back(id);
  return array;
}

void BM_WriteBatchRequest(benchmark::State& state) {
  const ov::json::Array given = eventIDsValue();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto list = ov::services::batchEventIDList(given);
    auto body = ov::services::writeBatchRequestBody("ann@example.com", list);
    if (!body) {
      state.SkipWithError("the body was not written");
      break;
    }
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteBatchRequest)->Unit(benchmark::kMillisecond);

void BM_DecodeAndMatchAnswer(benchmark::State& state) {
  const std::vector<std::string_view> list(ids().begin(), ids().end());
  for (auto _ : state) {
    auto decoded = ov::services::decodeBatchResponse(answer());
    if (!decoded) {
      state.SkipWithError("the answer did not decode");
      break;
    }
    auto record = ov::services::matchBatchResponses(list, std::move(*decoded));
    if (!record.Success || record.Answer.size() != kCount) {
      state.SkipWithError("the answer did not match");
      break;
    }
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(answer().size()));
  state.counters["answer_bytes"] = static_cast<double>(answer().size());
}
BENCHMARK(BM_DecodeAndMatchAnswer)->Unit(benchmark::kMillisecond);

// The printed line of the matched record.
void BM_PrintRecord(benchmark::State& state) {
  const std::vector<std::string_view> list(ids().begin(), ids().end());
  auto decoded = ov::services::decodeBatchResponse(answer());
  const ov::services::ResultRecord record =
      ov::services::matchBatchResponses(list, std::move(*decoded));
  for (auto _ : state) {
    std::string line;
    if (!ov::services::encodeRecord(line, record)) {
      state.SkipWithError("the record was not written");
      break;
    }
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_PrintRecord)->Unit(benchmark::kMillisecond);

void BM_ReadAnswerOnce(benchmark::State& state) {
  for (auto _ : state) {
    auto value = ov::json::parse(answer());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(answer().size()));
}
BENCHMARK(BM_ReadAnswerOnce)->Unit(benchmark::kMillisecond);

}  // namespace
