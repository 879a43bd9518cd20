// The worker's protocol: one answer per line, in order, each written before the next line is
// waited for, the same bytes a single run prints, long lines refused without being held, and
// the ways a worker ends.
#include "cli/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli/run.h"

namespace {

using ov::cli::StreamIo;
using ov::services::RunContext;

// A scripted input, handed out one piece per read, and everything the worker wrote, each answer
// with the number of reads made before it was written.
struct Script {
  std::vector<std::string> pieces;
  std::size_t next = 0;
  std::size_t offset = 0;  // into a piece larger than the reader's buffer
  std::size_t reads = 0;
  std::vector<std::string> answers;
  std::vector<std::size_t> readsBeforeAnswer;
  bool outputGone = false;
  std::size_t stopAfterAnswers = SIZE_MAX;
  bool stopAtEnd = false;  // the input ends because a stop was asked for
  bool stopped = false;

  StreamIo io(std::size_t maxLineBytes = ov::cli::kMaxPayloadBytes) {
    StreamIo io;
    io.read = [this](char* buffer, std::size_t capacity) -> std::size_t {
      ++reads;
      if (next == pieces.size()) {
        stopped = stopAtEnd;
        return 0;
      }
      const std::string& piece = pieces[next];
      const std::size_t n = std::min(capacity, piece.size() - offset);
      std::memcpy(buffer, piece.data() + offset, n);
      offset += n;
      if (offset == piece.size()) {
        ++next;
        offset = 0;
      }
      return n;
    };
    io.write = [this](std::string_view bytes) {
      if (outputGone) return false;
      answers.emplace_back(bytes);
      readsBeforeAnswer.push_back(reads);
      return true;
    };
    io.stopRequested = [this] { return stopped || answers.size() >= stopAfterAnswers; };
    io.maxLineBytes = maxLineBytes;
    return io;
  }

  void serve(std::size_t maxLineBytes = ov::cli::kMaxPayloadBytes) {
    ov::cli::serveStream(io(maxLineBytes), RunContext{});
  }
};

// What a single run prints for `payload` given as its argument.
std::string single(const std::string& payload) {
  return ov::cli::run({payload}, RunContext{});
}

TEST(Stream, EachLineIsAnsweredInOrderBeforeTheNextIsRead) {
  Script script;
  script.pieces = {"null\n", "{\"service\":\"x\"}\n", "{\"service\":\"gmail\",\"action\":\"m\"}\n"};
  script.serve();
  EXPECT_EQ(script.answers, (std::vector<std::string>{"Unknown service: \n", "Unknown service: x\n",
                                                      "Unknown action: m\n"}));
  // The k-th answer was out after the k-th read and before the next one.
  EXPECT_EQ(script.readsBeforeAnswer, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(script.reads, 4u);  // the last read found the end
}

TEST(Stream, LinesAreCutAtLineFeedsWhateverThePiecesAre) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> payloads;  // the commands the answers must be single runs of
  };
  const std::string bad = "{\"service\":";
  const std::vector<Case> cases = {
      {"no input", {}, {}},
      {"last line without line feed",
       {"null\n{\"service\":\"x\"}"},
       {"null", "{\"service\":\"x\"}"}},
      {"a line split over reads",
       {"{\"serv", "ice\":\"", "x\"}\nnu", "ll\n"},
       {"{\"service\":\"x\"}", "null"}},
      {"several lines in one read", {"null\nnull\nnull\n"}, {"null", "null", "null"}},
      {"a bad line in the middle goes on",
       {"null\n" + bad + "\n{\"service\":\"x\"}\n"},
       {"null", bad, "{\"service\":\"x\"}"}},
      {"an empty line is an empty command", {"null\n\nnull\n"}, {"null", "", "null"}},
      {"carriage return before the line feed",
       {"{\"service\":\"x\"}\r\n"},
       {"{\"service\":\"x\"}\r"}},
      {"bytes that are not UTF-8, with a secret",
       {"{\"apiKey\":\"sk-1\",\"t\":\"\xFF\"}\n"},
       {"{\"apiKey\":\"sk-1\",\"t\":\"\xFF\"}"}},
      {"a line feed inside the JSON ends the line",
       {"{\"service\":\n\"x\"}\n"},
       {"{\"service\":", "\"x\"}"}},
  };
  for (const auto& c : cases) {
    Script script;
    script.pieces = c.pieces;
    script.serve();
    std::vector<std::string> expected;
    for (const auto& payload : c.payloads) expected.push_back(single(payload));
    EXPECT_EQ(script.answers, expected) << c.name;
  }
}

TEST(Stream, ALineOverTheLimitIsRefusedAndTheNextStillAnswered) {
  const std::string refused =
      "Error reading payload file: read standard input: line larger than the limit of 16 bytes\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"at the limit", {"{\"service\":\"ab\"}\nnull\n"}, {"Unknown service: ab\n", single("null")}},
      {"one byte over", {"{\"service\":\"abc\"}\nnull\n"}, {refused, single("null")}},
      {"over the limit across many reads",
       {"{\"service\":\"", std::string(100000, 'a'), std::string(100000, 'a'), "\"}\nnull\n"},
       {refused, single("null")}},
      {"over the limit at the end of input",
       {"null\n", std::string(17, ' ')},
       {single("null"), refused}},
  };
  for (const auto& c : cases) {
    Script script;
    script.pieces = c.pieces;
    script.serve(16);
    EXPECT_EQ(script.answers, c.answers) << c.name;
  }
}

TEST(Stream, AStopEndsTheWorkerAfterTheCommandInFlight) {
  Script script;
  script.pieces = {"null\nnull\n", "null\n"};
  script.stopAfterAnswers = 1;
  script.serve();
  EXPECT_EQ(script.answers.size(), 1u);
  EXPECT_EQ(script.reads, 1u);  // nothing more was read

  // A stop during the wait for the rest of a line leaves that line unanswered.
  Script partial;
  partial.pieces = {"null\nnu"};
  partial.stopAtEnd = true;
  partial.serve();
  EXPECT_EQ(partial.answers, (std::vector<std::string>{single("null")}));
}

TEST(Stream, OutputThatNobodyTakesEndsTheWorker) {
  Script script;
  script.pieces = {"null\n", "null\n", "null\n"};
  script.outputGone = true;
  script.serve();
  EXPECT_TRUE(script.answers.empty());
  EXPECT_EQ(script.reads, 1u);
}

TEST(Stream, OnlyTheOptionAloneStartsTheWorker) {
  using ov::cli::isStreamMode;
  EXPECT_TRUE(isStreamMode({"--stream"}));
  EXPECT_FALSE(isStreamMode({"--stream", "x"}));
  EXPECT_FALSE(isStreamMode({"--stream", "--payload-file", "p"}));
  EXPECT_FALSE(isStreamMode({"x", "--stream"}));
  EXPECT_FALSE(isStreamMode({"--STREAM"}));
  EXPECT_FALSE(isStreamMode({}));

  // Misused, the option gets the usage text, as a run without arguments does.
  const std::string usage = ov::cli::run({}, RunContext{});
  EXPECT_EQ(ov::cli::run({"--stream", "x"}, RunContext{}), usage);
  EXPECT_EQ(ov::cli::run({"--stream", "--payload-file", "p"}, RunContext{}), usage);
}

TEST(Stream, TheParallelOptionTakesACountFromOneTo64) {
  using ov::cli::streamOptions;
  EXPECT_EQ(streamOptions({"--stream"})->parallel, 0u);
  EXPECT_EQ(streamOptions({"--stream", "--parallel", "1"})->parallel, 1u);
  EXPECT_EQ(streamOptions({"--stream", "--parallel", "16"})->parallel, 16u);
  EXPECT_EQ(streamOptions({"--stream", "--parallel", "64"})->parallel, 64u);
  const auto all =
      streamOptions({"--stream", "--retry-throttled", "--parallel", "8", "--error-detail"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->parallel, 8u);
  EXPECT_TRUE(all->errorDetail);
  EXPECT_TRUE(all->retryThrottled);
  EXPECT_FALSE(streamOptions({"--stream"})->errorDetail);
  EXPECT_FALSE(streamOptions({"--stream"})->retryThrottled);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--stream", "--error-detail", "--error-detail"},
           {"--stream", "--retry-throttled", "x"},
           {"--error-detail", "--stream"},
           {"--stream", "--parallel"},
           {"--stream", "--parallel", "0"},
           {"--stream", "--parallel", "65"},
           {"--stream", "--parallel", "100"},
           {"--stream", "--parallel", "-4"},
           {"--stream", "--parallel", "4x"},
           {"--stream", "--parallel", ""},
           {"--stream", "--parallel", "18446744073709551620"},
           {"--stream", "--parallel", "4", "--parallel", "4"},
           {"--stream", "--parallel", "4", "x"},
           {"--parallel", "4", "--stream"},
       }) {
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    EXPECT_FALSE(streamOptions(args)) << joined;
  }
  // Misused, the options get the usage text.
  EXPECT_EQ(ov::cli::run({"--stream", "--parallel", "0"}, RunContext{}),
            ov::cli::run({}, RunContext{}));
}

}  // namespace
