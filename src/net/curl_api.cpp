/*
 * Binds libcurl at run time and hands out one shared table of its functions. The first curl_api
 * call runs load, which opens the library, looks up each function and then runs global_init; the
 * outcome, good or bad, is kept for the life of the process, so a failed load is not tried again.
 */
#include "net/curl_api.hpp"

#include <dlfcn.h>

namespace bv {

namespace {

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string why;
};

template <class F>
bool resolve(void* lib, const char* name, F& out, std::string& why) {
  // A null symbol counts as missing; the first failure ends the chain in load, so `why` names that
  // function.
  out = reinterpret_cast<F>(::dlsym(lib, name));
  if (!out) why = std::string("libcurl lacks ") + name;
  return out != nullptr;
}

Loaded load() {
  Loaded l;
  // Never closed: transfers may run until the process ends.
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    l.why = e ? e : "libcurl.so.4 cannot be opened";
    return l;
  }
  CurlApi& a = l.api;
  if (!resolve(lib, "curl_global_init", a.global_init, l.why) || !resolve(lib, "curl_easy_init", a.easy_init, l.why) ||
      !resolve(lib, "curl_easy_cleanup", a.easy_cleanup, l.why) ||
      !resolve(lib, "curl_easy_reset", a.easy_reset, l.why) ||
      !resolve(lib, "curl_easy_setopt", a.easy_setopt, l.why) ||
      !resolve(lib, "curl_easy_perform", a.easy_perform, l.why) ||
      !resolve(lib, "curl_easy_strerror", a.easy_strerror, l.why) ||
      !resolve(lib, "curl_slist_append", a.slist_append, l.why) ||
      !resolve(lib, "curl_slist_free_all", a.slist_free_all, l.why))
    return l;
  // Has to come after every lookup, since global_init is itself one of the resolved pointers.
  if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.why = "libcurl failed to initialise";
    return l;
  }
  l.ok = true;
  return l;
}

}  // namespace

const CurlApi* curl_api(std::string* why) {
  // A function-local static: the first call from any thread loads, the
  // others wait for it.
  static const Loaded loaded = load();
  if (!loaded.ok && why) *why = loaded.why;
  return loaded.ok ? &loaded.api : nullptr;
}

}  // namespace bv
