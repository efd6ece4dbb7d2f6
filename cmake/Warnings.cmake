# Applied to every target of the project (not to third-party headers, which come in as system
# includes).
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
                    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
if(KVSTORE_WERROR)
  add_compile_options(-Werror)
endif()
