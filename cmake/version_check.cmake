# varnel_check_version(<version>): stops the configure step when <version>
# is neither "dev" nor a release version. The rule is the one the core
# holds its own version to at start (desktop/internal/release/release.cc):
# that file is compiled here, alone, into a small checker that is run on
# the text, so the build cannot pass a version the core then refuses.
set(VARNEL_ROOT_DIR "${CMAKE_CURRENT_LIST_DIR}/..")

function(varnel_check_version version)
  set(dir "${VARNEL_ROOT_DIR}/desktop/internal/release")
  set(sources "${dir}/release.cc" "${dir}/version_check.cc")
  set(checker "${CMAKE_BINARY_DIR}/varnel-version-check")
  # A change to the rule configures again; the checker is built again only
  # then.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources} "${dir}/release.h")
  set(key "")
  foreach(file IN LISTS sources ITEMS "${dir}/release.h")
    file(SHA256 "${file}" sum)
    string(APPEND key "${sum}")
  endforeach()
  if(NOT EXISTS "${checker}" OR NOT key STREQUAL "${VARNEL_VERSION_CHECK_KEY}")
    try_compile(built "${CMAKE_BINARY_DIR}/varnel-version-check.d" SOURCES ${sources}
                CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${VARNEL_ROOT_DIR}"
                CXX_STANDARD 23 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
                OUTPUT_VARIABLE log COPY_FILE "${checker}")
    if(NOT built)
      message(FATAL_ERROR "The check of VARNEL_VERSION could not be built:\n${log}")
    endif()
    set(VARNEL_VERSION_CHECK_KEY "${key}" CACHE INTERNAL "the sources the version checker was built from")
  endif()
  execute_process(COMMAND "${checker}" "${version}" RESULT_VARIABLE broke OUTPUT_VARIABLE why)
  if(NOT broke EQUAL 0)
    message(FATAL_ERROR
      "VARNEL_VERSION must be MAJOR.MINOR.PATCH with an optional +build text, or dev; not \"${version}\": ${why}")
  endif()
endfunction()
