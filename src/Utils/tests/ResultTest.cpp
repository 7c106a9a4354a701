/*
 * Checks Result, which holds either success or a shared error object, and ResultTx, which adds a
 * value on success. The error text joins the result type, the text of the typed error, an optional
 * message and the place of creation; FailureText puts a heading above it. An error can travel
 * through an exception and be turned back into a result that refers to the same object. Asking for
 * the part that is not there is fatal.
 */
#include <gtest/gtest.h>

#include <string>

#include "Utils/Core/Result.h"
#include "TestSupport/Fatal.h"
#include "TestSupport/FatalAssertion.h"

namespace Demo {

// Text() supplies the middle of the report: code -3 and op "open" give "open failed with -3".
struct Error
{
    int code;
    std::string op;
    std::string Text() const { return op + " failed with " + std::to_string(code); }
};

} // namespace Demo

using R = Utils::Result<Demo::Error, 0>;
using RTx = Utils::ResultTx<std::string, Demo::Error, 0>;

namespace {

// ESS_HERE is expanded here, so reports name this function as the origin and not its caller.
R Failing() { return R(Demo::Error{-3, "open"}, ESS_HERE, L"no device"); }

} // namespace

TEST(Result, SuccessAndFailure)
{
    R ok;
    EXPECT_TRUE(ok.IsOk());

    R bad = Failing();
    ASSERT_FALSE(bad.IsOk());
    R copy = bad;  // copies share the error object
    EXPECT_EQ(&bad.Err(), &copy.Err());
    EXPECT_EQ(L"no device", bad.Err().Message());
    EXPECT_EQ(-3, bad.TypedError()->Value().code);
    EXPECT_TRUE(bad.Err().StackTrace().empty());

    const std::wstring text = bad.Err().Text();
    EXPECT_EQ(0u, text.find(L"UResult<Demo::Error>: open failed with -3 'no device' @ ")) << text;
    // The line number after the colon is left out of the comparison, so edits to this source do
    // not break it.
    EXPECT_NE(std::wstring::npos, text.find(L"ResultTest.cpp:"));

    EXPECT_EQ(L"Failed result\n" + text, bad.Err().FailureText(L""));
    EXPECT_EQ(L"Failed result 'at start'\n" + text, bad.Err().FailureText(L"at start"));

    // No message and no location: the bare error text.
    R bare(Demo::Error{1, "x"}, ESS::CppLocation(), L"");
    // With no message and no location, the quotes and the "@" part disappear as well.
    EXPECT_EQ(L"UResult<Demo::Error>: x failed with 1", bare.Err().Text());
}

TEST(Result, ThrowAndRebuild)
{
    R bad = Failing();
    try {
        // Passing the error pointer along lets the exception share the error object, which the
        // address comparison below relies on.
        bad.Err().Throw(ESS_HERE, L"extra", bad.ErrorPtr());
        FAIL();
    } catch (const R::Exception& e) {
        EXPECT_EQ(bad.Err().FailureText(L"extra"), e.Message());
        ASSERT_TRUE(e.Value());
        EXPECT_EQ("open", e.Value()->op);
        R again(e);
        EXPECT_EQ(&bad.Err(), &again.Err());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Failed result 'extra'"));
    }
}

TEST(Result, ValueResults)
{
    RTx ok(std::string("abc"));
    EXPECT_TRUE(ok.IsOk());
    EXPECT_EQ("abc", ok.Val());
    // Val() returns a reference, so the change is seen by the next call.
    ok.Val() += "d";
    EXPECT_EQ("abcd", ok.Val());

    RTx bad(Demo::Error{2, "read"}, ESS_HERE, L"");
    EXPECT_FALSE(bad.IsOk());
}

TEST(ResultDeathTest, FatalUses)
{
    EXPECT_EXIT(R().Err(), testing::ExitedWithCode(3), ::TestSupport::FatalText("m_error"));
    // Reading the value of a failed result prints its full error, not just a failed condition.
    EXPECT_EXIT(RTx(Demo::Error{2, "read"}, ESS_HERE, L"").Val(), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("Failed result\n"
                                         "UResult<Demo::Error>: read failed with 2 @ .*/ResultTest.cpp:[0-9]+ in .*"));
    EXPECT_EXIT(Failing().Err().Fail(ESS_HERE, L"fatal here"), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("Failed result 'fatal here'\n"
                                         "UResult<Demo::Error>: open failed with -3 'no device' "
                                         "@ .*/ResultTest.cpp:[0-9]+ in .*Failing\\(\\)"));
    // An exception may be made without an error object, but a result cannot be rebuilt from it.
    EXPECT_EXIT(R(R::Exception(L"m", ESS_HERE, Demo::Error{}, nullptr)), testing::ExitedWithCode(3),
                ::TestSupport::FatalAssertion("p != 0", "Result.h", "Result"));
    // An error object of another result type.
    using Other = Utils::Result<Demo::Error, 1>;
    // The two result types differ only in the number. The pointer is accepted at compile time, so
    // the mismatch is found when the result is rebuilt.
    EXPECT_EXIT({
        Other o(Demo::Error{1, "x"}, ESS_HERE, L"");
        R r(R::Exception(L"m", ESS_HERE, Demo::Error{}, o.ErrorPtr()));
    }, testing::ExitedWithCode(3), ::TestSupport::FatalText("m_pError != 0"));
}
