# Compiler settings for our own targets: warnings (errors in developer builds and CI), debug
# builds check the standard library, Debian's hardening flags, and an opt-in sanitizer build.
include(CheckPIESupported)
check_pie_supported()

# Off for packagers and users, so that a newer compiler's new warning does not stop their build;
# scripts/test, scripts/demo and CI turn it on.
option(KESTROVA_WERROR "Treat compiler warnings as errors (developer builds and CI)" OFF)

function(kestrova_target_settings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(KESTROVA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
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
