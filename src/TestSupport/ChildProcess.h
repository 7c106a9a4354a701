#pragma once
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace TestSupport {

// How a child process ended and what it wrote.
struct ChildResult
{
    int exitCode = -1;      // exit status, or -1 when it did not exit normally
    int signal = 0;         // the signal that ended it, 0 when it exited
    bool timedOut = false;  // killed at the deadline
    std::string error;      // why it could not be started ("" when it ran)
    std::string out;
    std::string err;

    // The values of "key=value" lines of the output (no space before the '=').
    std::map<std::string, std::string> Values() const;
    // Everything after "<key> " on the first line that holds it, "" when none does.
    std::string After(const std::string& key) const;
};

struct ChildOptions
{
    // "NAME=value" sets or replaces a variable of this process's environment, "NAME"
    // alone removes it.
    std::vector<std::string> env;
    std::string workDir;  // "" keeps this process's
    // A child still running then is killed: a hung child fails the test instead of
    // hanging the run. Generous, because a loaded machine is slow, not wrong.
    std::chrono::milliseconds deadline{120000};
};

// Starts program with args (no shell), collects its standard output and error until it
// ends and returns how it ended. Standard input is /dev/null.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options = {});

} // namespace TestSupport
