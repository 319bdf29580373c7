// The compiled part of Boost.URL, built into the program here instead of linked as a shared
// library, which the dynamic loader would map and relocate at every start.
#include <boost/url/src.hpp>
