// One include, as a file of a layer writes it, compiled with that layer's
// include path (or a program's): CMakeLists.txt names the header in PROBE and
// whether the compiler must find it.
#include PROBE
