#pragma once
// Which sanitizer this build runs under (gcc defines __SANITIZE_*__, clang answers
// __has_feature): macros for what must be chosen by the preprocessor, a constant for
// the rest.
#if defined(__SANITIZE_THREAD__)
#define KT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KT_THREAD_SANITIZER 1
#endif
#endif
#ifndef KT_THREAD_SANITIZER
#define KT_THREAD_SANITIZER 0
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KT_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef KT_ADDRESS_SANITIZER
#define KT_ADDRESS_SANITIZER 0
#endif

namespace TestSupport {

inline constexpr bool c_threadSanitizer = KT_THREAD_SANITIZER != 0;

} // namespace TestSupport
