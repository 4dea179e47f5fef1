// Marks for checking that code does not branch on secrets or index memory by
// them. In a build with QUILLET_CT_CHECK (which needs Valgrind's headers),
// ctSecret tells Valgrind's memcheck that the bytes are undefined, so that
// every conditional jump or memory address computed from them is reported
// as a use of uninitialised memory when the program runs under memcheck;
// ctPublic takes that mark off a value that may be known (an outcome meant
// to be acted on, a public key, a ciphertext). In other builds both do
// nothing. Outside Valgrind the marks cost a few instructions each.
#pragma once

#include <cstddef>

#ifdef QUILLET_CT_CHECK
#include <valgrind/memcheck.h>
#endif

namespace quillet::protocol {

inline void ctSecret([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) {
#ifdef QUILLET_CT_CHECK
  VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#endif
}

inline void ctPublic([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) {
#ifdef QUILLET_CT_CHECK
  VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

// A value computed from secrets that is meant to be acted on, such as the
// verdict of a check (a tag verified, a key valid, a result not zero): it is
// returned marked public.
template <class T>
T ctOutcome(T value) {
  ctPublic(&value, sizeof value);
  return value;
}

}  // namespace quillet::protocol
