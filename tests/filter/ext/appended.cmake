# The interface one version on: a copy of px/extension.h in which
# PxDocumentInfo has one field appended, made from the real header at
# configure time so that it never falls behind it. The module is built
# again against that copy (libpxpsd_appended), and a host is built against
# it (test_extension_appended): a host of either record must work with a
# module of either record.
set(PXTEST_HEADER ${PROJECT_SOURCE_DIR}/include/px/extension.h)
set(PXTEST_APPENDED_DIR ${CMAKE_CURRENT_BINARY_DIR}/appended_interface)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PXTEST_HEADER})
file(READ ${PXTEST_HEADER} header)
string(REPLACE "} PxDocumentInfo;"
       "    int32_t appendedField;    /* what a later version appends */\n} PxDocumentInfo;" appended "${header}")
if(appended STREQUAL header)
  message(FATAL_ERROR "appended.cmake: PxDocumentInfo not found in ${PXTEST_HEADER}")
endif()
file(WRITE ${PXTEST_APPENDED_DIR}/px/extension.h.new "${appended}")
file(COPY_FILE ${PXTEST_APPENDED_DIR}/px/extension.h.new ${PXTEST_APPENDED_DIR}/px/extension.h ONLY_IF_DIFFERENT)

find_package(PkgConfig REQUIRED)
pkg_check_modules(PXTEST_APPENDED_LCMS2 REQUIRED IMPORTED_TARGET lcms2)
get_target_property(PXTEST_MODULE_SOURCES pxpsd_objects SOURCES)
add_library(pxpsd_appended SHARED ${PXTEST_MODULE_SOURCES})
add_dependencies(pxpsd_appended pxpsd_srgb_profile)
target_include_directories(pxpsd_appended BEFORE PRIVATE ${PXTEST_APPENDED_DIR})
target_include_directories(pxpsd_appended PRIVATE ${PROJECT_SOURCE_DIR}/filter ${PROJECT_SOURCE_DIR}/include
                                                  ${PROJECT_BINARY_DIR}/filter/generated)
target_link_libraries(pxpsd_appended PRIVATE pxkernel pximage pxcolor ZLIB::ZLIB PkgConfig::PXTEST_APPENDED_LCMS2)
target_link_options(pxpsd_appended PRIVATE "-Wl,--version-script=${PROJECT_SOURCE_DIR}/filter/exports.map"
                    "-Wl,--no-undefined")
px_target_defaults(pxpsd_appended)

px_add_test_suite(test_extension_appended DIRS filter/ext/appended LIBS pxkernel)
target_include_directories(test_extension_appended BEFORE PRIVATE ${PXTEST_APPENDED_DIR})
add_dependencies(test_extension_appended pxpsd_appended)
if(TARGET test_extension)
  add_dependencies(test_extension pxpsd_appended)
endif()
