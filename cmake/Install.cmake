include(CMakePackageConfigHelpers)

install(TARGETS pxkernel pximage pxcolor EXPORT pxpsdTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The module is loaded at run time; it is installed next to the kernel.
install(TARGETS pxpsd LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS pxpsd_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/px DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        PATTERN "kernel_testing.h" EXCLUDE)

install(EXPORT pxpsdTargets NAMESPACE pxpsd:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pxpsd)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pxpsdConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/pxpsdConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pxpsd)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pxpsdConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pxpsdConfig.cmake ${PROJECT_BINARY_DIR}/pxpsdConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pxpsd)

configure_file(${PROJECT_SOURCE_DIR}/cmake/pxpsd.pc.in ${PROJECT_BINARY_DIR}/pxpsd.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pxpsd.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
