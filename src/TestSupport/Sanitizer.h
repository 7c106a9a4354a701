#pragma once
// Which sanitizer this build runs under (gcc defines __SANITIZE_*__, clang answers
// __has_feature).

namespace TestSupport {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool c_threadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool c_threadSanitizer = true;
#else
inline constexpr bool c_threadSanitizer = false;
#endif
#else
inline constexpr bool c_threadSanitizer = false;
#endif

} // namespace TestSupport
