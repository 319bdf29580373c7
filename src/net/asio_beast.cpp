// The compiled parts of Boost.Asio and Boost.Beast, built once here: every other file sees them
// with BOOST_ASIO_SEPARATE_COMPILATION / BOOST_BEAST_SEPARATE_COMPILATION and only declares them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
