# Compiler settings for our own targets: warnings are errors, debug builds check the
# standard library, and an opt-in sanitizer build.
function(kestrova_target_settings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # One version for every program, the package and About.
  target_compile_definitions(${target} PRIVATE
    $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>
    KESTROVA_VERSION="${PROJECT_VERSION}")
  if(KESTROVA_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
