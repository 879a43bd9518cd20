// The Calendar batch read without the network: writing the batch body for 5 000 and 10 000 ids,
// and reading an answer of as many parts (about 2 kB of pretty-printed event each, as Google
// sends them: about 11 MB for 5 000) into the record, at 1 000 to 20 000 parts. Both should grow
// linearly (the read steps up once, between 1 000 and 2 500 parts, where its data outgrows the
// processor's caches). Besides the times, each run reports the heap the read record holds and
// the process's peak resident size; run one size per process (--benchmark_filter=.../5000$) for
// a peak that belongs to that size alone.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "services/gcalendar/batch.h"

namespace {

using ov::services::BatchGetEventResult;
using ov::services::EmbeddedRequests;

constexpr std::size_t kPartBytes = 2000;
constexpr std::string_view kAnswerBoundary = "batch_XjS9s3Lh7Kc_AAM2vqXH0mE";

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux reports KiB
}

// Ids shaped like Google's: 26 characters of base32hex.
std::vector<std::string> eventIds(std::size_t n) {
  std::mt19937 random(20240611);
  constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::vector<std::string> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string id;
    for (int c = 0; c < 26; ++c) id.push_back(kAlphabet[random() % 32]);
    ids.push_back(std::move(id));
  }
  return ids;
}

std::string embeddedEvent(const std::string& id, std::mt19937& random) {
  std::string json = "{\n \"kind\": \"calendar#event\",\n \"etag\": \"\\\"33" +
                     std::to_string(random()) + "\\\"\",\n \"id\": \"" + id +
                     "\",\n \"status\": \"confirmed\",\n \"htmlLink\": "
                     "\"https://www.google.com/calendar/event?eid=" +
                     id +
                     "\",\n \"created\": \"2024-05-01T08:00:00.000Z\",\n \"updated\": "
                     "\"2024-05-02T08:00:00.000Z\",\n \"summary\": \"Weekly sync\",\n"
                     " \"description\": \"";
  while (json.size() < kPartBytes - 500) {
    json += "Agenda item " + std::to_string(random() % 1000) + " -- see the notes\\n";
  }
  json +=
      "\",\n \"creator\": {\n  \"email\": \"room1@example.com\",\n  \"self\": true\n },\n"
      " \"start\": {\n  \"dateTime\": \"2024-06-11T09:30:00+02:00\",\n  \"timeZone\": "
      "\"Europe/Zurich\"\n },\n \"end\": {\n  \"dateTime\": \"2024-06-11T10:30:00+02:00\",\n"
      "  \"timeZone\": \"Europe/Zurich\"\n },\n \"iCalUID\": \"" +
      id +
      "@google.com\",\n \"sequence\": 2,\n \"attendees\": [\n  {\n   \"email\": "
      "\"ann@example.com\",\n   \"responseStatus\": \"accepted\"\n  },\n  {\n   \"email\": "
      "\"bob@example.com\",\n   \"responseStatus\": \"needsAction\"\n  }\n ],\n \"reminders\": "
      "{\n  \"useDefault\": true\n },\n \"eventType\": \"default\"\n}\n";
  return json;
}

std::string answer(const std::vector<std::string>& ids) {
  std::mt19937 random(7);
  std::string body;
  body.reserve(ids.size() * (kPartBytes + 400));  // no doubling peak before the reading starts
  for (std::size_t i = 0; i < ids.size(); ++i) {
    body += "--";
    body += kAnswerBoundary;
    body += "\r\nContent-Type: application/http\r\nContent-ID: <response-" + std::to_string(i + 1) +
            ">\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
            "Vary: Origin\r\nVary: X-Origin\r\nVary: Referer\r\n\r\n" +
            embeddedEvent(ids[i], random) + "\r\n";
  }
  body += "--";
  body += kAnswerBoundary;
  body += "--\r\n";
  return body;
}

void BM_WriteBatchRequest(benchmark::State& state) {
  const auto ids = eventIds(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const EmbeddedRequests requests = ov::services::embedRequests("team@example.com", ids);
    auto request = ov::services::batchRequest(
        "https://www.googleapis.com", "batch_1718090000123456789_4611686018427387903", requests);
    if (!request) state.SkipWithError("request not built");
    if (!request) break;
    bytes = request->body.size();
    benchmark::DoNotOptimize(request->body.data());
  }
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_WriteBatchRequest)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ReadBatchAnswer(benchmark::State& state) {
  const auto ids = eventIds(static_cast<std::size_t>(state.range(0)));
  const EmbeddedRequests requests = ov::services::embedRequests("team@example.com", ids);
  const std::string body = answer(ids);
  const std::string contentType = "multipart/mixed; boundary=" + std::string(kAnswerBoundary);
  // The heap the record holds once read (the events as values, the map of ids), apart from time.
  double recordHeap = 0;
  {
    const std::size_t before = mallinfo2().uordblks;
    const auto record = ov::services::readBatchAnswer(200, contentType, body, requests);
    recordHeap = static_cast<double>(mallinfo2().uordblks - before) / (1024.0 * 1024.0);
  }
  for (auto _ : state) {
    auto record = ov::services::readBatchAnswer(200, contentType, body, requests);
    const auto* read = std::get_if<BatchGetEventResult>(&record);
    if (read == nullptr || !read->Success || read->Answer.size() != ids.size()) {
      state.SkipWithError("the answer was not read whole");
      break;
    }
    benchmark::DoNotOptimize(read->Answer);
  }
  state.counters["answer_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["record_heap_MiB"] = recordHeap;
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_ReadBatchAnswer)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
