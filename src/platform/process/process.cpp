#include "platform/process/process.h"

#include <csignal>
#include <initializer_list>

#ifndef _WIN32
#include <signal.h>
#endif

namespace ov::process {
namespace {

volatile std::sig_atomic_t caught = 0;

void onStopSignal(int signal) {
  if (caught == 0) caught = signal;
}

}  // namespace

void installInterruptHandlers() {
#ifdef _WIN32
  std::signal(SIGTERM, onStopSignal);
  std::signal(SIGINT, onStopSignal);
#else
  // No SA_RESTART: a wait for input returns at once, so the stop is seen without delay.
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
#endif
}

int interruptSignal() {
  return caught;
}

}  // namespace ov::process
