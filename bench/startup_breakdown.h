#pragma once

// Start-up time and peak memory of harbor and courier against a bare Qt
// window, and what each part of their start-up adds on the way from one to
// the other (bench_startup_parts). Every variant runs `runs` times under
// libbench_show_probe.so, all variants interleaved, and once under callgrind
// for its instruction count when valgrind is installed. Prints the tables.
void StartUpAndMemory(int runs);
