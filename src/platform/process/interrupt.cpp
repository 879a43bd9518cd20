#include "platform/process/interrupt.h"

#include <signal.h>

#include <csignal>

namespace ov::process {
namespace {

volatile std::sig_atomic_t recorded = 0;
volatile std::sig_atomic_t received = 0;
// Far below what a sig_atomic_t holds; counting on would tell nothing more.
constexpr int kMaxCounted = 100;

// Only the first signal names the stop: the run is already on its way out, and a second one
// must not change the text it prints. Later ones are only counted.
extern "C" void recordSignal(int signal) {
  if (recorded == 0) recorded = signal;
  if (received < kMaxCounted) received = received + 1;
}

constexpr int kSignals[] = {
    SIGTERM,
    SIGINT,
    SIGHUP,
};

}  // namespace

void installInterruptHandlers() {
  for (int signal : kSignals) {
    struct sigaction action = {};
    action.sa_handler = recordSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read or open waiting for a writer must return so that its caller looks.
    action.sa_flags = 0;
    sigaction(signal, &action, nullptr);
  }
}

int interruptSignal() {
  return recorded;
}

int interruptCount() {
  return received;
}

std::string interruptText(int signal) {
  switch (signal) {
    case SIGTERM:
      return "interrupted by SIGTERM";
    case SIGINT:
      return "interrupted by SIGINT";
    case SIGHUP:
      return "interrupted by SIGHUP";
    default:
      return "interrupted by signal " + std::to_string(signal);
  }
}

void clearInterrupt() {
  recorded = 0;
  received = 0;
}

}  // namespace ov::process
