// Silences one false warning of g++ 12 at the lines of our code that meet it, and nowhere else.
//
// With optimisation, libstdc++ 12 makes g++ 12 warn of overlapping bytes in std::string's
// _M_replace (-Wrestrict, "accessing 9223372036854775810 or more bytes") where a short literal
// is assigned to a string or put before one (GCC bug 105329); that copy is never reached with
// such arguments. Put the two macros around the statement the warning names; clang has no such
// warning and gets nothing.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define VINTOR_BOGUS_RESTRICT_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define VINTOR_BOGUS_RESTRICT_END _Pragma("GCC diagnostic pop")
#else
#define VINTOR_BOGUS_RESTRICT_BEGIN
#define VINTOR_BOGUS_RESTRICT_END
#endif
