include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(zq_targets GLOBAL PROPERTY ZQ_MODULE_TARGETS)
install(TARGETS zqecg ${zq_targets} EXPORT zqecgTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION include)
install(EXPORT zqecgTargets NAMESPACE zq:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zqecg)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zqecgConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zqecgConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zqecg)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zqecgConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zqecgConfig.cmake ${PROJECT_BINARY_DIR}/zqecgConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zqecg)
