#pragma once
// Boost 1.74's asio uses std::exchange without including <utility> itself.
#include <utility>
#include <boost/asio.hpp>
