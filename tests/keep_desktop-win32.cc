// Keeps Wine's desktop for a whole test run. A program that beeps needs the
// desktop's window; where none is there, Wine starts its desktop process
// from that program, and the desktop process gets the program's standard
// handles, which are the test's pipes. Under qemu that start can outlast
// Wine's wait for it: the desktop then comes up after its only user has
// ended, never closes, and the test waits for ever for the end of the
// program's output. Kept here from the start of the run, with its standard
// handles on nothing, the desktop is found by every program and started by
// none.
//
// Usage: keep_desktop READY. Makes the file READY once the desktop's window
// is there, then waits until the wineserver ends it.
#include <windows.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // Wine waits only so long for the desktop it starts; a slow start is
  // asked for again until the window is there.
  while (GetDesktopWindow() == nullptr) Sleep(100);
  const HANDLE ready = CreateFileA(argv[1], GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);
  Sleep(INFINITE);
}
