# Points a pkg-config imported target (PkgConfig::<prefix>) at the static
# archives of the libraries its static link line names, each library's
# shared form where Debian ships no archive of it (liblz4, libacl), so the
# linker keeps only what the program calls. The compiler's --as-needed then
# drops the shared ones nothing calls.
function(varnel_static_pkg prefix)
  set(libs)
  foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
    if(name STREQUAL "pthread" OR name STREQUAL "m" OR name STREQUAL "dl")
      list(APPEND libs ${name})
      continue()
    endif()
    find_library(varnel_static_${name} NAMES lib${name}.a ${name} lib${name}.so.1
                 HINTS ${${prefix}_STATIC_LIBRARY_DIRS})
    if(NOT varnel_static_${name})
      message(FATAL_ERROR "VARNEL_STATIC_DEPS: no library ${name} for ${prefix}")
    endif()
    list(APPEND libs ${varnel_static_${name}})
  endforeach()
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES ${libs})
endfunction()

# Points an imported library target at Debian's lib<name>.a, with the
# libraries that archive needs.
function(varnel_static_imported target name needs)
  find_library(varnel_static_${name} NAMES lib${name}.a)
  if(NOT varnel_static_${name})
    message(FATAL_ERROR "VARNEL_STATIC_DEPS: no lib${name}.a for ${target}")
  endif()
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${varnel_static_${name}}
                                             INTERFACE_LINK_LIBRARIES "${needs}")
endfunction()

# fmt as headers alone: Debian ships no archive of it, and its shared
# library would bring the shared libstdc++ back beside the static one.
function(varnel_header_only_fmt)
  get_target_property(defs fmt::fmt-header-only INTERFACE_COMPILE_DEFINITIONS)
  get_target_property(dirs fmt::fmt-header-only INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${defs}"
                                            INTERFACE_INCLUDE_DIRECTORIES "${dirs}")
  # Nothing refers to the shared library any more; --as-needed leaves it out.
  set_property(TARGET fmt::fmt PROPERTY INTERFACE_LINK_OPTIONS "LINKER:--as-needed")
endfunction()
