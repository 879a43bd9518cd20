// A load generator for ov-sandbox: N threads, each with one keep-alive connection through the
// proxy (CONNECT, then TLS trusting only the sandbox's CA) or straight to the sandbox over TLS,
// repeating one request for a while. Prints requests per second and the statuses seen.
//   sandbox_load --port P --ca FILE [--host H | --direct] [--threads N] [--seconds S]
//                [--method M] [--path P] [--header "Name: value"]... [--body TEXT]
//                [--body-file FILE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Measures request throughput over persistent TLS connections to a loopback port. The command line
// is turned into one set of options, from which a single request text is built and shared
// read-only by the worker threads. Each worker opens its connection, finishes the handshake and
// waits; once all are ready, main starts the clock and releases them together, then raises a stop
// flag after the chosen time. Workers send a request, read its whole answer and only then send the
// next, keeping private counts that are merged at the end. Any failure ends the whole process.
struct Options {
  int port = 0;
  std::string ca;
  std::string host = "graph.microsoft.com";
  bool direct = false;
  int threads = 1;
  double seconds = 5;
  std::string method = "GET";
  std::string path = "/v1.0/me";
  std::vector<std::string> headers;
  std::string body;
};

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "sandbox_load: %s\n", text.c_str());
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own index, so the value is consumed here and never examined as an
    // option, even if it begins with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--port")
      o.port = std::atoi(value().c_str());
    else if (a == "--ca")
      o.ca = value();
    else if (a == "--host")
      o.host = value();
    else if (a == "--direct")
      o.direct = true;
    else if (a == "--threads")
      o.threads = std::atoi(value().c_str());
    else if (a == "--seconds")
      o.seconds = std::atof(value().c_str());
    else if (a == "--method")
      o.method = value();
    else if (a == "--path")
      o.path = value();
    else if (a == "--header")
      o.headers.push_back(value());
    else if (a == "--body")
      o.body = value();
    else if (a == "--body-file") {
      std::ifstream in(value(), std::ios::binary);
      if (!in) die("cannot read the body file");
      std::ostringstream s;
      s << in.rdbuf();
      o.body = s.str();
    } else
      die("unknown argument " + a);
  }
  // atoi and atof give 0 for text that is not a number, so such values are rejected here along
  // with missing ones.
  if (o.port <= 0 || o.ca.empty() || o.threads <= 0 || o.seconds <= 0) {
    die("usage: sandbox_load --port P --ca FILE [--host H | --direct] [--threads N] "
        "[--seconds S] [--method M] [--path P] [--header H]... [--body B | --body-file F]");
  }
  // Applied after all arguments are read, so --direct wins over --host in whichever order they
  // were given.
  if (o.direct) o.host = "127.0.0.1";
  return o;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A receive that gets nothing for 10 seconds fails, so a silent server ends the run with an
  // error instead of leaving a worker blocked and main waiting in join.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("cannot connect");
  return fd;
}

// Reads one answer with a Content-Length (the sandbox always sends one); its status.
int readAnswer(SSL* ssl, std::string& buffer) {
  char chunk[16384];
  for (;;) {
    auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      const std::string head = buffer.substr(0, end);
      // Starts at the first line break, which skips the status line; each hit marks the break just
      // before a header line.
      for (std::size_t at = head.find("\r\n"); at != std::string::npos;
           at = head.find("\r\n", at + 2)) {
        if (strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0) {
          // The offset 17 is the 2 bytes of the line break plus the 15 of "Content-Length:";
          // strtoul skips the space that follows.
          length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
      }
      // The 4 is the blank-line separator. With a 100-byte head and a length of 20, reading goes
      // on until the buffer holds 124 bytes.
      while (buffer.size() < end + 4 + length) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return -1;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      // "HTTP/1.1 " is 9 characters long, so the status code starts at offset 9.
      int status = std::atoi(buffer.c_str() + 9);
      // Removes just this answer; bytes already read beyond it stay in the caller's buffer for the
      // next call.
      buffer.erase(0, end + 4 + length);
      return status;
    }
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return -1;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (SSL_CTX_load_verify_locations(ctx, o.ca.c_str(), nullptr) != 1) die("cannot read the ca");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  std::string request = o.method + " " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\n";
  for (const auto& h : o.headers) request += h + "\r\n";
  // A POST, PUT or PATCH without a body still announces a length of 0, so the server can tell that
  // no body follows.
  if (!o.body.empty() || o.method == "POST" || o.method == "PUT" || o.method == "PATCH") {
    request += "Content-Length: " + std::to_string(o.body.size()) + "\r\n";
  }
  request += "\r\n" + o.body;

  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> total{0};
  std::mutex statusMutex;
  std::map<int, long> statuses;
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&] {
      int fd = connectLoopback(o.port);
      if (!o.direct) {
        std::string connect =
            "CONNECT " + o.host + ":443 HTTP/1.1\r\nHost: " + o.host + ":443\r\n\r\n";
        ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
        std::string answer;
        char c;
        // Reads one byte at a time to stop exactly after the blank line, because anything taken
        // beyond it would be lost to the TLS layer that uses this socket next.
        while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) {
          answer.push_back(c);
        }
        if (answer.rfind("HTTP/1.1 200", 0) != 0) die("the tunnel was refused: " + answer);
      }
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      SSL_set_tlsext_host_name(ssl, o.host.c_str());
      SSL_set1_host(ssl, o.host.c_str());
      if (SSL_connect(ssl) != 1) die("tls handshake failed");
      // Counts stay local to the thread, so the request loop takes no lock.
      std::map<int, long> mine;
      std::string buffer;
      long count = 0;
      // Signalled only after the handshake, which keeps connection setup out of the measured time.
      ++ready;
      while (!go) std::this_thread::yield();
      while (!stop) {
        if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
          die("write failed");
        }
        int status = readAnswer(ssl, buffer);
        if (status < 0) die("the connection ended");
        ++mine[status];
        ++count;
      }
      total += count;
      // The map is shared by all workers and needs the lock; total is atomic and does not.
      std::lock_guard lock(statusMutex);
      for (auto [s, n] : mine) statuses[s] += n;
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
    });
  }
  while (ready < o.threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto started = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, so requests still in flight when stop was set are counted together with
  // the time they took. The printed duration can therefore exceed the one asked for.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%ld requests in %.2f s over %d connection(s): %.0f requests/s\n", total.load(),
              elapsed, o.threads, static_cast<double>(total.load()) / elapsed);
  std::printf("statuses:");
  for (auto [s, n] : statuses) std::printf(" %d x%ld", s, n);
  std::printf("\n");
  SSL_CTX_free(ctx);
  return 0;
}
