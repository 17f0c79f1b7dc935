// A test build of the POSIX program, linked with this file by the linker's
// --wrap (tests/CMakeLists.txt): the program's object code is the shipped
// one's, and each call that it wraps goes on to the function that it names.
//
// With TRACE_CALLS set, each call that the program makes to compose its paths
// and to start, wait for and close its workers is written to standard error
// as it is made, with its arguments, and again with its result, in the form
// of Wine's relay trace ("THREAD:Call DLL.NAME(ARG,...) ret=CALLER",
// "THREAD:Ret  DLL.NAME() retval=RESULT ret=CALLER"), so that tests/e2e.py
// reads both builds' calls alike. The stand-in's functions are C++ ones,
// which the linker knows by their mangled names.
//
// FAIL_THREAD_START_AT=N makes call N of pthread_create (counting from 0),
// which the stand-in's CreateThread makes, fail with EAGAIN, as when the
// system is out of threads.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <windows.h>

#include <string>

namespace {

template <typename Result, typename... Parameters, typename... Arguments>
Result Traced(const char* name, void* caller, Result (*real)(Parameters...),
              Arguments... arguments) {
  // Only the program's first thread calls these, and none sets the environment.
  if (getenv("TRACE_CALLS") == nullptr) return real(arguments...);  // NOLINT(concurrency-mt-unsafe)
  const char* separator = "";
  fprintf(stderr, "%04x:Call %s(", static_cast<unsigned>(gettid()), name);  // the first's: the pid
  ((fprintf(stderr, "%s%08jx", separator, (uintmax_t)arguments), separator = ","), ...);
  fprintf(stderr, ") ret=%08jx\n", (uintmax_t)caller);
  const Result result = real(arguments...);
  fprintf(stderr, "%04x:Ret  %s() retval=%08jx ret=%08jx\n", static_cast<unsigned>(gettid()), name,
          (uintmax_t)result, (uintmax_t)caller);
  return result;
}

}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier): the names that the linker's --wrap gives
#define TRACED(dll, name, symbol, Result, parameters, ...)                                    \
  extern "C" Result __real_##symbol parameters;                                               \
  extern "C" Result __wrap_##symbol parameters {                                              \
    return Traced(#dll "." #name, __builtin_return_address(0), __real_##symbol, __VA_ARGS__); \
  }
TRACED(msvcrt, wcscpy, wcscpy, wchar_t*, (wchar_t * to, const wchar_t* from), to, from)
TRACED(msvcrt, wcscat, wcscat, wchar_t*, (wchar_t * to, const wchar_t* from), to, from)
TRACED(KERNEL32, CreateThread, _Z12CreateThreadP19SECURITY_ATTRIBUTESmPFjPvES1_jPj, HANDLE,
       (LPSECURITY_ATTRIBUTES security, size_t stack, LPTHREAD_START_ROUTINE routine,
        LPVOID parameter, DWORD flags, DWORD* id),
       security, stack, routine, parameter, flags, id)
TRACED(KERNEL32, WaitForMultipleObjects, _Z22WaitForMultipleObjectsjPKPvij, DWORD,
       (DWORD count, const HANDLE* handles, BOOL all, DWORD ms), count, handles, all, ms)
TRACED(KERNEL32, CloseHandle, _Z11CloseHandlePv, BOOL, (HANDLE object), object)

extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*start)(void*), void* argument) {
  static long calls = 0;  // only the program's first thread starts threads
  const char* failAt = getenv("FAIL_THREAD_START_AT");  // NOLINT(concurrency-mt-unsafe)
  if (failAt != nullptr && std::to_string(calls++) == failAt) return EAGAIN;
  return __real_pthread_create(thread, attributes, start, argument);
}
// NOLINTEND(bugprone-reserved-identifier)
