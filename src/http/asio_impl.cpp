// Asio and Beast are built with separate compilation (defined for the whole project), so their
// implementation is compiled here once instead of in every file that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
