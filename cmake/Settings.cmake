find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
add_compile_definitions(
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_BEAST_USE_STD_STRING_VIEW)

if(OSTREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(OSTREL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# ostrel_library(NAME SOURCES... [DEPS ...]) declares one package library.
# Dependencies are written per package so the direction between packages is explicit.
function(ostrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# ostrel_test(NAME SOURCES... DEPS ...) declares one GoogleTest executable registered with CTest.
function(ostrel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  include(GoogleTest)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Whole-program runs pick free loopback ports for the programs they start; running them one at
  # a time keeps a parallel test from taking such a port in between.
  set(_serial FALSE)
  if("e2e" IN_LIST ARG_LABELS)
    set(_serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" RUN_SERIAL ${_serial})
endfunction()

# ostrel_embed(OUT_VAR NAME name NAMESPACE ns [ENTRIES func path ...] [DIGESTS func path ...])
# generates a source that carries each ENTRIES file as unpadded base64 of its zlib data
# (std::string_view ns::func()) and each DIGESTS file's SHA-256 in hex; OUT_VAR names the source.
function(ostrel_embed out_var)
  cmake_parse_arguments(ARG "" "NAME;NAMESPACE" "ENTRIES;DIGESTS" ${ARGN})
  set(out_cc ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.cc)
  set(args)
  set(deps ${PROJECT_SOURCE_DIR}/cmake/embed.py)
  foreach(kind ENTRIES DIGESTS)
    if(kind STREQUAL "ENTRIES")
      set(flag --entry)
    else()
      set(flag --digest)
    endif()
    set(items ${ARG_${kind}})
    list(LENGTH items n)
    math(EXPR last "${n} - 1")
    if(n GREATER 0)
      foreach(i RANGE 0 ${last} 2)
        math(EXPR j "${i} + 1")
        list(GET items ${i} func)
        list(GET items ${j} path)
        list(APPEND args ${flag} ${func} ${path})
        list(APPEND deps ${path})
      endforeach()
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${out_cc}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/embed.py --out-cc ${out_cc}
            --out-dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME} --namespace ${ARG_NAMESPACE} ${args}
    DEPENDS ${deps}
    COMMENT "Embedding built-in data ${ARG_NAME}"
    VERBATIM)
  set(${out_var} ${out_cc} PARENT_SCOPE)
endfunction()
