/*
 * Checks how the engine reads its start parameters. ParseEngineArgs takes a mode, a process number
 * and a control address, and gives either the parsed values or an error text. ExitDelayMs turns an
 * optional string into a delay and fills a warning when it does not take the value as given. Both
 * are driven by tables of inputs and expected results.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "VdiHalvox/EngineEntry.h"
#include "VdiHalvox/Halvox.h"

namespace {

Utils::ArgStringList Args(const std::vector<std::string>& v)
{
    Utils::ArgStringList out;
    for (const auto& s : v) out.push_back(s);
    return out;
}

} // namespace

TEST(EngineArgs, AcceptedCommandLines)
{
    struct Case
    {
        std::vector<std::string> args;
        int mode;
        std::int64_t ppid;
        std::optional<std::pair<std::string, int>> control;
    };
    // An address without a colon, even an empty one, is accepted and leaves control unset.
    // Negative process numbers and port 0 pass as well.
    const std::vector<Case> cases = {
        {{"Citrix", "4242", "127.0.0.1:5060"}, 1, 4242, std::make_pair(std::string("127.0.0.1"), 5060)},
        {{"VMware", "-7", "localhost:0"}, 2, -7, std::make_pair(std::string("localhost"), 0)},
        {{"Citrix", "9223372036854775807", "h:1"}, 1, INT64_MAX, std::make_pair(std::string("h"), 1)},
        {{"Citrix", "1", "no-address"}, 1, 1, std::nullopt},
        {{"Citrix", "1", ""}, 1, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto r = VdiHalvox::ParseEngineArgs(Args(c.args));
        // Fatal, because the lines below dereference the result.
        ASSERT_TRUE(r.args) << c.args[2] << ": " << r.error;
        EXPECT_EQ(c.mode, r.args->mode.CastToInt());
        EXPECT_EQ(c.ppid, r.args->ppid);
        ASSERT_EQ(bool(c.control), bool(r.args->control)) << c.args[2];
        if (c.control) {
            EXPECT_EQ(c.control->first, r.args->control->Host());
            EXPECT_EQ(c.control->second, r.args->control->Port());
        }
    }
}

TEST(EngineArgs, RejectedCommandLines)
{
    const std::string usage = VdiHalvox::c_usageText, mode = VdiHalvox::c_wrongModeText;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, usage},
        {{"Citrix", "1"}, usage},
        {{"Citrix", "1", "127.0.0.1:1", "x"}, usage},
        {{"citrix", "1", "127.0.0.1:1"}, mode},
        {{"NonActive", "1", "127.0.0.1:1"}, mode},
        {{"", "1", "127.0.0.1:1"}, mode},
        {{"Citrix", "0x10", "127.0.0.1:1"}, usage},
        {{"Citrix", " 1", "127.0.0.1:1"}, usage},
        {{"Citrix", "9223372036854775808", "127.0.0.1:1"}, usage},
        {{"Citrix", "1", "127.0.0.1:65536"}, usage},
        {{"Citrix", "1", "127.0.0.1:-1"}, usage},
        {{"Citrix", "1", "127.0.0.1:12ab"}, usage},
        {{"Citrix", "1", "127.0.0.1:"}, usage},
        {{"Citrix", "1", ":80"}, usage},
        {{"Citrix", "1", "a://b://c:80"}, usage},
        {{"Citrix", "1", "::1:65535"}, usage},  // the first ':' splits: no port
    };
    for (const auto& [args, text] : cases) {
        const auto r = VdiHalvox::ParseEngineArgs(Args(args));
        EXPECT_FALSE(r.args);
        // The first case has no arguments, so args[0] and back() may be used only after the empty
        // check.
        EXPECT_EQ(text, r.error) << (args.empty() ? std::string("(none)") : args[0] + " " + args.back());
    }
}

TEST(EngineArgs, ExitDelay)
{
    struct Case
    {
        std::optional<std::string> raw;
        int delay;
        bool warns;
    };
    // An absent value gives 5000 silently, while an empty or unreadable one gives 5000 with a
    // warning. 2000000000 fits an int and is capped at 1296000000 ms, which is 15 days;
    // 99999999999 does not fit and falls back to 5000. Negative values pass unchanged.
    const std::vector<Case> cases = {
        {std::nullopt, 5000, false}, {std::string("0"), 0, false},       {std::string("-40"), -40, false},
        {std::string("250"), 250, false}, {std::string("soon"), 5000, true}, {std::string(""), 5000, true},
        {std::string("25ms"), 5000, true}, {std::string("99999999999"), 5000, true},
        {std::string("2000000000"), 1296000000, true},
    };
    for (const Case& c : cases) {
        // Fresh for each case, since an empty string is what stands for no warning.
        std::string warning;
        EXPECT_EQ(c.delay, VdiHalvox::Halvox::ExitDelayMs(c.raw, &warning)) << c.raw.value_or("(absent)");
        EXPECT_EQ(c.warns, !warning.empty()) << c.raw.value_or("(absent)");
    }
}
