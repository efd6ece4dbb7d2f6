# Applied to every target of the project (not to third-party headers, which come in as system
# includes).
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
                    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
# g++ 12 at -O2 reports the destruction of a std::expected holding a std::unique_ptr as freeing a
# non-heap object (a known false positive of its inliner).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-free-nonheap-object)
endif()
# clang with libstdc++ 12 (the fuzz tree) reports libstdc++'s own use of get_temporary_buffer,
# deprecated in C++17, inside std::stable_sort.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wno-deprecated-declarations)
endif()
if(KVSTORE_WERROR)
  add_compile_options(-Werror)
endif()
