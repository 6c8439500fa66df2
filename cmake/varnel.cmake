# varnel_package(NAME name [DEPS ...] [TEST_DEPS ...] [HEAVY] [NO_PCH source...])
#
# One static library per folder, varnel_<name>, from every *.cc that is not a
# test, and one test binary, <name>_test, from every *_test.cc of the folder.
#
# Both are built with precompiled headers: the record mapping's Boost.JSON
# and fmt, which nearly every unit reads (about 2.5 s a unit otherwise), and
# googletest for the tests; NO_PCH names sources that must not see them.
# HEAVY puts the library's units (Asio and Beast instantiations, 3.5 GB
# each) in the small pool; its tests, which see none of that, stay out.
option(VARNEL_PCH "build with precompiled headers of the heavy libraries" ON)
set(VARNEL_PCH_HEADERS
  <algorithm> <functional> <map> <memory> <optional> <string> <string_view> <vector>
  <boost/json/array.hpp> <boost/json/object.hpp> <boost/json/string.hpp> <boost/json/value.hpp>
  <fmt/format.h>)

set(VARNEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)

function(varnel_warnings target)
  target_compile_options(${target} PRIVATE ${VARNEL_WARNINGS})
  if(VARNEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# One precompiled header for every library and one for every test binary,
# each built once (with debug information a header takes 5-10 s to
# precompile). Beast's headers are left out: its units spend their time
# instantiating, not reading, and a header of their own only delayed them.
if(VARNEL_PCH AND NOT TARGET varnel_pch_lib)
  add_library(varnel_pch_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/pch_lib.cc)
  # What varnel_base, which every package links, brings to its users.
  set(pch_deps fmt::fmt PkgConfig::RE2 PkgConfig::ICU OpenSSL::Crypto Boost::json Threads::Threads)
  target_link_libraries(varnel_pch_lib PRIVATE ${pch_deps})
  target_precompile_headers(varnel_pch_lib PRIVATE ${VARNEL_PCH_HEADERS})
  varnel_warnings(varnel_pch_lib)
  add_executable(varnel_pch_test EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/pch_test.cc)
  target_link_libraries(varnel_pch_test PRIVATE ${pch_deps} GTest::gmock)
  target_precompile_headers(varnel_pch_test PRIVATE ${VARNEL_PCH_HEADERS} <gtest/gtest.h>)
  # The users' flags, -Wpedantic among them, change what the header defines.
  varnel_warnings(varnel_pch_test)
endif()

function(varnel_package)
  cmake_parse_arguments(P "HEAVY" "NAME" "DEPS;TEST_DEPS;EXCLUDE;NO_PCH" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  foreach(ex IN LISTS P_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)

  if(srcs)
    add_library(varnel_${P_NAME} STATIC ${srcs})
    set(vis PUBLIC)
  else()
    add_library(varnel_${P_NAME} INTERFACE)
    set(vis INTERFACE)
  endif()
  target_include_directories(varnel_${P_NAME} ${vis} ${CMAKE_SOURCE_DIR})
  target_link_libraries(varnel_${P_NAME} ${vis} ${P_DEPS})
  if(srcs)
    varnel_warnings(varnel_${P_NAME})
    if(VARNEL_PCH)
      target_precompile_headers(varnel_${P_NAME} REUSE_FROM varnel_pch_lib)
      foreach(src IN LISTS P_NO_PCH)
        set_source_files_properties(${src} TARGET_DIRECTORY varnel_${P_NAME}
                                    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endforeach()
    endif()
    if(P_HEAVY)
      set_property(TARGET varnel_${P_NAME} PROPERTY JOB_POOL_COMPILE heavy)
    endif()
  endif()

  if(tests)
    add_executable(${P_NAME}_test ${tests})
    target_link_libraries(${P_NAME}_test PRIVATE varnel_${P_NAME} ${P_TEST_DEPS}
                          varnel_testmain GTest::gmock)
    varnel_warnings(${P_NAME}_test)
    if(VARNEL_PCH)
      target_precompile_headers(${P_NAME}_test REUSE_FROM varnel_pch_test)
    endif()
    gtest_discover_tests(${P_NAME}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()
