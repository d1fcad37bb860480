/*
 * Times a scope: ZTIME's object prints its label and elapsed milliseconds to stderr on
 * destruction, if the environment variable ZT exists.
 */
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
struct ZT {
    const char* n; std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    explicit ZT(const char* s) : n(s) {}
    ~ZT() { if (std::getenv("ZT")) std::fprintf(stderr, "%-28s %8.1f ms\n", n, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()); }
};
/* The extra macro level expands __LINE__ before pasting, giving each line its own variable name. */
#define ZTN(a,b) a##b
#define ZTM(a,b) ZTN(a,b)
#define ZTIME(s) ZT ZTM(zt_, __LINE__)(s)
