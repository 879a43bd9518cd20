// ov-cli's own definitions of the libcurl and OpenSSL functions it calls: each forwards to the
// same function of libov-net.so, which the first call that needs one loads. Linked into ov-cli
// alone; the other programs and the tests link the libraries themselves.
//
// A load that fails throws netlib::Unavailable out of the call that needed it. Every caller is
// C++ code of ours whose own objects clean up on the way out; the libraries' callbacks into our
// code run only once the library is there.

// The definitions below must not meet libcurl's type-checking macros of the same names, nor its
// deprecation marks: whether a deprecated function may be called is its caller's decision.
#define CURL_DISABLE_TYPECHECK 1
#define CURL_DISABLE_DEPRECATION 1

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdarg>
#include <string>

#include "platform/netlib/entry_points.h"
#include "platform/netlib/library.h"

namespace ov::netlib {
namespace {

#define OV_NET_FIELD(name, ...) decltype(&::name) name = nullptr;
#define OV_NET_VARIADIC_FIELD(name) decltype(&::name) name = nullptr;
struct EntryPoints {
  OV_NET_ENTRY_POINTS(OV_NET_FIELD, OV_NET_FIELD, OV_NET_VARIADIC_FIELD)
};
#undef OV_NET_FIELD
#undef OV_NET_VARIADIC_FIELD

struct Loaded {
  EntryPoints functions;
  std::string failure;  // empty once every entry point is found
};

// Set once the library is loaded; the functions that only free what it made read it alone, so
// they never load it.
std::atomic<const EntryPoints*> loadedFunctions{nullptr};

Loaded load() {
  Loaded loaded;
  auto handle = open();
  if (!handle) {
    loaded.failure = handle.error().text;
    return loaded;
  }
  // A library from another build may lack a function: named, rather than a crash later.
  auto find = [&](auto& field, const char* name) {
    if (!loaded.failure.empty()) return;
    field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(::dlsym(*handle, name));
    if (field == nullptr) {
      loaded.failure = "ov-cli's network library cannot be loaded: it lacks " + std::string(name);
    }
  };
#define OV_NET_FIND(name, ...) find(loaded.functions.name, #name);
#define OV_NET_VARIADIC_FIND(name) find(loaded.functions.name, #name);
  OV_NET_ENTRY_POINTS(OV_NET_FIND, OV_NET_FIND, OV_NET_VARIADIC_FIND)
#undef OV_NET_FIND
#undef OV_NET_VARIADIC_FIND
  return loaded;
}

// Loads the library on the first call of the run (once, whichever thread gets there first).
const EntryPoints& functions() {
  static const Loaded loaded = load();
  if (!loaded.failure.empty()) throw Unavailable(loaded.failure);
  // Published only once `loaded` is complete, and at its own address: the table a function
  // that frees reads must be the one that lives as long as the program.
  [[maybe_unused]] static const bool published =
      (loadedFunctions.store(&loaded.functions, std::memory_order_release), true);
  return loaded.functions;
}

// A function pointer of any type, as a variable argument list passes it.
using AnyFunction = void (*)();

}  // namespace
}  // namespace ov::netlib

#define OV_NET_DEFINE_CALL(name, result, parameters, arguments) \
  extern "C" result name parameters {                           \
    return ov::netlib::functions().name arguments;              \
  }
#define OV_NET_DEFINE_RELEASE(name, result, parameters, arguments)                    \
  extern "C" result name parameters {                                                 \
    const auto* loaded = ov::netlib::loadedFunctions.load(std::memory_order_acquire); \
    if (loaded == nullptr) return result();                                           \
    return loaded->name arguments;                                                    \
  }
#define OV_NET_DEFINE_NOTHING(name)
OV_NET_ENTRY_POINTS(OV_NET_DEFINE_CALL, OV_NET_DEFINE_RELEASE, OV_NET_DEFINE_NOTHING)
#undef OV_NET_DEFINE_CALL
#undef OV_NET_DEFINE_RELEASE
#undef OV_NET_DEFINE_NOTHING

namespace ov::netlib {
namespace {

// The one argument of an easy or a multi option, passed on with the type that libcurl reads for
// the option's number: the ranges of curl.h (CURLOPTTYPE_*); no multi option is a blob.
template <typename Code, typename Handle, typename Option>
Code forwardOption(Code (*forward)(Handle, Option, ...), Handle handle, Option option,
                   va_list& args) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return forward(handle, option, va_arg(args, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return forward(handle, option, va_arg(args, void*));
  if (option < CURLOPTTYPE_OFF_T) return forward(handle, option, va_arg(args, AnyFunction));
  if (option < CURLOPTTYPE_BLOB) return forward(handle, option, va_arg(args, curl_off_t));
  return forward(handle, option, va_arg(args, void*));
}

}  // namespace
}  // namespace ov::netlib

// The variable argument lists carry one argument; the share options are numbered one by one.
extern "C" CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  const auto forward = ov::netlib::functions().curl_easy_setopt;
  va_list args;
  va_start(args, option);
  const CURLcode code = ov::netlib::forwardOption(forward, h, option, args);
  va_end(args);
  return code;
}

extern "C" CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  const auto forward = ov::netlib::functions().curl_multi_setopt;
  va_list args;
  va_start(args, option);
  const CURLMcode code = ov::netlib::forwardOption(forward, m, option, args);
  va_end(args);
  return code;
}

extern "C" CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption option, ...) {
  const auto forward = ov::netlib::functions().curl_share_setopt;
  va_list args;
  va_start(args, option);
  CURLSHcode code;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      code = forward(s, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      code = forward(s, option, va_arg(args, ov::netlib::AnyFunction));
      break;
    case CURLSHOPT_USERDATA:
      code = forward(s, option, va_arg(args, void*));
      break;
    default:
      // Not an option this libcurl knows: its own answer, with no argument read.
      code = forward(s, option);
      break;
  }
  va_end(args);
  return code;
}

// Every piece of information is written through a pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const auto forward = ov::netlib::functions().curl_easy_getinfo;
  va_list args;
  va_start(args, info);
  const CURLcode code = forward(h, info, va_arg(args, void*));
  va_end(args);
  return code;
}
