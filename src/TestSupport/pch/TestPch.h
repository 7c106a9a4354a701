#pragma once
// Precompiled once for every test executable (kt_test_pch in cmake/KtComponent.cmake).
// The compiler takes a precompiled header only ahead of any other text, so these targets
// do without the global forced include of the boost hooks: they come first here, before
// any boost header can define its throw path.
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

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include <QByteArray>
#include <QString>
