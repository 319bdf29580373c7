// The compiled part of Asio's TLS streams, kept apart from asio_beast.cpp so that only the files
// that speak TLS pay for it.
#include <boost/asio/ssl/impl/src.hpp>
