// Boost.URL's compiled part, for the fuzz libraries, which leave out the
// program's own Asio and Beast unit.
#include <boost/url/src.hpp>
