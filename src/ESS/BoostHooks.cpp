/*
 * Routes boost's exceptions and failed assertions into the fatal ESS assertion.
 */
#include "ESS/BoostHooks.h"

#include <string>

#include <boost/assert.hpp>
#include <boost/function/function_base.hpp>

#include "ESS/Assert.h"

namespace boost {

void throw_exception_hook(const std::exception& e)
{
    // Any other exception just returns from here, and boost goes on to throw it.
    if (dynamic_cast<const boost::bad_function_call*>(&e))
        ESS::FailAssertion(L"boost::bad_function_call", ESS_HERE, true);
}

// BOOST_ASSERT of the whole program (BOOST_ENABLE_ASSERT_HANDLER) is the ESS assertion.
void assertion_failed(char const* expr, char const* function, char const* file, long line)
{
    ESS::FailAssertionExpr(expr, function, file, int(line));
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function,
                          char const* file, long line)
{
    // Expression p with message "no data" becomes p && "no data"; a null argument counts as empty
    // text.
    const std::string text = std::string(expr ? expr : "") + " && \"" + (msg ? msg : "") + "\"";
    ESS::FailAssertionExpr(text.c_str(), function, file, int(line));
}

} // namespace boost
