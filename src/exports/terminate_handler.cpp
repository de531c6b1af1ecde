// The handler std::terminate calls, for the MinGW build of the DLL.
//
// GCC's runtime starts with a "verbose" default handler that demangles the
// type of the pending exception and prints it to standard error before it
// aborts. Its demangler and the printf it uses were about a fifth of the
// shipped DLL, and a WER host has no console to print to. Defining the
// default handler here keeps the linker from taking the runtime's out of its
// archive; this one aborts at once, which is all the runtime's does once it
// has printed. MSVC's runtime does not print either.
#include <cstdlib>
#include <exception>

namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
