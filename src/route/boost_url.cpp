// Boost.URL ships no compiled library in this Boost; its sources are built here, once for the
// whole program. Every other file only includes its headers.
//
// One of those sources includes <iostream> without using it. With GCC 12 that alone puts a
// std::ios_base::Init into the program, which builds the eight standard streams and their locale
// at every start and links the standard library's whole locale support (about 0.6 MB). The
// header's guard keeps it out; should Boost.URL ever use the streams, this file stops compiling.
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
