// Compiled implementation of Boost.Asio and Boost.Beast (separate compilation).
// The reactor's descriptor states come from a store of their own: its hooks
// are declared before Asio's implementation uses them.
#include "asio/reactor_state_store.hpp"

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
