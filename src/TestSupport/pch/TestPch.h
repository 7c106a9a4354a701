#pragma once
// Precompiled once for every test executable (kt_test_pch in cmake/KtComponent.cmake):
// the shared headers, gtest, gmock and the common Qt ones. These targets do without the
// global forced include of the boost hooks: the shared headers bring them first.
#include "ESS/pch/SharedPch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
