# Per-target compile settings shared by every target of the project.

# Warnings on, and no contraction of a*b+c into a fused multiply-add: the
# in-program filters are defined by separately rounded products, and the
# tests compare against plain loops bit for bit.
function(keltra_target_defaults target)
  target_compile_features(${target} PRIVATE cxx_std_17)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
      -ffp-contract=off)
  endif()
  if(KELTRA_SANITIZER_FLAGS)
    target_compile_options(${target} PRIVATE ${KELTRA_SANITIZER_FLAGS} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE ${KELTRA_SANITIZER_FLAGS})
  endif()
endfunction()
