#pragma once
// The headers both precompiled headers hold (ProductPch.h for the component libraries,
// TestSupport/pch/TestPch.h for the test executables). The compiler takes a precompiled
// header only ahead of any other text, so the boost hooks come first here, before any
// boost header can define its throw path.
#include "ESS/BoostHooks.h"

// Boost 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>
