# The installation of the libraries and headers, and what another project
# uses them with:
#   find_package(riravider CONFIG)  riravider::riravider (libriravider.so and
#                                   its headers), riravider::malloc (the
#                                   preload library, to link instead)
#   pkg-config riravider, riravider-malloc
# Both are relocatable: the CMake files and the .pc files find the prefix
# from where they lie.  The launcher's own rules are in launcher/.
include(CMakePackageConfigHelpers)

set(RIRAVIDER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/riravider)
set(RIRAVIDER_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The preload library finds libriravider.so next to itself.
set_target_properties(riravider-malloc PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS riravider riravider-malloc EXPORT riraviderTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/zubase.h include/quillock.h include/riravider.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT riraviderTargets NAMESPACE riravider:: DESTINATION ${RIRAVIDER_CMAKE_DIR})
configure_package_config_file(cmake/riraviderConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/riraviderConfig.cmake INSTALL_DESTINATION ${RIRAVIDER_CMAKE_DIR})
# The ABI is the export table: one major version shares it.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/riraviderConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/riraviderConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/riraviderConfigVersion.cmake
        DESTINATION ${RIRAVIDER_CMAKE_DIR})

# The .pc files name the prefix from their own folder (${pcfiledir}).
file(RELATIVE_PATH RIRAVIDER_PC_TO_PREFIX /prefix/${RIRAVIDER_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" RIRAVIDER_PC_TO_PREFIX "${RIRAVIDER_PC_TO_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(RIRAVIDER_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(RIRAVIDER_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
foreach(pc riravider riravider-malloc)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${RIRAVIDER_PC_DIR})
endforeach()
