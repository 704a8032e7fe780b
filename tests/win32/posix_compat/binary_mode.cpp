// Linked into every test program of the Windows build: files opened without "b" (open()
// with O_RDONLY, fopen with "r") are binary, as on POSIX, so test code that reads data
// files back sees their bytes unchanged. The run-time's start-up code copies this
// variable into the process-wide default.
#include <fcntl.h>
#include <stdlib.h>

#undef _fmode
extern "C" {
int _fmode = _O_BINARY;
}
