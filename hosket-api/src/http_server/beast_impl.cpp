// Boost.Beast compiled once for the whole platform layer.
#include <boost/beast/src.hpp>
