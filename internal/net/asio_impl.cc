// Asio's, its TLS layer's and Beast's own code, compiled once for the
// package (the other sources are built with the separate-compilation flags).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
