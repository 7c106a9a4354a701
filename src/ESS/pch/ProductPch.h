#pragma once
// Precompiled once per tree for every component library (kt_product_pch in
// cmake/KtComponent.cmake): the shared headers and the asio, json and msgpack headers
// that most libraries parse anyway. Qt stays out: its keyword macros (slots, signals,
// emit) would rename members of the libraries that do not use Qt.
#include "ESS/pch/SharedPch.h"

#include <fstream>
#include <iostream>

#include <boost/asio.hpp>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
