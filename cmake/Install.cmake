include(CMakePackageConfigHelpers)

install(TARGETS pxkernel pximage pxcolor EXPORT pxpsdTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The module is loaded at run time from the kernel's directory; it and the
# libraries find each other there.
set_target_properties(pxkernel pximage pxcolor pxpsd PROPERTIES INSTALL_RPATH "$ORIGIN")
# The module is loaded at run time; it is installed next to the kernel.
install(TARGETS pxpsd LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS pxpsd_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/px DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        PATTERN "kernel_testing.h" EXCLUDE)

install(EXPORT pxpsdTargets NAMESPACE pxpsd:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pxpsd)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pxpsdConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/pxpsdConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pxpsd
                              PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pxpsdConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pxpsdConfig.cmake ${PROJECT_BINARY_DIR}/pxpsdConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pxpsd)

# The .pc file finds the prefix from its own place, so that an install with
# `cmake --install --prefix` anywhere is found where it landed.
file(RELATIVE_PATH PXPSD_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
configure_file(${PROJECT_SOURCE_DIR}/cmake/pxpsd.pc.in ${PROJECT_BINARY_DIR}/pxpsd.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pxpsd.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
