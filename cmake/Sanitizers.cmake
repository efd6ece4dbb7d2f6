# KVSTORE_SANITIZE: AddressSanitizer and UndefinedBehaviorSanitizer over every target.
# KVSTORE_TSAN: ThreadSanitizer over every target.
# KVSTORE_FUZZ: the libFuzzer tree (clang only): every target instrumented for coverage with
# ASan and UBSan, and the fuzz targets under fuzz/ linked with libFuzzer's driver.
if((KVSTORE_SANITIZE AND KVSTORE_TSAN) OR (KVSTORE_FUZZ AND KVSTORE_TSAN))
  message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
endif()
if(KVSTORE_SANITIZE OR KVSTORE_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KVSTORE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # g++ warns that ThreadSanitizer does not model the fences in Asio's headers; the warning is
  # about the sanitizer, not about our code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
endif()
if(KVSTORE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KVSTORE_FUZZ needs clang (scripts/build.sh fuzz uses clang++-19)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # libstdc++ 12 is built with g++ 12, whose Boost.Stacktrace backend header backtrace.h sits in
  # g++'s private include folder. Only that header is copied into reach: the folder also holds
  # g++'s own intrinsics headers, which must not shadow clang's.
  execute_process(COMMAND g++ -print-file-name=include OUTPUT_VARIABLE gcc_include
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(backtrace_dir ${CMAKE_BINARY_DIR}/gcc-backtrace)
  file(COPY ${gcc_include}/backtrace.h ${gcc_include}/backtrace-supported.h
       DESTINATION ${backtrace_dir})
  include_directories(SYSTEM ${backtrace_dir})
endif()
