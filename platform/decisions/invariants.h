#pragma once

#include <string>

// Every machine in this folder checks its invariants after each step the same
// way: its Violation() names the first rule the state breaks, or is empty,
// and Check() hands it here. In debug builds a broken rule stops the program
// at once with the machine's name and the rule, so the step that broke it is
// on the stack; release builds neither compute nor check it.
[[noreturn]] void InvariantBroken(const char* machine, const std::string& rule);

template <typename Violation>
void CheckInvariants([[maybe_unused]] const char* machine, [[maybe_unused]] const Violation& violation)
{
#ifndef NDEBUG
    std::string rule = violation();
    if (!rule.empty()) InvariantBroken(machine, rule);
#endif
}
