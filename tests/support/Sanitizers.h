#pragma once

// Which sanitizer, if any, this test binary and the programs it starts were
// built with: some behaviours cannot be observed under them.

namespace vlm::test {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLM_TEST_UNDER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VLM_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VLM_TEST_UNDER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VLM_TEST_UNDER_TSAN 1
#endif

#ifdef VLM_TEST_UNDER_ASAN
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#ifdef VLM_TEST_UNDER_TSAN
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

}  // namespace vlm::test
