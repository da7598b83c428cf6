// The one translation unit that compiles Boost.URL.
//
// One of its sources includes <iostream> without using it, which would give the module a static
// constructor for the standard streams: that builds the C++ locale at import, about half a
// megabyte of pages touched. Its include guard is set so that the include does nothing.
#include <istream>
#include <ostream>
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
