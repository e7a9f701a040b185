// Asio's and Beast's compiled parts (their functions that are not templates), built here once for
// the whole program: BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION
// (CMakeLists.txt) make every other file take only their declarations, where each file that
// includes the headers would compile them again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
