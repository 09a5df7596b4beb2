/*
 * Prints the broken rule to stderr, then aborts without unwinding the stack.
 */
#include "decisions/invariants.h"

#include <cstdio>
#include <cstdlib>

void InvariantBroken(const char* machine, const std::string& rule)
{
    std::fprintf(stderr, "%s invariant broken: %s\n", machine, rule.c_str());
    std::abort();
}
