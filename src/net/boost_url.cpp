// Boost.URL ships no compiled library in this Boost; its sources are built here, once for the
// whole program. Every other file only includes its headers.
#include <boost/url/src.hpp>
