# quilvane_options: warnings and the floating-point settings the exact
# arithmetic depends on. Every target of the project links it.
add_library(quilvane_options INTERFACE)

if(MSVC)
  # /fp:precise: no contraction into fused multiply-adds, no reassociation.
  target_compile_options(quilvane_options INTERFACE /W4 /fp:precise /utf-8)
else()
  target_compile_options(quilvane_options INTERFACE
    -Wall -Wextra -Wpedantic
    # A fused multiply-add rounds once where the model rounds twice: the
    # bytes would differ. errno from sqrt would stop vectorisation.
    -ffp-contract=off -fno-math-errno)
  # 32-bit x86 would otherwise compute in x87 registers with their own rounding.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
    target_compile_options(quilvane_options INTERFACE -msse2 -mfpmath=sse)
  endif()
endif()

if(QUILVANE_SANITIZE)
  target_compile_options(quilvane_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(quilvane_options INTERFACE -fsanitize=address,undefined)
endif()
