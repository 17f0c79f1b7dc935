// Stands in for KERNEL32.dll beside a copy of the Windows program whose import
// table names this DLL instead (check_pe.py --stand-in), to make one of its
// thread starts fail. FAIL_THREAD_START_AT=N makes call N of CreateThread
// (counting from 0) fail with a null handle, as when the system is out of
// threads; the other calls go through to the real one, and every other
// function the program takes from KERNEL32 is forwarded there by this DLL's
// export table.
#include <stdlib.h>
#include <windows.h>

typedef struct {
  LPTHREAD_START_ROUTINE routine;
  LPVOID argument;
} Start;

static Start starts[4];  // the program starts four threads
static volatile LONG calls;
static volatile LONG entered;  // threads that have entered their routine

static DWORD WINAPI Enter(LPVOID start) {
  InterlockedIncrement(&entered);
  return ((Start *)start)->routine(((Start *)start)->argument);
}

HANDLE WINAPI FailingCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                  LPTHREAD_START_ROUTINE routine, LPVOID argument, DWORD flags,
                                  LPDWORD id) {
  const LONG call = InterlockedIncrement(&calls) - 1;
  char text[16];
  const DWORD length = GetEnvironmentVariableA("FAIL_THREAD_START_AT", text, sizeof text);
  if (length > 0 && length < sizeof text && atol(text) == call) {
    // Wine may kill a process with SIGSEGV when it ends while one of its
    // threads is still starting, which Windows never does: the failure waits
    // until the threads started before it run their routines.
    while (entered < call) {
      Sleep(1);
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  if (call >= (LONG)(sizeof starts / sizeof starts[0])) {
    return CreateThread(attributes, stackSize, routine, argument, flags, id);
  }
  starts[call] = (Start){routine, argument};
  return CreateThread(attributes, stackSize, Enter, &starts[call], flags, id);
}
