# Warning flags for every target of the project: cellpost_warnings(target).
function(cellpost_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
    if(CELLPOST_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wformat=2
                                             -Wconversion -Wno-sign-conversion)
    if(CELLPOST_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
      # g++ 12 at -O3 reports overlapping copies inside std::string that
      # cannot happen (its -Wrestrict false positives on inlined string
      # appends): shown, but not fatal.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE -Wno-error=restrict)
      endif()
    endif()
  endif()
endfunction()
