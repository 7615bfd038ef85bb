// Asio's TLS functions, compiled once (see core/asio_impl.cpp).
#include <utility>
#include <boost/asio/ssl/impl/src.hpp>
