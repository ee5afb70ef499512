# Compiler settings for our own targets: warnings are errors, debug builds check the
# standard library, Debian's hardening flags, and an opt-in sanitizer build.
include(CheckPIESupported)
check_pie_supported()

function(kestrova_target_settings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # One version for every program, the package and About.
  target_compile_definitions(${target} PRIVATE
    $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>
    KESTROVA_VERSION="${PROJECT_VERSION}")
  # Hardening, as dpkg-buildflags gives it with hardening=+all: fortified libc calls (they need
  # the optimiser, and get in the sanitizers' way), stack protector, full RELRO, PIE.
  if(NOT KESTROVA_SANITIZE)
    target_compile_options(${target} PRIVATE
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
  # ELF only: Apple's linker has no RELRO, and its clang does not take stack clash protection
  # on every architecture.
  if(APPLE)
    target_compile_options(${target} PRIVATE -fstack-protector-strong -Wformat -Werror=format-security)
  else()
    target_compile_options(${target} PRIVATE
      -fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security)
    target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endif()
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(KESTROVA_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
