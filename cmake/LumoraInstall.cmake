# The targets that consumers use, and what `cmake --install` puts in place: the public headers,
# the static libraries, the CMake package (find_package(lumora), target lumora::lumora) and the
# pkg-config file lumora.pc. Included by the top-level CMakeLists.txt after every package.

get_property(core_packages GLOBAL PROPERTY LUMORA_CORE_PACKAGES)
get_property(components GLOBAL PROPERTY LUMORA_COMPONENTS)
if(components)
  list(REMOVE_DUPLICATES components)
endif()

# lumora::lumora: every package that is not a separate component, the registrations included.
add_library(lumora_library INTERFACE)
set_target_properties(lumora_library PROPERTIES EXPORT_NAME lumora)
target_link_libraries(lumora_library INTERFACE ${core_packages})
add_library(lumora::lumora ALIAS lumora_library)
set(exported lumora_library)

foreach(component IN LISTS components)
  get_property(members GLOBAL PROPERTY LUMORA_COMPONENT_${component})
  add_library(lumora_component_${component} INTERFACE)
  set_target_properties(lumora_component_${component} PROPERTIES EXPORT_NAME ${component})
  target_link_libraries(lumora_component_${component} INTERFACE lumora_library ${members})
  add_library(lumora::${component} ALIAS lumora_component_${component})
  list(APPEND exported lumora_component_${component})
endforeach()

if(NOT LUMORA_INSTALL)
  return()
endif()

get_property(package_targets GLOBAL PROPERTY LUMORA_INSTALL_TARGETS)
install(TARGETS ${package_targets} ${exported}
        EXPORT lumoraTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT lumoraTargets NAMESPACE lumora:: DESTINATION ${LUMORA_INSTALL_CMAKEDIR})

# Public headers: every header of lumora/ except tests' helpers and the implementation headers
# that no public header includes (the Linux capture back ends, x264's own interface, kernels).
# scripts/check-consumer.sh compiles each installed header on its own.
install(DIRECTORY lumora/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumora
        FILES_MATCHING PATTERN "*.h"
        REGEX "(_test|_testing|_internal|_darwin)\\.h$" EXCLUDE
        REGEX "/avfoundation/(backend|v4l2|virtual_camera)_linux\\.h$" EXCLUDE
        REGEX "/x264/(shim|encoder|framerate)\\.h$" EXCLUDE
        REGEX "/video/kernels\\.h$" EXCLUDE
        REGEX "/testing$" EXCLUDE
        REGEX "/testdata$" EXCLUDE)
install(FILES "${PROJECT_BINARY_DIR}/include/lumora/version.h"
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumora)

# The package's configuration finds the same dependencies again.
get_property(pkg_deps GLOBAL PROPERTY LUMORA_PKG_DEPS)
set(LUMORA_CONFIG_DEPENDENCIES "")
set(pc_requires fmt)
foreach(dep IN LISTS pkg_deps)
  string(REPLACE "=" ";" dep "${dep}")
  list(GET dep 0 prefix)
  list(GET dep 1 module)
  string(APPEND LUMORA_CONFIG_DEPENDENCIES "lumora_find_module(${prefix} ${module})\n")
  list(APPEND pc_requires ${module})
endforeach()
set(LUMORA_CONFIG_COMPONENTS "")
foreach(component IN LISTS components)
  get_property(deps GLOBAL PROPERTY LUMORA_PKG_DEPS_${component})
  string(APPEND LUMORA_CONFIG_COMPONENTS "if(\"${component}\" IN_LIST lumora_FIND_COMPONENTS)\n")
  foreach(dep IN LISTS deps)
    string(REPLACE "=" ";" dep "${dep}")
    list(GET dep 0 prefix)
    list(GET dep 1 module)
    string(APPEND LUMORA_CONFIG_COMPONENTS "  lumora_find_module(${prefix} ${module})\n")
  endforeach()
  string(APPEND LUMORA_CONFIG_COMPONENTS "  set(lumora_${component}_FOUND TRUE)\nendif()\n")
endforeach()
if(components)
  list(JOIN components ", " LUMORA_COMPONENT_LIST)
else()
  set(LUMORA_COMPONENT_LIST "none")
endif()
configure_package_config_file(cmake/lumoraConfig.cmake.in
                              "${PROJECT_BINARY_DIR}/lumoraConfig.cmake"
                              INSTALL_DESTINATION ${LUMORA_INSTALL_CMAKEDIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/lumoraConfigVersion.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/lumoraConfig.cmake"
              "${PROJECT_BINARY_DIR}/lumoraConfigVersion.cmake"
        DESTINATION ${LUMORA_INSTALL_CMAKEDIR})

# lumora.pc: the archives in link order (each before the packages it uses), the self-registering
# ones linked whole.
set(pc_order "")
set(pc_visiting "")
function(lumora_pc_visit target)
  if(target IN_LIST pc_order OR target IN_LIST pc_visiting)
    return()
  endif()
  list(APPEND pc_visiting ${target})
  set(pc_visiting "${pc_visiting}" PARENT_SCOPE)
  get_property(deps GLOBAL PROPERTY LUMORA_DEPS_${target})
  foreach(dep IN LISTS deps)
    get_property(known GLOBAL PROPERTY LUMORA_DEPS_${dep} SET)
    if(known)
      lumora_pc_visit(${dep})
    endif()
  endforeach()
  list(APPEND pc_order ${target})
  set(pc_order "${pc_order}" PARENT_SCOPE)
endfunction()
foreach(p IN LISTS core_packages)
  lumora_pc_visit(${p})
endforeach()
list(REVERSE pc_order)
get_property(pc_archives GLOBAL PROPERTY LUMORA_PC_ARCHIVES)
get_property(pc_whole GLOBAL PROPERTY LUMORA_PC_WHOLE)
set(pc_libs "")
foreach(p IN LISTS pc_order)
  if("${p}_objects" IN_LIST pc_whole)
    # One word, so that pkg-config, which drops repeated words, keeps each.
    string(APPEND pc_libs " -Wl,--push-state,--whole-archive,-l${p}_objects,--pop-state")
  elseif(p IN_LIST pc_archives)
    string(APPEND pc_libs " -l${p}")
  endif()
endforeach()
list(JOIN pc_requires " " LUMORA_PC_REQUIRES)
set(LUMORA_PC_LIBS "${pc_libs}")
configure_file(cmake/lumora.pc.in "${PROJECT_BINARY_DIR}/lumora.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/lumora.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
