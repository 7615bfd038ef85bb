// Asio's and Beast's own functions, compiled once for the whole program:
// everything else is built with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION and only declares them, which takes
// about a seventh off the heaviest networking files.
#include <utility>
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
