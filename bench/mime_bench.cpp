// Taking apart a Calendar batch answer of 5 000 parts (about 10 MB) as the batch read does: every
// part's headers and content, in order. The embedded events are pretty-printed JSON, as Google
// sends them, so the delimiter search meets a line break every few dozen bytes. Beside it, the
// base64 line encoding of a 20 MiB attachment.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "platform/mime/message_parts.h"
#include "platform/mime/multipart_reader.h"

namespace {

constexpr int kParts = 5000;
constexpr std::size_t kPartBytes = 2000;  // 5 000 parts of about 2 kB: about 10 MB
constexpr std::string_view kBoundary = "batch_XjS9s3Lh7Kc_AAM2vqXH0mE";

std::string embeddedEvent(int index, std::mt19937& random) {
  std::string json = "{\n \"kind\": \"calendar#event\",\n \"etag\": \"\\\"33" +
                     std::to_string(random()) + "\\\"\",\n \"id\": \"evt" + std::to_string(index) +
                     "\",\n \"status\": \"confirmed\",\n \"summary\": \"Weekly sync\",\n" +
                     " \"description\": \"";
  while (json.size() < kPartBytes - 400) {
    json += "Agenda item " + std::to_string(random() % 1000) + " -- see the notes\\n";
  }
  json +=
      "\",\n \"start\": {\n  \"dateTime\": \"2024-06-11T09:30:00+02:00\",\n  \"timeZone\": "
      "\"Europe/Zurich\"\n },\n \"end\": {\n  \"dateTime\": \"2024-06-11T10:30:00+02:00\"\n "
      "},\n \"attendees\": [\n  {\n   \"email\": \"ann@example.com\",\n   \"responseStatus\": "
      "\"accepted\"\n  }\n ]\n}\n";
  return json;
}

const std::string& answer() {
  static const std::string text = [] {
    std::mt19937 random(20240611);
    std::string body;
    for (int i = 0; i < kParts; ++i) {
      body += "--";
      body += kBoundary;
      body += "\r\nContent-Type: application/http\r\nContent-ID: <response-" +
              std::to_string(i + 1) +
              ">\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
              "Vary: Origin\r\nVary: X-Origin\r\nVary: Referer\r\n\r\n" +
              embeddedEvent(i, random) + "\r\n";
    }
    body += "--";
    body += kBoundary;
    body += "--\r\n";
    return body;
  }();
  return text;
}

void BM_MultipartReadBatchAnswer(benchmark::State& state) {
  const std::string& body = answer();
  ov::mime::Part part;
  for (auto _ : state) {
    ov::mime::MultipartReader reader(body, kBoundary);
    std::size_t bytes = 0;
    for (;;) {
      auto more = reader.nextPart(part);
      if (!more) state.SkipWithError(more.error().text.c_str());
      if (!more || !*more) break;
      auto content = reader.content();
      if (!content) state.SkipWithError(content.error().text.c_str());
      if (!content) break;
      bytes += content->size();
    }
    if (reader.partsRead() != kParts) state.SkipWithError("wrong part count");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_MultipartReadBatchAnswer)->Unit(benchmark::kMillisecond);

const std::string& attachment() {
  static const std::string data = [] {
    std::mt19937 random(7);
    std::string bytes(20 * 1024 * 1024, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
  }();
  return data;
}

// The whole attachment in one text, its room reserved from the known length.
void BM_Base64LinesWhole(benchmark::State& state) {
  const std::string& data = attachment();
  for (auto _ : state) {
    std::string out = ov::mime::base64Lines(data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Base64LinesWhole)->Unit(benchmark::kMillisecond);

// Streamed through a 64 KiB buffer that is emptied after every piece, as a sender would.
void BM_Base64LinesStreamed(benchmark::State& state) {
  const std::string& data = attachment();
  constexpr std::size_t kPiece = 48 * 1024;
  std::string out;
  for (auto _ : state) {
    ov::mime::Base64LineEncoder encoder;
    std::size_t total = 0;
    for (std::size_t i = 0; i < data.size(); i += kPiece) {
      out.clear();
      encoder.append(std::string_view(data).substr(i, kPiece), out);
      total += out.size();
    }
    out.clear();
    encoder.finish(out);
    total += out.size();
    if (total != ov::mime::base64LinesLength(data.size())) state.SkipWithError("wrong length");
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Base64LinesStreamed)->Unit(benchmark::kMillisecond);

}  // namespace
